// Nix signing keys: a named Ed25519 key pair in Nix's "name:Base64" text forms (key pair,
// public key, signature), with generation, parsing, export, signing and verification.
// Thread-safety: a NixKeypair is immutable; any number of threads may sign with one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvor/core/error.h"
#include "kelvor/core/result.h"

namespace kelvor {

namespace signing {

// Splits "name:payload" at the first colon and decodes the payload as strict padded Base64.
// Fails, in this order: no colon (NoColonSeparator), an empty name (InvalidSigningKeyName),
// a name other than `expected_name` when one is given (WrongKeyName), bad Base64
// (Base64DecodeError), a payload of another length than `expected_len` (InvalidPayloadLength
// naming `usage`). On success returns the name part (a view into `text`) and the payload.
Result<std::pair<std::string_view, std::vector<std::uint8_t>>, Error> decode_string(
    std::string_view text, std::string_view usage, std::size_t expected_len,
    std::optional<std::string_view> expected_name);

}  // namespace signing

// A named Ed25519 key pair. The name is never empty and never contains ":"; the public key is
// always the one derived from the seed.
class NixKeypair {
 public:
  static constexpr std::size_t kSecretKeySize = 64;  // seed followed by the public key
  static constexpr std::size_t kSeedSize = 32;
  static constexpr std::size_t kPublicKeySize = 32;
  static constexpr std::size_t kSignatureSize = 64;

  // A fresh key pair from the operating system's random source. Fails with SigningError
  // (InvalidSigningKeyName) for an empty name or one containing ":", and with IoError when
  // the random source fails.
  static Result<NixKeypair, KelvorError> generate(std::string_view name);

  // Parses the key-pair text "name:" + Base64 of 64 bytes: the 32-byte seed, then the public
  // key. Fails with SigningError: a malformed text (see decode_string), or SignatureError when
  // the public key is not the one derived from the seed. The error never shows the key.
  static Result<NixKeypair, KelvorError> from_str(std::string_view text);

  NixKeypair(const NixKeypair&) = default;
  NixKeypair& operator=(const NixKeypair&) = default;
  NixKeypair(NixKeypair&&) noexcept = default;
  NixKeypair& operator=(NixKeypair&&) noexcept = default;
  ~NixKeypair();  // wipes the secret key

  const std::string& name() const { return name_; }

  // "name:" + Base64 of the 64 secret-key bytes (88 characters). Contains the secret key:
  // never log it.
  std::string export_keypair() const;
  // "name:" + Base64 of the 32 public-key bytes (44 characters).
  std::string export_public_key() const;
  // "name:" + Base64 of the deterministic Ed25519 signature of `message` (88 characters).
  std::string sign(std::span<const std::uint8_t> message) const;
  std::string sign(std::string_view message) const;

  // Checks a signature text made by this key pair's name over `message`. Fails with
  // SigningError: a malformed text or another key name (as decode_string, usage "signature"),
  // or SignatureError when the signature does not verify under the public key.
  Result<void, KelvorError> verify(std::span<const std::uint8_t> message,
                                   std::string_view signature) const;
  Result<void, KelvorError> verify(std::string_view message, std::string_view signature) const;

  std::span<const std::uint8_t, kPublicKeySize> public_key() const {
    return std::span<const std::uint8_t, kPublicKeySize>(secret_key_.data() + 32, kPublicKeySize);
  }

 private:
  // Derives the whole key pair from its seed, so the public half used in signing is always
  // the seed's own.
  NixKeypair(std::string name, const std::array<std::uint8_t, kSeedSize>& seed);

  std::string name_;
  std::array<std::uint8_t, kSecretKeySize> secret_key_{};
};

}  // namespace kelvor
