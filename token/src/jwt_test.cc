/*
 * Checks the base64url codec and the HMAC functions against fixed inputs and results. Encoding and
 * decoding share their sample texts, which cover final groups of one, two and three bytes.
 */
#include "jwt.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace kelvor::token::jwt {
namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(Base64Url, EncodesWithoutPadding) {
  EXPECT_EQ(base64url_encode(std::string_view("")), "");
  EXPECT_EQ(base64url_encode(std::string_view("f")), "Zg");
  EXPECT_EQ(base64url_encode(std::string_view("fo")), "Zm8");
  EXPECT_EQ(base64url_encode(std::string_view("foo")), "Zm9v");
  EXPECT_EQ(base64url_encode(std::string_view("foob")), "Zm9vYg");
  EXPECT_EQ(base64url_encode(std::string_view("\xfb\xff\xbf")), "-_-_");
}

TEST(Base64Url, DecodesStrictly) {
  for (std::string_view text : {"", "Zg", "Zm8", "Zm9v", "Zm9vYg", "-_-_"}) {
    auto decoded = base64url_decode(text);
    ASSERT_TRUE(decoded) << text;
    // Strict decoding accepts one spelling per byte string, so encoding again must give the same
    // text back.
    EXPECT_EQ(base64url_encode(*decoded), text);
  }
  EXPECT_EQ(as_text(*base64url_decode("Zm9vYg")), "foob");
  // Padding, the standard alphabet's symbols, a lone final symbol, unused bits set, spaces.
  for (std::string_view bad : {"Zg==", "Zg=", "+/+/", "Zm9vY", "Zh", "Zm9", "Zm 9v", "Zm9v\n"}) {
    EXPECT_FALSE(base64url_decode(bad)) << bad;
  }
}

TEST(HmacSha256, MatchesKnownAnswer) {
  // RFC 4231, test case 2.
  const std::string key = "Jefe";
  Mac mac = hmac_sha256(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                        "what do ya want for nothing?");
  std::string hex;
  // Two digits per byte keep leading zeros, as in the digest's 04 and 00.
  for (auto b : mac) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(hex, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

  EXPECT_TRUE(mac_equal(mac, mac));
  auto changed = mac;
  // Flipping one bit of the last byte shows that the comparison reaches the end; the 31-byte
  // prefix below tests the length check.
  changed[31] ^= 1;
  EXPECT_FALSE(mac_equal(changed, mac));
  EXPECT_FALSE(mac_equal(std::span(mac).first(31), mac));
}

}  // namespace
}  // namespace kelvor::token::jwt
