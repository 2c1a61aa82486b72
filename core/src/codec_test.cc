/*
 * Checks the text codecs against tables of input and expected output: Nix base32, hex and base64,
 * plus string quoting and UTF-8 validation. Known values are encoded and decoded, then malformed
 * text must be refused, with exact messages compared for hex and base64. The hex and Nix base32
 * decoders fill a buffer sized by the caller, and that size decides which text lengths are
 * accepted, while the base64 decoder returns its own vector. The Nix base32 digests are built
 * through hex_decode, so a hex failure shows up there too.
 */
#include "kelvor/core/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvor {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The buffer is sized before the call because hex_decode fills what it is given. EXPECT is used
// since ASSERT returns without a value, which does not compile in a function that returns a
// vector.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out(hex.size() / 2);
  EXPECT_TRUE(hex_decode(hex, out)) << hex;
  return out;
}

TEST(NixBase32, KnownDigests) {
  struct Case {
    const char* hex;
    const char* base32;
  } cases[] = {
      // SHA-256 of "" and of "abc".
      {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "0mdqa9w1p6cmli6976v4wi0sw9r4p5prkj7lzfd1877wk11c9c73"},
      {"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "1b8m03r63zqhnjf7l5wnldhh7c134ap5vpj0850ymkq1iyzicy5s"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "0000000000000000000000000000000000000000000000000000"},
      // Only byte 0's lowest bit set: the last character carries it.
      {"0100000000000000000000000000000000000000000000000000000000000000",
       "0000000000000000000000000000000000000000000000000001"},
      // Only byte 31's top bit set: the first character carries it alone.
      {"0000000000000000000000000000000000000000000000000000000000000080",
       "1000000000000000000000000000000000000000000000000000"},
  };
  // Both directions are compared with literals, so a mistake mirrored in encoder and decoder
  // cannot cancel out as it could in a plain round trip.
  for (const Case& c : cases) {
    const auto digest = from_hex(c.hex);
    EXPECT_EQ(nix_base32_encode(digest), c.base32) << c.hex;
    std::vector<std::uint8_t> decoded(32);
    ASSERT_TRUE(nix_base32_decode(c.base32, decoded)) << c.base32;
    EXPECT_EQ(decoded, digest) << c.base32;
  }
}

// The length is the bit count divided by 5, rounded up: 1 byte is 8 bits and needs 2 characters,
// 20 bytes are 160 bits and need exactly 32, and 32 bytes are 256 bits and need 52.
TEST(NixBase32, LengthsAndShortValues) {
  EXPECT_EQ(nix_base32_encoded_len(0), 0u);
  EXPECT_EQ(nix_base32_encoded_len(1), 2u);
  EXPECT_EQ(nix_base32_encoded_len(20), 32u);
  EXPECT_EQ(nix_base32_encoded_len(32), 52u);
  // 0xff is 255 = 7 * 32 + 31, so the high digit is '7' and the low digit is 'z', the last of the
  // 32 symbols.
  EXPECT_EQ(nix_base32_encode(std::vector<std::uint8_t>{0xff}), "7z");
  std::vector<std::uint8_t> one(1);
  ASSERT_TRUE(nix_base32_decode("7z", one));
  EXPECT_EQ(one[0], 0xff);
  // 0x1f << 5 does not fit in one byte.
  EXPECT_FALSE(nix_base32_decode("zz", one));
}

TEST(NixBase32, RefusesBadText) {
  std::vector<std::uint8_t> out(32);
  const std::string zeros(52, '0');
  // The letters e, o, u and t are absent from the Nix alphabet, and upper case is refused as well.
  // '2' is a valid symbol and fails only because of where it is placed.
  const char* bad[] = {"2", "e", "o", "u", "t", "A", "Z", ":", " "};
  for (const char* c : bad) {
    std::string text = zeros;
    // 52 characters hold 260 bits but 32 bytes hold 256, so the first character may carry just one
    // bit. '2' at index 0 would need a 257th bit; the other characters are wrong at any index, so
    // 10 serves for them.
    text[c[0] == '2' ? 0 : 10] = c[0];
    EXPECT_FALSE(nix_base32_decode(text, out)) << text;
  }
  EXPECT_FALSE(nix_base32_decode(std::string(51, '0'), out));
  EXPECT_FALSE(nix_base32_decode(std::string(53, '0'), out));
  EXPECT_TRUE(is_nix_base32_char('z'));
  EXPECT_FALSE(is_nix_base32_char('e'));
}

// Decoding accepts mixed case, while encoding writes lower case.
TEST(Hex, RoundTripAndRefusals) {
  EXPECT_EQ(hex_encode(bytes_of("\x01\xab\xff")), "01abff");
  std::vector<std::uint8_t> out(3);
  ASSERT_TRUE(hex_decode("01ABfF", out));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0x01, 0xab, 0xff}));

  // out stays 3 bytes long, so the text must have 6 digits: "01ab" is well-formed hex yet fails on
  // length. Positions count from 0. Two literals are split after the escape because \x takes as
  // many hex digits as follow, and would swallow the "abff".
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {"01abgf", "Invalid character 'g' at position 4"},
      {"0'abff", "Invalid character '\\'' at position 1"},
      {"0\nabff", "Invalid character '\\n' at position 1"},
      {std::string("0\x7f"
                   "abff"),
       "Invalid character '\\u{7f}' at position 1"},
      // A byte above 0x7f is shown as the Latin-1 character of that value.
      {std::string("0\xe9"
                   "abff"),
       "Invalid character '\xc3\xa9' at position 1"},
      {"01ab", "Invalid string length"},
  };
  for (const Case& c : cases) {
    auto result = hex_decode(c.text, out);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().to_string(), c.message);
  }
  EXPECT_EQ(hex_decode("zz0000", out).error().debug_string(),
            "InvalidHexCharacter { c: 'z', index: 0 }");
}

// The plain lengths cover the three padding cases: a remainder of one byte gives "==", of two
// bytes gives "=", and of none gives no padding.
TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"foobarbaz!", "Zm9vYmFyYmF6IQ=="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64_encode(std::string_view(c.plain)), c.encoded);
    auto decoded = base64_decode(c.encoded);
    ASSERT_TRUE(decoded) << c.encoded << ": " << decoded.error().to_string();
    EXPECT_EQ(*decoded, bytes_of(c.plain));
  }
  // Runs through all 256 byte values, including zero and those above 0x7f, which the text cases
  // lack.
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(base64_decode(base64_encode(all)).value(), all);
}

// The table also fixes which error wins. "Zm9v " has 5 characters like "Zm9vY", but its bad byte
// is reported rather than the 6-bit remainder. In "Zh==", h has the value 33, binary 100001, and
// one decoded byte uses only its top two bits, so the set low bit is refused; g, value 32, passes.
// Likewise 9 is 61, binary 111101, where the low two bits must be zero.
TEST(Base64, RefusalsCarryFixedMessages) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"Zm9vYg", "Invalid padding"},
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm9vY", "Encoded text cannot have a 6-bit remainder."},
      {"Zg===", "Encoded text cannot have a 6-bit remainder."},
      {"Zm9v ", "Invalid byte 32, offset 4."},
      {"Zm:v", "Invalid byte 58, offset 2."},
      {"Zm9v:mFyZm9v", "Invalid byte 58, offset 4."},
      {"====", "Invalid byte 61, offset 0."},
      {"Z===", "Invalid byte 61, offset 1."},
      {"Zg=a", "Invalid byte 61, offset 2."},
      {"Zg==Zg==", "Invalid byte 61, offset 2."},
      {"Zm9vYmFyZg==Zg==", "Invalid byte 61, offset 10."},
      {"Zm9=Zm9v", "Invalid byte 61, offset 3."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9vZm9=", "Invalid last symbol 57, offset 6."},
  };
  for (const Case& c : cases) {
    auto result = base64_decode(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().to_string(), c.message) << c.text;
  }
  // The debug form puts the offset before the byte value, the reverse of the message.
  EXPECT_EQ(base64_decode("Zm:v").error().debug_string(), "InvalidByte(2, 58)");
}

// A single quote stays bare here, although the hex messages escape it, because the surrounding
// quotes are double. Valid UTF-8 is kept as it is, and a byte that is not valid UTF-8 becomes an
// upper-case \x escape. The NUL case passes a length, since building from a bare pointer would
// stop at the NUL.
TEST(DebugQuote, EscapesLikeAStringLiteral) {
  struct Case {
    std::string text;
    const char* quoted;
  } cases[] = {
      {"/nix/store/abc", "\"/nix/store/abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"it's", "\"it's\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x01", "\"\\u{1}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", "\"\\xFF\""},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_quote(c.text), c.quoted);
}

TEST(Utf8, WellFormedTextOnly) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {std::string("nul \0 inside", 12), true},
      {"caf\xc3\xa9", true},            // two bytes
      {"\xe2\x82\xac", true},           // three bytes
      {"\xf0\x9f\x98\x80", true},       // four bytes
      {"\xf4\x8f\xbf\xbf", true},       // U+10FFFF
      {"\xc0\xaf", false},              // overlong "/"
      {"\xe0\x80\xaf", false},          // overlong, three bytes
      {"\xed\xa0\x80", false},          // a surrogate
      {"\xf4\x90\x80\x80", false},      // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", false},  // five-byte form
      {"\x80", false},                  // a lone continuation byte
      {"caf\xc3", false},               // cut off at the end
      {"\xe2\x82", false},              // cut off at the end
      {"\xe2\x28\xa1", false},          // a bad continuation byte
      {"ok\xff", false},
  };
  // Quoting the text on failure keeps malformed bytes and NULs readable in the test log.
  for (const Case& c : cases) EXPECT_EQ(is_utf8(c.text), c.valid) << debug_quote(c.text);
}

}  // namespace
}  // namespace kelvor
