// Byte-to-text codecs: Nix base-32, lowercase hexadecimal and strict standard Base64 (padded,
// canonical), UTF-8 validation, plus the debug quoting of text used in error messages.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor/core/result.h"

namespace kelvor {

// ---- Nix base-32 ----

// The 32 digits of Nix base-32 in value order: digits, then lowercase letters without e, o, u, t.
inline constexpr std::string_view kNixBase32Alphabet = "0123456789abcdfghijklmnpqrsvwxyz";

// Whether `c` is one of the 32 Nix base-32 digits (lower case only).
bool is_nix_base32_char(char c);

// Length of the Nix base-32 text of `size` bytes: floor((8 * size - 1) / 5) + 1 (0 for 0 bytes).
std::size_t nix_base32_encoded_len(std::size_t size);

// Nix base-32 text of `bytes`: the bytes read as a little-endian bit string, cut into 5-bit
// groups, written from the highest group to the lowest.
std::string nix_base32_encode(std::span<const std::uint8_t> bytes);

// Decodes Nix base-32 `text` into exactly `out.size()` bytes. Returns false (leaving `out`
// unspecified) when the text length is not nix_base32_encoded_len(out.size()), a character is
// outside the alphabet, or a group carries non-zero bits beyond the last byte.
[[nodiscard]] bool nix_base32_decode(std::string_view text, std::span<std::uint8_t> out);

// ---- Hexadecimal ----

// Why hexadecimal text was refused.
struct HexError {
  enum class Kind { kInvalidCharacter, kInvalidStringLength };
  Kind kind = Kind::kInvalidCharacter;
  std::uint8_t byte = 0;  // the offending byte (kInvalidCharacter)
  std::size_t index = 0;  // its zero-based position (kInvalidCharacter)

  // "Invalid character 'g' at position 5" (the byte as a quoted character literal), or
  // "Invalid string length".
  std::string to_string() const;
  // InvalidHexCharacter { c: 'g', index: 5 } or InvalidStringLength.
  std::string debug_string() const;
  bool operator==(const HexError&) const = default;
};

// Lowercase hexadecimal, high nibble first.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// Decodes exactly 2 * out.size() hexadecimal digits (either case) into `out`. The first byte
// that is not a digit is reported with its position; a text of the wrong length is refused
// before any digit is looked at.
[[nodiscard]] Result<void, HexError> hex_decode(std::string_view text, std::span<std::uint8_t> out);

// ---- Base64 (standard alphabet, "=" padding required and canonical) ----

// Why Base64 text was refused; to_string() gives the fixed messages.
struct Base64Error {
  enum class Kind { kInvalidByte, kInvalidLength, kInvalidLastSymbol, kInvalidPadding };
  Kind kind = Kind::kInvalidByte;
  std::size_t offset = 0;  // kInvalidByte, kInvalidLastSymbol
  std::uint8_t byte = 0;   // kInvalidByte, kInvalidLastSymbol

  // "Invalid byte B, offset N.", "Encoded text cannot have a 6-bit remainder.",
  // "Invalid last symbol B, offset N." (B in decimal) or "Invalid padding".
  std::string to_string() const;
  // InvalidByte(N, B), InvalidLength, InvalidLastSymbol(N, B) or InvalidPadding.
  std::string debug_string() const;
  bool operator==(const Base64Error&) const = default;
};

// Standard Base64 with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Decodes standard padded Base64. Refuses, in this order of precedence: a length that leaves a
// 6-bit remainder (reporting instead an invalid final byte when there is one), any byte outside
// the alphabet or a misplaced "=" (first one wins), padding that does not complete the last
// quad, and a last symbol whose unused low bits are not zero. The empty text decodes to nothing.
[[nodiscard]] Result<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);

// ---- UTF-8 ----

// Whether `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no sequence cut off at the end.
bool is_utf8(std::string_view text);

// ---- Debug quoting ----

// `text` in double quotes, escaped as in a string literal: \" \\ \t \r \n \0, other control
// characters as \u{..}, bytes that are not UTF-8 as \x.. ; other characters unchanged.
std::string debug_quote(std::string_view text);

}  // namespace kelvor
