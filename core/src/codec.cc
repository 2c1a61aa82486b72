/*
 * Converts bytes to and from Nix base-32, hexadecimal and base64, and checks and quotes UTF-8
 * text. The base-32 and base64 decoders look symbols up in tables built at compile time, and each
 * reports malformed input through its return value. The base-32 and hex decoders fill a buffer
 * whose size the caller chooses, and the text length must fit it exactly; the base64 decoder
 * returns a new vector. Validation and quoting share utf8_sequence, so they agree on what counts
 * as well-formed text.
 */
#include "kelvor/core/codec.h"

#include <fmt/format.h>

#include <array>

namespace kelvor {
namespace {

// Marks bytes outside an alphabet. It cannot clash with a digit, as the largest are 31 in base-32
// and 63 in base64.
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> make_nix_base32_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (std::size_t i = 0; i < kNixBase32Alphabet.size(); ++i) {
    // The cast matters where char is signed: a negative character would turn into a huge index.
    table[static_cast<unsigned char>(kNixBase32Alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}
constexpr auto kNixBase32Table = make_nix_base32_table();

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

constexpr std::array<std::uint8_t, 256> make_base64_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) {
    table[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}
constexpr auto kBase64Table = make_base64_table();

// Returns -1 for anything but a hex digit; both letter cases are accepted.
int hex_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Picks the shortest encoding, putting 6 bits in each continuation byte: 0xe9 becomes 0xc0 | 3 and
// 0x80 | 0x29, the bytes c3 a9. The code point is not checked here; callers pass a single byte or
// a value that utf8_sequence accepted.
void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xc0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3f));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xe0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code_point & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code_point & 0x3f));
  }
}

// Escapes one code point as in a literal; `quote` is the delimiter that needs a backslash.
void append_escaped(std::string& out, std::uint32_t code_point, char quote) {
  switch (code_point) {
    case '\t':
      out += "\\t";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\0':
      out += "\\0";
      return;
    case '\\':
      out += "\\\\";
      return;
    default:
      break;
  }
  // Only the active delimiter is escaped, so an apostrophe stays plain inside a double-quoted
  // string.
  if (code_point == static_cast<std::uint32_t>(quote)) {
    out += '\\';
    out += quote;
    return;
  }
  // C0 and C1 control characters, DEL and the soft hyphen have no visible form.
  if (code_point < 0x20 || (code_point >= 0x7f && code_point < 0xa0) || code_point == 0xad) {
    out += fmt::format("\\u{{{:x}}}", code_point);
    return;
  }
  append_utf8(out, code_point);
}

// The length of the valid UTF-8 sequence at text[i] and its code point; 0 if none.
std::size_t utf8_sequence(std::string_view text, std::size_t i, std::uint32_t& code_point) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  std::uint8_t lead = byte(i);
  std::size_t length;
  std::uint32_t min;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if ((lead & 0xe0) == 0xc0) {
    length = 2;
    code_point = lead & 0x1f;
    // The smallest code point that needs this length. Anything lower is an overlong form: c0 80
    // decodes to 0, which is below 0x80, and is refused.
    min = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3;
    code_point = lead & 0x0f;
    min = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4;
    code_point = lead & 0x07;
    min = 0x10000;
  } else {
    // A continuation byte cannot start a sequence, nor can 0xf8 and above.
    return 0;
  }
  // Tested before the loop so that a sequence cut off at the end of the text is never read past
  // it.
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    code_point = (code_point << 6) | (byte(i + k) & 0x3f);
  }
  // Besides overlong forms, this refuses surrogates and values past the Unicode limit; f4 90 80 80
  // would give 0x110000.
  if (code_point < min || code_point > 0x10ffff || (code_point >= 0xd800 && code_point <= 0xdfff)) {
    return 0;
  }
  return length;
}

// A byte shown as a quoted character literal (the byte taken as a Latin-1 character).
std::string quote_byte_as_char(std::uint8_t byte) {
  std::string out = "'";
  append_escaped(out, byte, '\'');
  out += '\'';
  return out;
}

}  // namespace

// ---- Nix base-32 ----

bool is_nix_base32_char(char c) {
  return kNixBase32Table[static_cast<unsigned char>(c)] != kInvalid;
}

// Rounds 8 * size / 5 up: 1 byte takes 2 digits and 32 bytes take 52. Zero is handled apart
// because the unsigned subtraction would wrap.
std::size_t nix_base32_encoded_len(std::size_t size) {
  return size == 0 ? 0 : (8 * size - 1) / 5 + 1;
}

// Treats the bytes as one little-endian number and writes its 5-bit groups from the highest down.
// For the single byte 0xff the length is 2: group 1 starts at bit 5 and gives 7, then group 0
// gives 31.
std::string nix_base32_encode(std::span<const std::uint8_t> bytes) {
  const std::size_t length = nix_base32_encoded_len(bytes.size());
  std::string out;
  out.reserve(length);
  for (std::size_t k = 0; k < length; ++k) {
    const std::size_t group = length - 1 - k;
    const std::size_t bit = group * 5;
    const std::size_t index = bit / 8;
    const unsigned shift = bit % 8;
    unsigned value = static_cast<unsigned>(bytes[index]) >> shift;
    // A group that starts in the top bits of a byte continues in the next one; the mask below
    // drops the surplus bits.
    if (index + 1 < bytes.size()) value |= static_cast<unsigned>(bytes[index + 1]) << (8 - shift);
    out += kNixBase32Alphabet[value & 0x1f];
  }
  return out;
}

// Reverses nix_base32_encode for exactly out.size() bytes. On a bad digit it returns false with
// `out` already cleared and perhaps partly filled, so the contents count only after true.
bool nix_base32_decode(std::string_view text, std::span<std::uint8_t> out) {
  const std::size_t length = nix_base32_encoded_len(out.size());
  if (text.size() != length) return false;
  // The digits are OR-ed in, so old contents would otherwise show through.
  for (auto& byte : out) byte = 0;
  for (std::size_t k = 0; k < length; ++k) {
    const std::uint8_t digit = kNixBase32Table[static_cast<unsigned char>(text[k])];
    if (digit == kInvalid) return false;
    const std::size_t group = length - 1 - k;
    const std::size_t bit = group * 5;
    const std::size_t index = bit / 8;
    const unsigned shift = bit % 8;
    out[index] |= static_cast<std::uint8_t>(digit << shift);
    // The part of the digit that crosses into the next byte; it is zero for shifts up to 3, where
    // all 5 bits fit.
    const unsigned carry = static_cast<unsigned>(digit) >> (8 - shift);
    if (index + 1 < out.size()) {
      out[index + 1] |= static_cast<std::uint8_t>(carry);
    } else if (carry != 0) {
      // Refusing them leaves one spelling per value. For 32 bytes the first digit starts at bit
      // 255 and has room for one bit, so it must be 0 or 1.
      return false;  // bits beyond the last byte
    }
  }
  return true;
}

// ---- Hexadecimal ----

std::string HexError::to_string() const {
  if (kind == Kind::kInvalidStringLength) return "Invalid string length";
  return fmt::format("Invalid character {} at position {}", quote_byte_as_char(byte), index);
}

std::string HexError::debug_string() const {
  if (kind == Kind::kInvalidStringLength) return "InvalidStringLength";
  return fmt::format("InvalidHexCharacter {{ c: {}, index: {} }}", quote_byte_as_char(byte), index);
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

// An odd number of characters can never equal twice the buffer size, so it fails the length check.
// On a bad character the bytes before it have already been written.
Result<void, HexError> hex_decode(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) {
    return fail(HexError{HexError::Kind::kInvalidStringLength, 0, 0});
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(text[i]);
    const int value = hex_value(byte);
    if (value < 0) return fail(HexError{HexError::Kind::kInvalidCharacter, byte, i});
    if (i % 2 == 0) {
      // Plain assignment replaces the old byte, so unlike the base-32 decoder this one needs no
      // clearing pass; the low digit is then OR-ed in.
      out[i / 2] = static_cast<std::uint8_t>(value << 4);
    } else {
      out[i / 2] |= static_cast<std::uint8_t>(value);
    }
  }
  return {};
}

// ---- Base64 ----

std::string Base64Error::to_string() const {
  switch (kind) {
    case Kind::kInvalidByte:
      return fmt::format("Invalid byte {}, offset {}.", byte, offset);
    case Kind::kInvalidLength:
      return "Encoded text cannot have a 6-bit remainder.";
    case Kind::kInvalidLastSymbol:
      return fmt::format("Invalid last symbol {}, offset {}.", byte, offset);
    case Kind::kInvalidPadding:
      return "Invalid padding";
  }
  // Reached only if `kind` holds none of the listed values; the switch has no default.
  return {};
}

std::string Base64Error::debug_string() const {
  switch (kind) {
    case Kind::kInvalidByte:
      return fmt::format("InvalidByte({}, {})", offset, byte);
    case Kind::kInvalidLength:
      return "InvalidLength";
    case Kind::kInvalidLastSymbol:
      return fmt::format("InvalidLastSymbol({}, {})", offset, byte);
    case Kind::kInvalidPadding:
      return "InvalidPadding";
  }
  return {};
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Each started group of 3 bytes becomes 4 symbols, padding included.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t triple = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kBase64Alphabet[(triple >> 18) & 0x3f];
    out += kBase64Alphabet[(triple >> 12) & 0x3f];
    out += kBase64Alphabet[(triple >> 6) & 0x3f];
    out += kBase64Alphabet[triple & 0x3f];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The missing bytes count as zero bits, which the decoder insists on. The single byte 0xff
    // gives the indexes 63 and 48, so the text is "/w==".
    const std::uint32_t triple = bytes[i] << 16;
    out += kBase64Alphabet[(triple >> 18) & 0x3f];
    out += kBase64Alphabet[(triple >> 12) & 0x3f];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t triple = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kBase64Alphabet[(triple >> 18) & 0x3f];
    out += kBase64Alphabet[(triple >> 12) & 0x3f];
    out += kBase64Alphabet[(triple >> 6) & 0x3f];
    out += '=';
  }
  return out;
}

Result<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
  using Kind = Base64Error::Kind;
  auto byte_at = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::size_t length = text.size();
  // Needed before tail_start is computed, where length - 1 would wrap.
  if (length == 0) return std::vector<std::uint8_t>{};

  // One symbol beyond a whole quad carries only 6 bits: no byte can come of it. A stray final
  // byte (trailing whitespace, typically) is named instead when there is one.
  if (length % 4 == 1) {
    const std::uint8_t last = byte_at(length - 1);
    // A padding character is excluded here, so "QQ===" is a length error, while "QQ==" followed by
    // a newline names the newline at offset 4.
    if (last != kPad && kBase64Table[last] == kInvalid) {
      return fail(Base64Error{Kind::kInvalidByte, length - 1, last});
    }
    return fail(Base64Error{Kind::kInvalidLength, 0, 0});
  }

  // The body: every 8-symbol block but the last (possibly partial) one holds data symbols only.
  const std::size_t tail_start = (length - 1) / 8 * 8;
  std::vector<std::uint8_t> out;
  out.reserve(length / 4 * 3 + 2);
  std::uint32_t bits = 0;
  unsigned bit_count = 0;
  for (std::size_t i = 0; i < tail_start; ++i) {
    const std::uint8_t value = kBase64Table[byte_at(i)];
    if (value == kInvalid) return fail(Base64Error{Kind::kInvalidByte, i, byte_at(i)});
    // Bits already emitted move up and fall off the top; at most 12 are pending at once, and the
    // narrowing cast below ignores older ones.
    bits = (bits << 6) | value;
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> bit_count));
    }
  }

  // The tail: data symbols, then padding that may only start at the third or fourth place of
  // a quad and may not be followed by data.
  std::size_t symbols = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  std::uint8_t last_symbol = 0;
  // Eight symbols carry at most 48 bits, so the whole tail fits.
  std::uint64_t tail_bits = 0;
  for (std::size_t i = tail_start; i < length; ++i) {
    const std::uint8_t byte = byte_at(i);
    if (byte == kPad) {
      if ((i - tail_start) % 4 < 2) {
        // The error names the first padding character, not the one that broke the rule: "QQ====="
        // plus one more '=' fails at offset 4 but reports 2.
        const std::size_t at = padding > 0 ? first_padding : i;
        return fail(Base64Error{Kind::kInvalidByte, at, kPad});
      }
      if (padding == 0) first_padding = i;
      ++padding;
      continue;
    }
    // Data after padding also blames the padding: "QQ=Q" is reported at offset 2.
    if (padding > 0) return fail(Base64Error{Kind::kInvalidByte, first_padding, kPad});
    const std::uint8_t value = kBase64Table[byte];
    if (value == kInvalid) return fail(Base64Error{Kind::kInvalidByte, i, byte});
    last_symbol = byte;
    tail_bits = (tail_bits << 6) | value;
    ++symbols;
  }
  // Padding is mandatory, so "QQ" with two symbols and none to fill the quad fails here.
  if ((symbols + padding) % 4 != 0) return fail(Base64Error{Kind::kInvalidPadding, 0, 0});

  // Symbols carry 6 bits each; what does not fill a whole byte must be zero.
  const unsigned total_bits = static_cast<unsigned>(symbols) * 6;
  // Two symbols in the last quad leave 4 spare bits and three leave 2. "QR==" is refused because R
  // is 17, whose low 4 bits are not zero; "QQ==" is the one accepted spelling of that byte.
  const unsigned unused_bits = total_bits % 8;
  if (unused_bits != 0 && (tail_bits & ((1u << unused_bits) - 1)) != 0) {
    // Data symbols are contiguous from tail_start, so this is the offset of the last one; nonzero
    // spare bits imply at least one symbol.
    return fail(Base64Error{Kind::kInvalidLastSymbol, tail_start + symbols - 1, last_symbol});
  }
  tail_bits >>= unused_bits;
  // Takes the bytes from the highest down, which restores their original order.
  for (unsigned remaining = total_bits / 8; remaining > 0; --remaining) {
    out.push_back(static_cast<std::uint8_t>(tail_bits >> (8 * (remaining - 1))));
  }
  return out;
}

// ---- UTF-8 ----

bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t code_point = 0;
    const std::size_t length = utf8_sequence(text, i, code_point);
    // Stops at the first malformed sequence; empty text never enters the loop and is valid.
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// ---- Debug quoting ----

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t code_point = 0;
    const std::size_t length = utf8_sequence(text, i, code_point);
    if (length == 0) {
      // Only one byte is consumed, so decoding resumes at the very next one: c3 followed by "("
      // prints as \xC3(, and the bracket is kept.
      out += fmt::format("\\x{:02X}", static_cast<std::uint8_t>(text[i]));
      ++i;
      continue;
    }
    append_escaped(out, code_point, '"');
    i += length;
  }
  out += '"';
  return out;
}

}  // namespace kelvor
