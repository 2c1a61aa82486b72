// The byte-level pieces of compact JWTs: the base64url codec without padding and the
// HMAC-SHA-256 signature with its constant-time comparison.
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvor::token::jwt {

// URL-safe Base64 alphabet ("-" and "_"), no padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);

// Strict decoding: any character outside the alphabet ("=" included), a length that leaves a
// single character in the last group, and non-zero unused bits in the last character fail.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

using Mac = std::array<std::uint8_t, 32>;

// HMAC-SHA-256 of `message` under `key`.
Mac hmac_sha256(std::span<const std::uint8_t> key, std::string_view message);

// Whether `received` equals `expected`, comparing the contents in constant time.
bool mac_equal(std::span<const std::uint8_t> received, const Mac& expected);

}  // namespace kelvor::token::jwt
