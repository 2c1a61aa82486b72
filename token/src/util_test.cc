/*
 * Runs a table of header values through parse_authorization_header and compares each result with
 * the expected token or rejection. Bearer rows expect the text after one space unchanged, while
 * Basic rows expect whatever follows the first colon of the decoded credentials.
 */
#include "kelvor/token/util.h"

#include <gtest/gtest.h>

#include "kelvor/core/codec.h"

namespace kelvor::token {
namespace {

// Holds no colon, so in "user:" + jwt the split can only fall after the user name.
constexpr std::string_view kJwt = "eyJhbGciOiJIUzI1NiJ9.e30.c2ln";

std::string basic(std::string_view credentials) { return "Basic " + base64_encode(credentials); }

TEST(ParseAuthorizationHeader, Forms) {
  struct Case {
    std::string value;
    // nullopt means the header is rejected, whereas "" means it is accepted with an empty token.
    std::optional<std::string> token;
  };
  const std::string jwt(kJwt);
  // A second space stays in a Bearer token but makes Basic fail, as it reaches the base64 decoder.
  // The \xed\xa0\x80 row has a colon, so only the UTF-8 check, which covers the user name too, can
  // reject it.
  const Case cases[] = {
      {"Bearer " + jwt, jwt},
      {"bearer " + jwt, jwt},
      {"BEARER " + jwt, jwt},
      {"BeArEr " + jwt, jwt},
      {"Bearer", std::nullopt},
      {"Bearer ", ""},
      {"Bearer  " + jwt, " " + jwt},
      {"Bearer a b ", "a b "},
      {"Bearer\t" + jwt, std::nullopt},
      {"Token " + jwt, std::nullopt},
      {"Digest " + jwt, std::nullopt},
      {" Bearer " + jwt, std::nullopt},
      {"Bearer " + jwt + "\n", std::nullopt},
      {"Bearer a\nb", std::nullopt},
      {"Bearer a\rb", "a\rb"},
      {"Bearerx " + jwt, std::nullopt},
      {basic("user:" + jwt), jwt},
      {basic(":" + jwt), jwt},
      {"BASIC " + base64_encode(":" + jwt), jwt},
      {"ba\xC5\xBFic " + base64_encode(":t"), "t"},
      {basic("user"), std::nullopt},
      {basic("user:"), ""},
      {basic("a:b:c"), "b:c"},
      {"Basic ", std::nullopt},
      {"Basic " + base64_encode(":tok").substr(0, 6), std::nullopt},  // padding cut off
      {"Basic Ojw-Pz8_", std::nullopt},  // ":<>???" in the URL-safe alphabet
      {"Basic Ojw+Pz8/", "<>???"},
      {"Basic " + base64_encode(std::string_view(":\xff\xfe")), std::nullopt},
      {"Basic " + base64_encode(std::string_view("\xed\xa0\x80:x")), std::nullopt},
      {"Basic  " + base64_encode(":t"), std::nullopt},
      {"Basic " + base64_encode(std::string_view(":\xc3\xa9")), "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_authorization_header(c.value), c.token) << c.value;
  }
}

}  // namespace
}  // namespace kelvor::token
