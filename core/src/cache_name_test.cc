/*
 * Checks the name and pattern rules at their limits, the wildcard matcher on a table of pairs, and
 * the identity of patterns. Valid inputs must come back unchanged and invalid ones must be quoted
 * in the error. The last test covers a pattern taken from a name and one parsed from the same
 * text, which behave as one key although only the parsed one has a matcher.
 */
#include "kelvor/core/cache_name.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace kelvor {
namespace {

TEST(CacheName, ValidAndInvalidNames) {
  // Covers both ends of the length range, 1 and 50 characters, and punctuation in any place but
  // the first.
  const std::string valid[] = {"a", "A-b_c+d", "0", std::string(50, 'x'), "a-", "Z9"};
  for (const std::string& name : valid) {
    auto parsed = CacheName::parse(name);
    ASSERT_TRUE(parsed) << name;
    EXPECT_EQ(parsed->as_str(), name);
  }
  // 51 characters is one too many. The trailing newline guards against a check that, like `$` in
  // some regex dialects, tolerates one at the end, and the last entry is a single letter encoded
  // as two non-ASCII bytes.
  const std::string invalid[] = {"",      std::string(51, 'x'),
                                 "-abc",  "_abc",
                                 "+abc",  "a.b",
                                 "a b",   "a/b",
                                 "a*",    "*",
                                 "abc\n", "\xc3\xa9"};
  for (const std::string& name : invalid) {
    auto parsed = CacheName::parse(name);
    ASSERT_FALSE(parsed) << name;
    EXPECT_EQ(parsed.error().name(), "InvalidCacheName");
    // The name is put into the message as it is, so the newline case expects a real line break
    // there.
    EXPECT_EQ(parsed.error().to_string(), "Invalid cache name \"" + name + "\"");
  }
  EXPECT_EQ(CacheName::parse("a b").error().to_string(), "Invalid cache name \"a b\"");
  EXPECT_EQ(CacheName::parse("abc")->debug_string(), "CacheName(\"abc\")");
}

TEST(CacheNamePattern, ValidAndInvalidPatterns) {
  // The last entry is one star plus 49 letters, exactly the limit of 50; stars count towards the
  // length.
  const std::string valid[] = {
      "*", "*-prod", "team*", "a*b*c", "**", "abc", "*" + std::string(49, 'x')};
  for (const std::string& text : valid) {
    auto parsed = CacheNamePattern::create(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->pattern(), text);
    // Even "abc", which has no star, gets a matcher when it comes through create().
    EXPECT_TRUE(parsed->has_matcher());
  }
  const std::string invalid[] = {"", "a.b*", std::string(51, '*'), "-*", "a *", "*\n"};
  for (const std::string& text : invalid) {
    auto parsed = CacheNamePattern::from_str(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().to_string(), "Invalid cache name \"" + text + "\"");
  }
  EXPECT_TRUE(validate_cache_name("a*", Wildcards::kAllowed));
  EXPECT_FALSE(validate_cache_name("a*", Wildcards::kNotAllowed));
}

// A star may match nothing, as in "team*" with "team", and matching covers the whole name and
// respects case. The last pair makes a matcher that tries every split of the text very slow, since
// the missing 'b' fails each attempt.
TEST(CacheNamePattern, WildcardMatching) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"team*", "team", true},
      {"team*", "team-x", true},
      {"team*", "Team-x", false},
      {"team*", "myteam", false},
      {"*", "a", true},
      {"*", "A-b_c+d", true},
      {"a*b", "ab", true},
      {"a*b", "aXYb", true},
      {"a*b", "aXYbc", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "acb", false},
      {"**", "x", true},
      {"a**b", "ab", true},
      {"*-prod", "web-prod", true},
      {"*-prod", "web-prod2", false},
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const Case& c : cases) {
    auto pattern = CacheNamePattern::create(c.pattern).value();
    EXPECT_EQ(pattern.matches(std::string_view(c.name)), c.matches)
        << c.pattern << " vs " << c.name;
  }
  auto star = CacheNamePattern::create("*").value();
  EXPECT_TRUE(star.matches(CacheName::parse("z").value()));
}

TEST(CacheNamePattern, ExactPatternOfANameIsTheSameKey) {
  const CacheName name = CacheName::parse("abc").value();
  const CacheNamePattern exact = name.to_pattern();
  const CacheNamePattern parsed = CacheNamePattern::create("abc").value();
  EXPECT_FALSE(exact.has_matcher());
  EXPECT_TRUE(exact.matches(name));
  EXPECT_FALSE(exact.matches(std::string_view("abcd")));
  EXPECT_EQ(exact, parsed);
  // Equal keys must have equal hashes, or the lookup in the set below could miss; neither may
  // depend on the matcher.
  EXPECT_EQ(std::hash<CacheNamePattern>()(exact), std::hash<CacheNamePattern>()(parsed));
  std::unordered_set<CacheNamePattern> keys{exact};
  EXPECT_TRUE(keys.contains(parsed));

  EXPECT_FALSE(exact.is_wildcard());
  EXPECT_FALSE(parsed.is_wildcard());
  EXPECT_TRUE(CacheNamePattern::create("a*").value().is_wildcard());
  EXPECT_EQ(exact.debug_string(), "CacheNamePattern { pattern: \"abc\", matcher: None }");
  EXPECT_EQ(parsed.debug_string(), "CacheNamePattern { pattern: \"abc\", matcher: Some(..) }");
}

}  // namespace
}  // namespace kelvor
