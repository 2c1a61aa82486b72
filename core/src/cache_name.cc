/*
 * Validates cache names and patterns and decides whether a pattern covers a name. Both parse
 * functions go through validate_cache_name, so an object they return holds 1 to 50 permitted
 * characters. A pattern made by create() is matched with wildcard_match, while one derived from a
 * name by to_pattern() has no matcher and is compared for equality.
 */
#include "kelvor/core/cache_name.h"

namespace kelvor {
namespace {

constexpr std::size_t kMaxLength = 50;

// Plain ranges keep the answer independent of the locale and reject every byte above 0x7f, whether
// char is signed or not.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Accepts exactly the language of ^[A-Za-z0-9][A-Za-z0-9-_+]{0,49}$ (and, with wildcards,
// ^[A-Za-z0-9*][A-Za-z0-9-_+*]{0,49}$).
bool is_valid(std::string_view name, bool wildcards) {
  if (name.empty() || name.size() > kMaxLength) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // Punctuation is refused at the first place only, so "a-" passes and "-a" fails; a star, where
    // allowed, may also come first.
    const bool ok = is_ascii_alnum(c) || (wildcards && c == '*') ||
                    (i > 0 && (c == '-' || c == '_' || c == '+'));
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<void, KelvorError> validate_cache_name(std::string_view name, Wildcards wildcards) {
  if (!is_valid(name, wildcards == Wildcards::kAllowed)) {
    return fail(KelvorError::invalid_cache_name(std::string(name)));
  }
  return {};
}

Result<CacheName, KelvorError> CacheName::parse(std::string name) {
  KELVOR_TRY(validate_cache_name(name, Wildcards::kNotAllowed));
  return CacheName(std::move(name));
}

// The pattern rules permit everything the name rules do, so the name needs no second check.
CacheNamePattern CacheName::to_pattern() const { return CacheNamePattern(name_, false); }

std::string CacheName::debug_string() const { return "CacheName(" + debug_quote(name_) + ")"; }

Result<CacheNamePattern, KelvorError> CacheNamePattern::create(std::string pattern) {
  KELVOR_TRY(validate_cache_name(pattern, Wildcards::kAllowed));
  return CacheNamePattern(std::move(pattern), true);
}

bool CacheNamePattern::matches(const CacheName& name) const { return matches(name.as_str()); }

bool CacheNamePattern::matches(std::string_view name) const {
  if (!has_matcher_) return name == pattern_;
  return wildcard_match(pattern_, name);
}

// A pattern such as "abc" from create() has a matcher but no star, so both conditions are needed.
bool CacheNamePattern::is_wildcard() const {
  return has_matcher_ && pattern_.find('*') != std::string::npos;
}

std::string CacheNamePattern::debug_string() const {
  return "CacheNamePattern { pattern: " + debug_quote(pattern_) +
         ", matcher: " + (has_matcher_ ? "Some(..)" : "None") + " }";
}

bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Greedy match with backtracking to the most recent star: linear in practice, and at worst
  // O(pattern * text), never exponential.
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t star_text = 0;
  while (t < text.size()) {
    // The star test comes before the literal comparison, or a '*' in the text would use up the
    // pattern's star as an ordinary character.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Lets the last star swallow one more character and retries: for "a*b" on "aXYb", star_text
      // moves from 1 to 3, where 'b' matches.
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace kelvor
