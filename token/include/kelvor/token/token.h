// Access tokens: HS256-signed JSON Web Tokens whose namespaced claim grants per-cache-pattern
// permissions; their verification, the permission lookup and the permission checks.
// Thread-safety: plain values; every function is reentrant and keeps no shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelvor/core/api.h"
#include "kelvor/core/cache_name.h"
#include "kelvor/core/codec.h"
#include "kelvor/core/json.h"
#include "kelvor/core/result.h"

namespace kelvor::token {

// The member name of the namespaced claim that carries the access grants. Tokens made with
// another value are not accepted.
inline constexpr std::string_view kNamespaceClaim = "https://jwt.kelvor.dev/v1";

// Why a token or a permission check was refused.
class Error {
 public:
  enum class Kind { NoDiscoveryPermission, PermissionDenied, TokenError, Base64Error };

  static Error no_discovery_permission() { return Error(Kind::NoDiscoveryPermission, {}, {}); }
  static Error permission_denied() { return Error(Kind::PermissionDenied, {}, {}); }
  // `reason` is the JWT layer's message; it never holds the token text or the key.
  static Error token_error(std::string reason) {
    std::string debug = debug_quote(reason);
    return Error(Kind::TokenError, std::move(reason), std::move(debug));
  }
  static Error base64_error(const ::kelvor::Base64Error& error) {
    return Error(Kind::Base64Error, error.to_string(), error.debug_string());
  }

  Kind kind() const { return kind_; }
  // The JWT layer's or the Base64 decoder's message; empty for the other kinds.
  const std::string& reason() const { return reason_; }

  // "User has no permission to this cache.", "User does not have permission to complete this
  // action.", "JWT error: <reason>" or "Base64 decode error: <reason>".
  std::string to_string() const;
  // The variant name, with the reason in parentheses for the last two.
  std::string debug_string() const;
  bool operator==(const Error&) const = default;

 private:
  Error(Kind kind, std::string reason, std::string debug_payload)
      : kind_(kind), reason_(std::move(reason)), debug_payload_(std::move(debug_payload)) {}
  Kind kind_;
  std::string reason_;
  std::string debug_payload_;
};

// The HS256 secret. Its bytes are never printed.
class Hs256Key {
 public:
  explicit Hs256Key(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  // An empty secret lets anyone compute valid signatures; the configuration loader refuses it,
  // and encoding and verification fail with it.
  bool is_empty() const { return bytes_.empty(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Decodes the token secret from standard padded Base64 (canonical padding, no whitespace).
// The key may have any length, zero included: callers must check is_empty(). Fails with
// Base64Error.
Result<Hs256Key, Error> decode_token_hs256_secret_base64(std::string_view text);

// The seven permission flags of one cache; all false when new.
struct CachePermission {
  bool pull = false;
  bool push = false;
  bool delete_ = false;  // carried and written; no check tests it
  bool create_cache = false;
  bool configure_cache = false;
  bool configure_cache_retention = false;
  bool destroy_cache = false;

  // Sets pull (applied when the cache is public).
  void add_public_permissions() { pull = true; }
  // Whether any flag is set.
  bool can_discover() const;

  // Succeed when the flag is set; otherwise log a DEBUG event (target "kelvor_token") and fail
  // with PermissionDenied when another flag is set, else NoDiscoveryPermission.
  Result<void, Error> require_pull() const;
  Result<void, Error> require_push() const;
  Result<void, Error> require_create_cache() const;
  Result<void, Error> require_configure_cache() const;
  Result<void, Error> require_configure_cache_retention() const;
  Result<void, Error> require_destroy_cache() const;

  bool operator==(const CachePermission&) const = default;
};

// True when the flag is false; the JSON writer of CachePermission leaves such flags out.
inline bool is_false(const bool& flag) { return !flag; }

// The access grants: patterns in the order the claim lists them (or the order they were
// inserted), each at most once.
struct KelvorAccess {
  std::vector<std::pair<CacheNamePattern, CachePermission>> caches;
};

// The audience claim: one string or a list of strings.
using Audience = std::variant<std::string, std::vector<std::string>>;

// One JWT claim set: the standard claims (each optional, times in whole seconds since the
// Unix epoch) followed by the namespaced claim.
struct Claims {
  std::optional<std::uint64_t> iat;
  std::optional<std::uint64_t> exp;
  std::optional<std::uint64_t> nbf;
  std::optional<std::string> iss;
  std::optional<std::string> sub;
  std::optional<Audience> aud;
  std::optional<std::string> jti;
  std::optional<std::string> nonce;
  KelvorAccess kelvor_ns;
};

class Token {
 public:
  // A token with only `sub` and `exp` (whole seconds; times before the epoch count as the
  // epoch) and no grants.
  Token(std::string sub, std::chrono::system_clock::time_point exp);
  // The same with the expiry in whole seconds, whose range reaches far past the clock's.
  Token(std::string sub, std::chrono::sys_seconds exp);
  static Token create(std::string sub, std::chrono::system_clock::time_point exp) {
    return Token(std::move(sub), exp);
  }
  static Token create(std::string sub, std::chrono::sys_seconds exp) {
    return Token(std::move(sub), exp);
  }

  // The compact JWT: header {"alg":"HS256","typ":"JWT"}, the claims, the HS256 signature.
  // Fails with TokenError only for an empty key.
  Result<std::string, Error> encode(const Hs256Key& key) const;

  // Verifies an HS256 compact JWT (signature, alg pinned to HS256, typ, sizes, exp/nbf/iat with
  // a tolerance of 900 seconds) and reads its claims. Every failure is TokenError.
  static Result<Token, Error> from_jwt(std::string_view text, const Hs256Key& key);
  // The same with the current time given in seconds since the epoch.
  static Result<Token, Error> from_jwt_at_for_test(std::string_view text, const Hs256Key& key,
                                                   double now_seconds);

  const std::optional<std::string>& sub() const { return claims_.sub; }
  const Claims& opaque_claims() const { return claims_; }

  // The permission entry of `pattern`, added with every flag false when no entry has the same
  // pattern text.
  CachePermission& get_or_insert_permission_mut(CacheNamePattern pattern);

  // The permission that applies to `cache`: the entry whose pattern equals the name exactly,
  // else the first entry (in claim order) whose pattern matches it, else no flags. Entries are
  // never combined.
  CachePermission get_permission_for_cache(const CacheName& cache) const;

  // "Token(" + the claim set's debug form + ")".
  std::string debug_string() const;

 private:
  explicit Token(Claims claims) : claims_(std::move(claims)) {}
  Claims claims_;
};

}  // namespace kelvor::token

namespace kelvor::json {

template <>
struct Codec<token::CachePermission> {
  static Result<token::CachePermission, Error> read(Reader& r);
  static void write(Writer& w, const token::CachePermission& v);
};

template <>
struct Codec<token::KelvorAccess> {
  static Result<token::KelvorAccess, Error> read(Reader& r);
  static void write(Writer& w, const token::KelvorAccess& v);
};

// The claim set, as carried in the token's middle segment; also what opaque_claims() writes.
template <>
struct Codec<token::Claims> {
  static Result<token::Claims, Error> read(Reader& r);
  static void write(Writer& w, const token::Claims& v);
};

}  // namespace kelvor::json
