/*
 * Checks how a token is built from the command's options and how it is rendered. The build tests
 * pass a fixed instant, so expiries can be compared as exact numbers, and cover rounding, merging
 * of patterns and both range limits. The render tests read a signed token back with its key, and
 * compare the dumped claims with the middle segment of the signed form.
 */
#include "adm/command/make_token.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "kelvor/core/codec.h"

namespace kelvoradm::command::make_token {
namespace {

using kelvor::server::config::Duration;
using kelvor::token::CachePermission;
using kelvor::token::Hs256Key;
using kelvor::token::Token;

// The quarter second matters: added to a validity's nanoseconds it decides whether the expiry
// moves to the next second.
constexpr UtcInstant kNow{1'766'300'000, 250'000'000};

const std::vector<std::uint8_t> kSecret = {'t', 'e', 's', 't', '-', 's', 'e', 'c', 'r', 'e', 't'};

// The text must be a valid pattern, since the result is unwrapped without a check.
kelvor::CacheNamePattern pattern(const std::string& text) {
  return kelvor::CacheNamePattern::create(text).value();
}

// The pattern lists stay empty and dump_claims stays false, so a test sets just the options it is
// about.
MakeToken command(Duration validity) {
  MakeToken out;
  out.sub = "alice";
  out.validity = validity;
  return out;
}

kelvor::server::config::Config config_with_secret(std::vector<std::uint8_t> secret) {
  kelvor::server::config::Config config;
  config.token_hs256_secret = Hs256Key(std::move(secret));
  return config;
}

// The base64url text (no padding) of `text`, as a JWT segment carries it.
std::string base64url(std::string_view text) {
  // The encoder's output is brought to the JWT form by dropping the padding and swapping the two
  // characters in which the alphabets differ, so that segments can be compared as text.
  std::string out = kelvor::base64_encode(text);
  while (!out.empty() && out.back() == '=') out.pop_back();
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

// Resolves a concrete name against the token's patterns, so a test can ask for "dev-x" where the
// token holds "dev-*".
CachePermission for_cache(const Token& token, const std::string& name) {
  return token.get_permission_for_cache(kelvor::CacheName::parse(name).value());
}

TEST(BuildToken, SetsSubjectAndExpiryInWholeSeconds) {
  struct Case {
    Duration validity;
    std::uint64_t exp;
  };
  // With 250,000,000 ns in kNow, a validity of 749,999,999 ns sums to 999,999,999 and stays in the
  // same second, while 750,000,000 makes a full second and carries. For 2.9 s the sum is
  // 1,150,000,000 ns, so the expiry moves by 2 + 1 seconds.
  const std::vector<Case> cases = {
      {{0, 0}, 1'766'300'000},
      {{31'557'600, 0}, 1'766'300'000 + 31'557'600},
      // Sub-second parts add up before the fraction is dropped.
      {{0, 749'999'999}, 1'766'300'000},
      {{0, 750'000'000}, 1'766'300'001},
      {{2, 900'000'000}, 1'766'300'003},
  };
  for (const Case& test : cases) {
    auto token = build_token(command(test.validity), kNow);
    ASSERT_TRUE(token) << token.error().message;
    EXPECT_EQ(token->opaque_claims().exp, test.exp) << test.validity.secs;
    EXPECT_EQ(token->sub(), "alice");
    EXPECT_TRUE(token->opaque_claims().kelvor_ns.caches.empty());
  }
}

TEST(BuildToken, OnePermissionEntryPerPatternWithTheFlagsOfEveryOption) {
  MakeToken make = command({3600, 0});
  make.pull_patterns = {pattern("team-*"), pattern("team-a")};
  // The repeated pattern, also named by the pull option, must still end up as one entry.
  make.push_patterns = {pattern("team-a"), pattern("team-a")};
  make.delete_patterns = {pattern("d")};
  make.create_cache_patterns = {pattern("team-*")};
  make.configure_cache_patterns = {pattern("c")};
  make.configure_cache_retention_patterns = {pattern("c")};
  make.destroy_cache_patterns = {pattern("*")};
  auto token = build_token(make, kNow);
  ASSERT_TRUE(token) << token.error().message;

  const auto& caches = token->opaque_claims().kelvor_ns.caches;
  std::vector<std::string> names;
  for (const auto& entry : caches) names.push_back(entry.first.pattern());
  // Entries stand in the order of first insertion, with the options walked from pull to destroy.
  // "team-*" is already there when the create option names it, so it keeps its first place.
  EXPECT_EQ(names, (std::vector<std::string>{"team-*", "team-a", "d", "c", "*"}));

  // "team-a" also matches "team-*", but the exact entry is used alone: create_cache from the
  // wildcard is absent, so entries are not merged at lookup.
  EXPECT_EQ(for_cache(*token, "team-a"), (CachePermission{.pull = true, .push = true}));
  EXPECT_EQ(for_cache(*token, "d"), (CachePermission{.delete_ = true}));
  EXPECT_EQ(for_cache(*token, "c"),
            (CachePermission{.configure_cache = true, .configure_cache_retention = true}));
  EXPECT_EQ(caches[0].second, (CachePermission{.pull = true, .create_cache = true}));
  EXPECT_EQ(caches[4].second, (CachePermission{.destroy_cache = true}));
}

TEST(BuildToken, ValidityBeyondTheSignedDurationIsRefused) {
  // The signed duration holds up to 9,223,372,036,854,775.807 seconds.
  const std::vector<Duration> too_large = {
      {9'223'372'036'854'775, 807'000'001},
      {9'223'372'036'854'776, 0},
      {UINT64_MAX, 999'999'999},
  };
  // The cases exceed the limit by one nanosecond, by a part of a second, and by the widest input.
  // The last would turn negative in build_token's signed cast, so the range check has to come
  // before it.
  for (const Duration& validity : too_large) {
    auto token = build_token(command(validity), kNow);
    ASSERT_FALSE(token) << validity.secs;
    EXPECT_EQ(token.error().message, "Source duration value is out of range for the target type");
    EXPECT_TRUE(token.error().causes.empty());
  }
  // The largest signed duration itself passes that check and fails on the expiry instead.
  auto largest = build_token(command({9'223'372'036'854'775, 807'000'000}), kNow);
  ASSERT_FALSE(largest);
  EXPECT_EQ(largest.error().message, "Expiry timestamp overflowed");
}

TEST(BuildToken, ExpiryPastTheLastTimePointIsRefused) {
  // The last representable expiry is +262142-12-31T23:59:59.999999999Z.
  constexpr std::int64_t kLast = 8'210'266'876'799;
  // Counting from the epoch makes the validity equal to the expiry, so the limit can be written
  // directly as a duration.
  constexpr UtcInstant kZero{0, 0};
  auto at_limit = build_token(command({kLast, 999'999'999}), kZero);
  ASSERT_TRUE(at_limit) << at_limit.error().message;
  EXPECT_EQ(at_limit->opaque_claims().exp, static_cast<std::uint64_t>(kLast));

  // Three hundred years lie well inside the range (past the system clock's own limit).
  auto centuries = build_token(command({300ull * 31'557'600, 0}), kNow);
  ASSERT_TRUE(centuries) << centuries.error().message;
  EXPECT_EQ(centuries->opaque_claims().exp,
            static_cast<std::uint64_t>(kNow.seconds) + 300ull * 31'557'600);

  // In the second case the single nanosecond fills up 999,999,999 and carries into kLast + 1. The
  // third, about 9.47 trillion seconds, passes the duration check and is stopped only by the
  // expiry limit.
  const std::vector<std::pair<UtcInstant, Duration>> past = {
      {kZero, {kLast + 1, 0}},
      {UtcInstant{kLast, 999'999'999}, {0, 1}},
      {kNow, {300'000ull * 31'557'600, 0}},
  };
  for (const auto& [now, validity] : past) {
    auto token = build_token(command(validity), now);
    ASSERT_FALSE(token) << validity.secs;
    EXPECT_EQ(token.error().message, "Expiry timestamp overflowed");
  }
}

TEST(Render, SignedTokenVerifiesWithTheConfiguredSecretOnly) {
  MakeToken make = command({31'557'600, 0});
  make.pull_patterns = {pattern("dev-*"), pattern("prod")};
  make.push_patterns = {pattern("dev-*")};
  // The real clock is used here so that the token is still unexpired when it is read back; the
  // instant is kept to compute the expected expiry.
  auto now = UtcInstant::now();
  auto text = render(config_with_secret(kSecret), make, now);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(std::count(text->begin(), text->end(), '.'), 2);

  auto verified = Token::from_jwt(*text, Hs256Key(kSecret));
  ASSERT_TRUE(verified) << verified.error().to_string();
  EXPECT_EQ(verified->sub(), "alice");
  EXPECT_EQ(verified->opaque_claims().exp, static_cast<std::uint64_t>(now.seconds) + 31'557'600);
  EXPECT_EQ(for_cache(*verified, "dev-x"), (CachePermission{.pull = true, .push = true}));
  EXPECT_EQ(for_cache(*verified, "prod"), (CachePermission{.pull = true}));
  EXPECT_EQ(for_cache(*verified, "other"), CachePermission{});

  std::vector<std::uint8_t> other = kSecret;
  // Flipping one bit keeps the key's length, so the refusal must come from its content.
  other.back() ^= 1;
  EXPECT_FALSE(Token::from_jwt(*text, Hs256Key(other)));
}

TEST(Render, DumpClaimsIsTheUnsignedClaimsSegment) {
  MakeToken make = command({3600, 0});
  make.pull_patterns = {pattern("*")};
  make.push_patterns = {pattern("*")};
  make.delete_patterns = {pattern("*")};
  make.create_cache_patterns = {pattern("*")};
  make.configure_cache_patterns = {pattern("*")};
  make.configure_cache_retention_patterns = {pattern("*")};
  make.destroy_cache_patterns = {pattern("*")};
  auto signed_text = render(config_with_secret(kSecret), make, kNow);
  ASSERT_TRUE(signed_text) << signed_text.error().message;

  make.dump_claims = true;
  auto claims = render(config_with_secret(kSecret), make, kNow);
  ASSERT_TRUE(claims) << claims.error().message;
  // The text is compared exactly, including key order and the short flag names. The expiry is
  // 1,766,300,000 + 3600, with kNow's fraction dropped, and seven options on one pattern give a
  // single entry.
  EXPECT_EQ(*claims,
            "{\"exp\":1766303600,\"sub\":\"alice\",\"" +
                std::string(kelvor::token::kNamespaceClaim) +
                "\":{\"caches\":{\"*\":{\"r\":1,\"w\":1,\"d\":1,\"cc\":1,\"cr\":1,\"cq\":1,"
                "\"cd\":1}}}}");
  // The claims are the segment between the two dots. Both renders use kNow, so their expiries
  // agree and the segments can match.
  std::size_t first = signed_text->find('.');
  std::size_t second = signed_text->find('.', first + 1);
  EXPECT_EQ(signed_text->substr(first + 1, second - first - 1), base64url(*claims));

  // The secret plays no part in the claim set.
  auto without_secret = render(config_with_secret({}), make, kNow);
  // With dump_claims set, render returns before it reaches token.encode, so the configured key is
  // not used.
  ASSERT_TRUE(without_secret) << without_secret.error().message;
  EXPECT_EQ(*without_secret, *claims);
}

}  // namespace
}  // namespace kelvoradm::command::make_token
