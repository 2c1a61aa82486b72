/*
 * Tests signed tokens end to end: building claims, encoding and signing them, verifying the text
 * again, and answering permission questions for a cache name. The small helpers make valid keys,
 * patterns and names, and a separate signing helper turns raw header and claims texts into
 * correctly signed tokens, so malformed content can be tested behind a good signature. Most
 * verification tests pass a fixed clock value, which keeps the expiry cases repeatable. Later
 * tests cover the JSON forms of the permission types, how an entry is chosen for a name, and the
 * log events raised by denied checks.
 */
#include "kelvor/token/token.h"

#include <gtest/gtest.h>

#include <mutex>

#include "jwt.h"
#include "kelvor/core/log.h"

namespace kelvor::token {
namespace {

// Held as a std::string so that it can be joined with the raw string pieces below by +.
const std::string kNs(kNamespaceClaim);
// Seconds since the epoch. The time claims in the tests are chosen relative to this value, so
// changing it moves which of them count as expired.
constexpr double kNow = 1'700'000'000;

// Takes the characters as the raw key bytes; no base64 decoding happens here, unlike in
// decode_token_hs256_secret_base64.
Hs256Key key_of(std::string_view text) {
  return Hs256Key(std::vector<std::uint8_t>(text.begin(), text.end()));
}

const Hs256Key& test_key() {
  static const Hs256Key key = key_of("a test secret of some length");
  return key;
}

// The text must be a valid pattern, because value() is taken without a check. Invalid patterns are
// tested through claims JSON instead.
CacheNamePattern pattern(std::string text) {
  return CacheNamePattern::create(std::move(text)).value();
}
CacheName name(std::string text) { return CacheName::parse(std::move(text)).value(); }

// A segment that does not decode yields a marker text, so the comparison in the test fails with a
// readable difference instead of dereferencing an empty result.
std::string decode_segment(std::string_view segment) {
  auto bytes = jwt::base64url_decode(segment);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<invalid>";
}

// A correctly signed token from raw header and claims texts.
std::string sign(std::string_view header, std::string_view claims,
                 const Hs256Key& key = test_key()) {
  // The MAC covers the two encoded segments with the dot between them, not the decoded JSON.
  // Neither text is checked, so a broken header or claims set still gets a matching signature.
  std::string input = jwt::base64url_encode(header) + "." + jwt::base64url_encode(claims);
  return input + "." + jwt::base64url_encode(jwt::hmac_sha256(key.bytes(), input));
}

// Adds a namespaced claim that grants pull on every cache. The given members come directly after
// the opening brace, which fixes the columns in expected errors: for "exp":-1 the text starts
// {"exp":-1 and the value ends at column 9.
std::string claims_with(std::string_view members) {
  return "{" + std::string(members) + (members.empty() ? "" : ",") + "\"" + kNs +
         R"(":{"caches":{"*":{"r":1}}}})";
}

constexpr std::string_view kHs256 = R"({"alg":"HS256","typ":"JWT"})";

// Keeps empty parts, so n dots give n + 1 parts. The views point into the argument, which must
// outlive them.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t dot; (dot = text.find('.', start)) != text.npos; start = dot + 1) {
    out.push_back(text.substr(start, dot - start));
  }
  out.push_back(text.substr(start));
  return out;
}

TEST(TokenEncode, RootTokenGoldenAndRoundTrip) {
  // The extra 900 ms show that encoding drops the fraction of a second: 1800000000.9 becomes exp
  // 1800000000.
  const auto expiry =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1'800'000'000'900));
  Token token("root", expiry);
  CachePermission& all = token.get_or_insert_permission_mut(pattern("*"));
  all = CachePermission{true, true, true, true, true, true, true};

  // Pins the exact bytes: the member order, the short permission names, and 1 rather than true for
  // a granted flag.
  const std::string claims =
      R"({"exp":1800000000,"sub":"root",")" + kNs +
      R"(":{"caches":{"*":{"r":1,"w":1,"d":1,"cc":1,"cr":1,"cq":1,"cd":1}}}})";
  EXPECT_EQ(json::to_string(token.opaque_claims()), claims);

  auto text = token.encode(test_key());
  ASSERT_TRUE(text);
  auto parts = split(*text);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(decode_segment(parts[0]), R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_EQ(decode_segment(parts[1]), claims);
  // The signing helper builds the same token from the expected texts, so this comparison covers
  // the signature and the dots as well as the two decoded segments.
  EXPECT_EQ(*text, sign(kHs256, claims));

  auto verified = Token::from_jwt_at_for_test(*text, test_key(), kNow);
  ASSERT_TRUE(verified) << verified.error().to_string();
  EXPECT_EQ(verified->sub(), "root");
  EXPECT_EQ(json::to_string(verified->opaque_claims()), claims);
  EXPECT_EQ(verified->get_permission_for_cache(name("anything")), all);
  EXPECT_TRUE(Token::from_jwt(*text, test_key()));
}

TEST(TokenVerify, RejectsForgedAndMalformedTokens) {
  const std::string good = sign(kHs256, claims_with(""));
  ASSERT_TRUE(Token::from_jwt_at_for_test(good, test_key(), kNow));

  std::string flipped = good;
  // Picks a replacement that differs from the present last character, so the signature text is
  // sure to change.
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  std::string payload_changed = good;
  // The index of the dot equals the length of the header, so adding 3 lands on the third character
  // of the claims segment.
  payload_changed[split(good)[0].size() + 3] ^= 1;

  // An empty message means that the token must be accepted.
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  // Columns count from 1 in the decoded JSON: {"typ":"JWT"} has 13 characters, so its missing alg
  // is reported at column 13. The columns in the namespaced claim cases also include the length of
  // kNs, 25 characters here: the empty object in the caches case ends at 2 + 25 + 4 = 31. Renaming
  // the claim to another length moves them. The padded header no longer matches its signature, yet
  // the base64url error is expected, so header decoding has to come before the signature check.
  const std::vector<Case> cases = {
      {"other key", sign(kHs256, claims_with(""), key_of("another secret")),
       "JWT error: the signature is invalid"},
      {"signature changed", flipped, "JWT error: the signature is invalid"},
      {"claims changed", payload_changed, "JWT error: the signature is invalid"},
      {"fourth segment", good + ".e30", "JWT error: the token does not have three segments"},
      {"two segments", std::string(split(good)[0]) + "." + std::string(split(good)[1]),
       "JWT error: the token does not have three segments"},
      {"padding on signature", good + "=", "JWT error: the signature is not valid base64url"},
      {"padding on header",
       std::string(split(good)[0]) + "==." + std::string(split(good)[1]) + "." +
           std::string(split(good)[2]),
       "JWT error: the token header is not valid base64url"},
      {"alg none", sign(R"({"alg":"none","typ":"JWT"})", claims_with("")),
       "JWT error: the algorithm is not allowed"},
      {"alg lower case", sign(R"({"alg":"hs256"})", claims_with("")),
       "JWT error: the algorithm is not allowed"},
      {"alg HS512", sign(R"({"alg":"HS512"})", claims_with("")),
       "JWT error: the algorithm is not allowed"},
      {"no alg", sign(R"({"typ":"JWT"})", claims_with("")),
       "JWT error: invalid header: missing field `alg` at line 1 column 13"},
      {"typ JOSE", sign(R"({"alg":"HS256","typ":"JOSE"})", claims_with("")),
       "JWT error: the token type is not JWT"},
      {"typ +JWT alone", sign(R"({"alg":"HS256","typ":"+JWT"})", claims_with("")), ""},
      {"header not object", sign(R"(["HS256"])", claims_with("")),
       "JWT error: invalid header: invalid type: sequence, expected struct Header at line 1 "
       "column 1"},
      {"header kid not text", sign(R"({"alg":"HS256","kid":1})", claims_with("")),
       "JWT error: invalid header: invalid type: integer `1`, expected a string at line 1 column "
       "22"},
      {"claims not object", sign(kHs256, "[]"),
       "JWT error: invalid claims: invalid type: sequence, expected struct Claims at line 1 "
       "column 1"},
      {"namespaced claim missing", sign(kHs256, R"({"sub":"x"})"),
       "JWT error: invalid claims: missing field `" + kNs + "` at line 1 column 11"},
      {"namespaced claim twice",
       sign(kHs256, "{\"" + kNs + R"(":{"caches":{}},")" + kNs + R"(":{"caches":{}}})"),
       "JWT error: invalid claims: duplicate field `" + kNs + "` at line 1 column 70"},
      {"exp twice", sign(kHs256, claims_with(R"("exp":1,"exp":2)")),
       "JWT error: invalid claims: duplicate field `exp` at line 1 column 14"},
      {"invalid pattern", sign(kHs256, "{\"" + kNs + R"(":{"caches":{"a.b":{}}}})"),
       "JWT error: invalid claims: Invalid cache name \"a.b\" at line 1 column 45"},
      {"caches missing", sign(kHs256, "{\"" + kNs + R"(":{}})"),
       "JWT error: invalid claims: missing field `caches` at line 1 column 31"},
  };
  for (const auto& c : cases) {
    auto r = Token::from_jwt_at_for_test(c.text, test_key(), kNow);
    if (c.message.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r) << c.name << ": " << r.error().to_string();
      continue;
    }
    // Stops the test here when a token is wrongly accepted, since the next lines need an error to
    // read.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), Error::Kind::TokenError) << c.name;
    EXPECT_EQ(r.error().to_string(), c.message) << c.name;
  }
}

TEST(TokenVerify, HeaderTypeAndOptionalMembers) {
  // The type may be lower case, end in +jwt or be missing altogether. The last header shows that
  // known optional members and an unknown one do not stop verification.
  for (std::string_view header :
       {R"({"alg":"HS256","typ":"jwt"})", R"({"alg":"HS256","typ":"at+jwt"})", R"({"alg":"HS256"})",
        R"({"typ":"JWT","alg":"HS256","kid":"k","cty":"x","x5c":["a"],)"
        R"("crit":["exp"],"jwk":{"kty":"oct"},"x5t#S256":"t","other":[1]})"}) {
    auto r = Token::from_jwt_at_for_test(sign(header, claims_with("")), test_key(), kNow);
    EXPECT_TRUE(r) << header << ": " << r.error().to_string();
  }
}

TEST(TokenVerify, TimeClaimsWithTolerance) {
  struct Case {
    std::string members;
    bool ok;
    std::string message;
  };
  // An integer, so that the formatted claims hold plain digits and a case can append its own
  // fraction or exponent.
  const long now = static_cast<long>(kNow);
  // The tolerance is 900 seconds: exp at now - 900 still passes and now - 901 fails, while nbf and
  // iat pass at now + 899 and fail at now + 901. A null claim counts as absent. The largest 64-bit
  // unsigned value, 18446744073709551615, is accepted, and one more is refused and reported as
  // floating point. Negative values are refused before any truncation, so -0.5 does not become 0.
  const std::vector<Case> cases = {
      {fmt::format(R"("exp":{})", now - 899), true, ""},
      {fmt::format(R"("exp":{})", now - 900), true, ""},
      {fmt::format(R"("exp":{})", now - 901), false, "JWT error: the token has expired"},
      {fmt::format(R"("nbf":{})", now + 899), true, ""},
      {fmt::format(R"("nbf":{})", now + 901), false, "JWT error: the token is not yet valid"},
      {fmt::format(R"("iat":{})", now + 899), true, ""},
      {fmt::format(R"("iat":{})", now + 901), false,
       "JWT error: the token was issued in the future"},
      {R"("iat":1,"nbf":2)", true, ""},  // no exp: never expires
      {fmt::format(R"("exp":{}.9)", now - 901), false, "JWT error: the token has expired"},
      {fmt::format(R"("exp":{}e0)", now), true, ""},
      {R"("exp":null)", true, ""},
      {R"("exp":18446744073709551615)", true, ""},
      {R"("exp":-1)", false,
       "JWT error: invalid claims: invalid value: integer `-1`, expected a time in seconds since "
       "the epoch at line 1 column 9"},
      {R"("exp":-0.5)", false,
       "JWT error: invalid claims: invalid value: floating point `-0.5`, expected a time in "
       "seconds since the epoch at line 1 column 11"},
      {R"("nbf":1e300)", false,
       "JWT error: invalid claims: invalid value: floating point `1e+300`, expected a time in "
       "seconds since the epoch at line 1 column 12"},
      {R"("exp":18446744073709551616)", false,
       "JWT error: invalid claims: invalid value: floating point `1.8446744073709552e+19`, "
       "expected a time in seconds since the epoch at line 1 column 27"},
      {R"("exp":"1")", false,
       "JWT error: invalid claims: invalid type: string \"1\", expected a time in seconds since "
       "the epoch at line 1 column 10"},
      {R"("sub":5)", false,
       "JWT error: invalid claims: invalid type: integer `5`, expected a string at line 1 column "
       "8"},
      {R"("aud":"a","iss":null,"jti":"j","nonce":"n")", true, ""},
      {R"("aud":["a","b"])", true, ""},
      {R"("aud":5)", false,
       "JWT error: invalid claims: invalid type: integer `5`, expected a string or a sequence of "
       "strings at line 1 column 8"},
  };
  for (const auto& c : cases) {
    auto r = Token::from_jwt_at_for_test(sign(kHs256, claims_with(c.members)), test_key(), kNow);
    if (c.ok) {
      EXPECT_TRUE(r) << c.members << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.members;
      EXPECT_EQ(r.error().to_string(), c.message) << c.members;
    }
  }
  // A fractional time is cut, not rounded: 1900000000.99 is stored as 1900000000.
  auto truncated = Token::from_jwt_at_for_test(sign(kHs256, claims_with(R"("exp":1900000000.99)")),
                                               test_key(), kNow);
  ASSERT_TRUE(truncated);
  EXPECT_EQ(truncated->opaque_claims().exp, 1900000000u);
}

TEST(TokenVerify, StandardClaimsAreWrittenInOrder) {
  // The members arrive out of order, with unknown ones both at the top level and inside the
  // namespaced claim. Writing the claims back must give the fixed order, leave the unknown ones
  // out and turn iat 1.5 into 1.
  auto r = Token::from_jwt_at_for_test(
      sign(kHs256, "{\"nonce\":\"n\",\"" + kNs +
                       R"(":{"caches":{},"x":1},"aud":["a"],"jti":"j","iss":"i","sub":"s",)"
                       R"("nbf":3,"exp":2000000000,"iat":1.5,"extra":{"y":[]}})"),
      test_key(), kNow);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(json::to_string(r->opaque_claims()),
            R"({"iat":1,"exp":2000000000,"nbf":3,"iss":"i","sub":"s","aud":["a"],"jti":"j",)"
            R"("nonce":"n",")" +
                kNs + R"(":{"caches":{}}})");
  // Here x was a member beside caches, not an entry in it, so it grants nothing.
  EXPECT_EQ(r->get_permission_for_cache(name("x")), CachePermission{});
}

TEST(TokenVerify, SizeLimitsComeFirst) {
  // This text has no dots and would also fail the segment count, so the expected message proves
  // that the length is checked first.
  std::string long_token(1'000'001, 'a');
  auto r = Token::from_jwt_at_for_test(long_token, test_key(), kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "JWT error: the token is too long");

  // A length of 8193 leaves one character over after groups of four, which cannot be valid
  // base64url. Getting the length error shows that the limit applies before the header is decoded.
  std::string long_header = std::string(8'193, 'a') + ".e30.c2ln";
  r = Token::from_jwt_at_for_test(long_header, test_key(), kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "JWT error: the token header is too long");
}

TEST(TokenKey, EmptySecretIsRefusedForSigningAndVerifying) {
  // Decoding an empty secret succeeds. The refusal comes later, when the key is used to sign or
  // verify.
  auto empty = decode_token_hs256_secret_base64("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->is_empty());

  Token token("root", std::chrono::system_clock::now() + std::chrono::hours(1));
  auto encoded = token.encode(*empty);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().to_string(), "JWT error: the HS256 key is empty");

  // A token signed with the empty key by someone else is not accepted either.
  auto forged = Token::from_jwt_at_for_test(sign(kHs256, claims_with(""), *empty), *empty, kNow);
  // The signature does match the empty key, so the refusal must come from the key itself and not
  // from a failed comparison.
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().to_string(), "JWT error: the HS256 key is empty");
}

TEST(TokenKey, DecodesStandardPaddedBase64Only) {
  std::vector<std::uint8_t> secret(128);
  // The sum wraps modulo 256 (251, then 2, then 9), and as 7 is odd the 128 bytes all differ, with
  // values on both sides of 127.
  for (std::size_t i = 0; i < secret.size(); ++i)
    secret[i] = static_cast<std::uint8_t>(i * 7 + 251);
  const std::string text = base64_encode(secret);
  // 128 bytes are 42 groups of three plus two bytes, which gives 43 * 4 = 172 characters ending in
  // a single padding sign.
  ASSERT_EQ(text.size(), 172u);
  ASSERT_EQ(text.back(), '=');

  auto key = decode_token_hs256_secret_base64(text);
  ASSERT_TRUE(key);
  EXPECT_FALSE(key->is_empty());
  EXPECT_TRUE(std::equal(key->bytes().begin(), key->bytes().end(), secret.begin(), secret.end()));

  auto short_key = decode_token_hs256_secret_base64("YQ==");
  ASSERT_TRUE(short_key);
  EXPECT_EQ(short_key->bytes().size(), 1u);

  // In order: missing padding, two characters of the URL-safe alphabet, a leading space, and
  // unused trailing bits that are not zero. In the last one R stands for 17, binary 010001, and
  // its low four bits belong to no byte; Q in the accepted text above is 16, binary 010000.
  for (const std::string& bad : {text.substr(0, 171), std::string("ab-d"), std::string("ab_d"),
                                 std::string(" YQ=="), std::string("YR==")}) {
    auto r = decode_token_hs256_secret_base64(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), Error::Kind::Base64Error);
    EXPECT_TRUE(r.error().to_string().starts_with("Base64 decode error: "))
        << r.error().to_string();
  }
  // Byte 45 is the ASCII code of the minus sign, and the offset counts from 0.
  EXPECT_EQ(decode_token_hs256_secret_base64("ab-d").error().to_string(),
            "Base64 decode error: Invalid byte 45, offset 2.");
}

TEST(CachePermissionJson, ReadsAndWrites) {
  struct Good {
    std::string input;
    CachePermission expected;
  };
  // The array form goes by position in the order r, w, d, cc, cr, cq, cd, so the fourth element
  // sets create_cache and the seventh destroy_cache. A short array or a missing member leaves the
  // other flags false. Unknown members are skipped whatever their value type.
  const std::vector<Good> good = {
      {R"({"r":1,"w":0})", {.pull = true}},
      {R"({})", {}},
      {R"({"r":1,"zz":true})", {.pull = true}},
      {R"([1,0,0,1])", {.pull = true, .create_cache = true}},
      {R"([])", {}},
      {R"([0,0,0,0,0,0,1])", {.destroy_cache = true}},
      {R"({"cd":1,"cq":1,"cr":1,"cc":1,"d":1,"w":1,"r":1})",
       {true, true, true, true, true, true, true}},
  };
  for (const auto& g : good) {
    auto r = json::from_str<CachePermission>(g.input);
    ASSERT_TRUE(r) << g.input << ": " << r.error().to_string();
    EXPECT_EQ(*r, g.expected) << g.input;
  }
  struct Bad {
    std::string input;
    std::string message;
  };
  // Flags must be the integers 0 or 1. Other integers are reported as a bad value, and other JSON
  // types, including 1.0 and true, as a bad type. Too many array elements are reported with the
  // actual length.
  const std::vector<Bad> bad = {
      {R"({"r":true})", "invalid type: boolean `true`, expected 0 or 1"},
      {R"({"r":2})", "invalid value: integer `2`, expected 0 or 1"},
      {R"({"r":-1})", "invalid value: integer `-1`, expected 0 or 1"},
      {R"({"r":1.0})", "invalid type: floating point `1.0`, expected 0 or 1"},
      {R"({"r":null})", "invalid type: null, expected 0 or 1"},
      {R"({"r":"1"})", "invalid type: string \"1\", expected 0 or 1"},
      {R"({"r":1,"r":1})", "duplicate field `r`"},
      {R"([0,0,0,0,0,0,0,0])", "invalid length 8, expected struct CachePermission with 7 elements"},
      {R"(1)", "invalid type: integer `1`, expected struct CachePermission"},
  };
  for (const auto& b : bad) {
    auto r = json::from_str<CachePermission>(b.input);
    ASSERT_FALSE(r) << b.input;
    // The message member carries no position, unlike the text in the token errors, which ends in a
    // line and column.
    EXPECT_EQ(r.error().message, b.message) << b.input;
  }

  // Flags that are false are left out when writing, so an empty permission becomes an empty
  // object.
  EXPECT_EQ(json::to_string(CachePermission{}), "{}");
  EXPECT_EQ(json::to_string(CachePermission{.push = true, .configure_cache_retention = true}),
            R"({"w":1,"cq":1})");
}

TEST(KelvorAccessJson, ArrayFormAndRepeatedPatterns) {
  // The array form has one element, the caches object itself.
  auto array = json::from_str<KelvorAccess>(R"([{"a":{"r":1}}])");
  ASSERT_TRUE(array) << array.error().to_string();
  ASSERT_EQ(array->caches.size(), 1u);
  EXPECT_TRUE(array->caches[0].second.pull);

  auto two = json::from_str<KelvorAccess>(R"([{},{}])");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message, "invalid length 2, expected struct KelvorAccess with 1 elements");

  // The later member replaces the earlier one and keeps its place.
  auto repeated =
      json::from_str<KelvorAccess>(R"({"caches":{"a*":{"r":1},"b":{"w":1},"a*":{"d":1}}})");
  ASSERT_TRUE(repeated);
  // The first entry for a* loses its r flag: the later value replaces it whole and is not merged
  // into it.
  EXPECT_EQ(json::to_string(*repeated), R"({"caches":{"a*":{"d":1},"b":{"w":1}}})");

  // Repeating the caches field is an error, although repeating a pattern inside it is not.
  auto twice = json::from_str<KelvorAccess>(R"({"caches":{},"caches":{}})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "duplicate field `caches`");
}

Token token_from_caches(std::string_view caches) {
  auto r = Token::from_jwt_at_for_test(
      sign(kHs256, "{\"" + kNs + R"(":{"caches":)" + std::string(caches) + "}}"), test_key(), kNow);
  // An ASSERT macro returns without a value, so it cannot be used in a function that returns a
  // Token.
  EXPECT_TRUE(r) << r.error().to_string();
  return std::move(r).value();
}

TEST(TokenPermissions, ExactThenFirstMatchingPatternNeverCombined) {
  const CachePermission pull{.pull = true};
  const CachePermission push{.push = true};

  // The wildcard is listed first and also matches team-a, yet the exact entry wins, and its pull
  // is not joined with the wildcard's push.
  Token team = token_from_caches(R"({"team-*":{"w":1},"team-a":{"r":1}})");
  EXPECT_EQ(team.get_permission_for_cache(name("team-a")), pull);
  EXPECT_EQ(team.get_permission_for_cache(name("team-b")), push);
  EXPECT_EQ(team.get_permission_for_cache(name("other")), CachePermission{});

  Token star = token_from_caches(R"({"*":{"r":1}})");
  EXPECT_EQ(star.get_permission_for_cache(name("anything")), pull);

  // Overlapping wildcards: the first one listed in the claim wins, whatever the hash order.
  Token push_first = token_from_caches(R"({"a*":{"w":1},"*":{"r":1},"*c":{"cd":1}})");
  // All three patterns match abc, and a* comes first. For xc the candidates are * and *c, so *
  // decides.
  EXPECT_EQ(push_first.get_permission_for_cache(name("abc")), push);
  EXPECT_EQ(push_first.get_permission_for_cache(name("xc")), pull);
  Token pull_first = token_from_caches(R"({"*c":{"cd":1},"*":{"r":1},"a*":{"w":1}})");
  // With the order reversed, *c is now the first match for abc. For ab it does not match, and *
  // comes before a*.
  EXPECT_EQ(pull_first.get_permission_for_cache(name("abc")),
            CachePermission{.destroy_cache = true});
  EXPECT_EQ(pull_first.get_permission_for_cache(name("ab")), pull);

  Token empty = token_from_caches("{}");
  EXPECT_EQ(empty.get_permission_for_cache(name("a")), CachePermission{});
}

TEST(TokenPermissions, InsertedPatternsAreExactOrWildcard) {
  Token token("s", std::chrono::system_clock::time_point{});
  token.get_or_insert_permission_mut(name("abc").to_pattern()).pull = true;
  // The same text from the parser is the same entry.
  token.get_or_insert_permission_mut(pattern("abc")).push = true;
  // This wildcard also matches abc, but the exact entry decides there, so destroy_cache shows up
  // for abd and not for abc.
  token.get_or_insert_permission_mut(pattern("ab*")).destroy_cache = true;
  ASSERT_EQ(token.opaque_claims().kelvor_ns.caches.size(), 2u);
  EXPECT_EQ(token.get_permission_for_cache(name("abc")),
            (CachePermission{.pull = true, .push = true}));
  EXPECT_EQ(token.get_permission_for_cache(name("abd")), CachePermission{.destroy_cache = true});
  // An expiry at the epoch is stored as 0, which differs from having no exp claim.
  EXPECT_EQ(token.opaque_claims().exp, 0u);
}

// Records events as owned strings, so they stay readable after the logging call has returned. The
// mutex guards only the append; the test reads and clears the list without it, so do that only
// while nothing is logging.
class CapturingSubscriber : public log::Subscriber {
 public:
  // Accepts every level, so that debug events are not filtered out here.
  bool enabled(log::Level, std::string_view) const override { return true; }
  void on_event(const log::Event& event) override {
    std::lock_guard lock(mutex_);
    events.push_back({event.level, std::string(event.target), std::string(event.message)});
  }
  struct Captured {
    log::Level level;
    std::string target;
    std::string message;
  };
  std::vector<Captured> events;

 private:
  std::mutex mutex_;
};

TEST(TokenPermissions, RequireChecksAndTheirDebugEvents) {
  using Check = Result<void, Error> (CachePermission::*)() const;
  // Pairs each check with the one flag that must satisfy it, as member pointers, so a single loop
  // covers all the operations in the table.
  struct Case {
    Check check;
    bool CachePermission::*flag;
    std::string message;
  };
  const Case cases[] = {
      {&CachePermission::require_pull, &CachePermission::pull, "Client has no pull permission"},
      {&CachePermission::require_push, &CachePermission::push, "Client has no push permission"},
      {&CachePermission::require_create_cache, &CachePermission::create_cache,
       "Client has no create cache permission"},
      {&CachePermission::require_configure_cache, &CachePermission::configure_cache,
       "Client has no reconfigure cache permission"},
      {&CachePermission::require_configure_cache_retention,
       &CachePermission::configure_cache_retention,
       "Client has no configure cache retention permission"},
      {&CachePermission::require_destroy_cache, &CachePermission::destroy_cache,
       "Client has no destroy cache permission"},
  };
  auto subscriber = std::make_shared<CapturingSubscriber>();
  // Keeps the earlier subscriber so that it can be put back after the loop.
  auto previous = log::set_subscriber(subscriber);
  for (const auto& c : cases) {
    // Starts each round with an empty list, so the count of two below belongs to one check alone.
    subscriber->events.clear();
    CachePermission granted;
    granted.*c.flag = true;
    EXPECT_TRUE((granted.*c.check)()) << c.message;
    EXPECT_TRUE(subscriber->events.empty()) << c.message;

    // With no flag set at all, the cache is not even discoverable, and the error differs from the
    // one for a missing operation right.
    CachePermission none;
    auto denied = (none.*c.check)();
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().kind(), Error::Kind::NoDiscoveryPermission);
    EXPECT_EQ(denied.error().to_string(), "User has no permission to this cache.");

    // Only delete is set: discoverable, but not this operation.
    CachePermission other{.delete_ = true};
    auto forbidden = (other.*c.check)();
    ASSERT_FALSE(forbidden);
    EXPECT_EQ(forbidden.error().kind(), Error::Kind::PermissionDenied);
    EXPECT_EQ(forbidden.error().to_string(),
              "User does not have permission to complete this action.");

    // One event comes from each of the two refusals, and the granted check logged nothing. Both
    // carry the same text, which names the missing right, while the two error texts do not.
    ASSERT_EQ(subscriber->events.size(), 2u) << c.message;
    for (const auto& e : subscriber->events) {
      EXPECT_EQ(e.level, log::Level::Debug);
      EXPECT_EQ(e.target, "kelvor_token");
      EXPECT_EQ(e.message, c.message);
    }
  }
  log::set_subscriber(previous);

  // Without any flag there is no discovery. The public permissions add pull and nothing else, and
  // that alone is enough to make the cache discoverable.
  CachePermission public_cache;
  EXPECT_FALSE(public_cache.can_discover());
  public_cache.add_public_permissions();
  EXPECT_EQ(public_cache, CachePermission{.pull = true});
  EXPECT_TRUE(public_cache.can_discover());
}

TEST(TokenError, DisplayAndDebugForms) {
  EXPECT_EQ(Error::token_error("x").to_string(), "JWT error: x");
  EXPECT_EQ(Error::token_error("x").debug_string(), "TokenError(\"x\")");
  EXPECT_EQ(Error::no_discovery_permission().debug_string(), "NoDiscoveryPermission");
  EXPECT_EQ(Error::permission_denied().debug_string(), "PermissionDenied");
  // A single base64 character holds 6 bits, too few for a byte. The expected text embeds the
  // decoder's own debug string, so it follows changes in that format.
  auto b64 = decode_token_hs256_secret_base64("Y");
  ASSERT_FALSE(b64);
  EXPECT_EQ(b64.error().debug_string(),
            "Base64Error(" + base64_decode("Y").error().debug_string() + ")");
}

TEST(TokenDebug, ShowsClaims) {
  Token token("root", std::chrono::system_clock::time_point(std::chrono::seconds(5)));
  token.get_or_insert_permission_mut(pattern("*")).pull = true;
  // Unset claims print as None and set ones as Some(...). All flags are listed here, including the
  // false ones that the JSON form leaves out, and delete_ prints without its underscore.
  EXPECT_EQ(token.debug_string(),
            "Token(Claims { iat: None, exp: Some(5), nbf: None, iss: None, sub: Some(\"root\"), "
            "aud: None, jti: None, nonce: None, kelvor_ns: KelvorAccess { caches: {" +
                pattern("*").debug_string() +
                ": CachePermission { pull: true, push: false, delete: false, create_cache: false, "
                "configure_cache: false, configure_cache_retention: false, destroy_cache: false "
                "}} } })");
}

}  // namespace
}  // namespace kelvor::token
