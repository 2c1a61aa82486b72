// Cache names and cache-name patterns ("*" matches any run of characters), their validation
// and the wildcard match. Thread-safety: immutable values.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "kelvor/core/error.h"
#include "kelvor/core/result.h"

namespace kelvor {

enum class Wildcards { kNotAllowed, kAllowed };

// Checks a cache name: 1 to 50 characters, the first an ASCII letter or digit, the others ASCII
// letters, digits, "-", "_" or "+"; with wildcards allowed "*" is admitted everywhere too.
// Fails with InvalidCacheName carrying a copy of the text.
Result<void, KelvorError> validate_cache_name(std::string_view name, Wildcards wildcards);

class CacheNamePattern;

// A valid cache name (case-sensitive).
class CacheName {
 public:
  // Validates `name` (no wildcards); fails with InvalidCacheName.
  static Result<CacheName, KelvorError> parse(std::string name);

  const std::string& as_str() const { return name_; }
  std::string to_string() const { return name_; }
  // The exact pattern of this name: same text, no wildcard matcher.
  CacheNamePattern to_pattern() const;
  // CacheName("name").
  std::string debug_string() const;

  bool operator==(const CacheName&) const = default;
  auto operator<=>(const CacheName&) const = default;

 private:
  explicit CacheName(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// A cache-name pattern. Equality, ordering and hashing use the pattern text alone, so the exact
// pattern of a name and the parsed pattern of the same text are the same key.
class CacheNamePattern {
 public:
  // Validates `pattern` (wildcards allowed) and compiles its wildcard matcher; fails with
  // InvalidCacheName carrying the text.
  static Result<CacheNamePattern, KelvorError> create(std::string pattern);
  // The command-line reader: copies the text and calls create().
  static Result<CacheNamePattern, KelvorError> from_str(std::string_view text) {
    return create(std::string(text));
  }

  // With a matcher: the wildcard match of the whole name ("*" matches any run, empty
  // included; other characters match themselves, case-sensitively). Without one: byte equality.
  bool matches(const CacheName& name) const;
  bool matches(std::string_view name) const;

  const std::string& pattern() const { return pattern_; }
  // Whether the pattern was compiled into a wildcard matcher (built by create/from_str).
  bool has_matcher() const { return has_matcher_; }
  // Whether the pattern can match more than one name: it has a matcher and contains "*".
  // Exact patterns (is_wildcard() false) match only the name equal to their text.
  bool is_wildcard() const;
  // CacheNamePattern { pattern: "team*", matcher: Some(..) } (None without a matcher).
  std::string debug_string() const;

  bool operator==(const CacheNamePattern& other) const { return pattern_ == other.pattern_; }
  std::strong_ordering operator<=>(const CacheNamePattern& other) const {
    return pattern_ <=> other.pattern_;
  }

 private:
  friend class CacheName;
  CacheNamePattern(std::string pattern, bool has_matcher)
      : pattern_(std::move(pattern)), has_matcher_(has_matcher) {}

  std::string pattern_;
  bool has_matcher_ = false;
};

// Glob match of the whole `text` against `pattern` where "*" matches any run of bytes.
bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace kelvor

template <>
struct std::hash<kelvor::CacheName> {
  std::size_t operator()(const kelvor::CacheName& value) const noexcept {
    return std::hash<std::string>()(value.as_str());
  }
};

template <>
struct std::hash<kelvor::CacheNamePattern> {
  std::size_t operator()(const kelvor::CacheNamePattern& value) const noexcept {
    return std::hash<std::string>()(value.pattern());
  }
};
