/*
 * Signs and verifies access tokens, answers which permissions a token grants for a cache, and maps
 * the claims to and from JSON. Verification splits the text, checks the header, then the
 * signature, and only then parses the claims and compares their times with the clock. The claims
 * end up in a Token, whose ordered list of patterns is searched for each lookup; the permission
 * found is then asked through its require methods. The JSON codecs at the end serve both
 * directions from shared field tables, so encoding and verification use the same member names.
 */
#include "kelvor/token/token.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cmath>

#include "jwt.h"
#include "kelvor/core/log.h"

namespace kelvor::token::internal {

// A JSON Web Key in a header: only its being an object is checked.
struct JwkObject {};

// The members of a JOSE header that are read; any other member is ignored.
struct JwtHeader {
  // Optional because a header without a type is accepted; when present it must pass
  // typ_is_acceptable.
  std::optional<std::string> typ;
  std::string alg;
  std::optional<std::string> cty;
  std::optional<std::string> jku;
  std::optional<JwkObject> jwk;
  std::optional<std::string> kid;
  std::optional<std::string> x5u;
  std::optional<std::vector<std::string>> x5c;
  std::optional<std::string> x5t;
  // The JSON member is "x5t#S256", which cannot be a C++ name, so the field table below maps it.
  std::optional<std::string> x5t_s256;
  std::optional<std::vector<std::string>> crit;
};

}  // namespace kelvor::token::internal

namespace kelvor::json {

template <>
struct Codec<token::internal::JwkObject> {
  // Walks through the object and skips each value, whatever its type. The members still have to be
  // consumed so that the reader stands after the object when the header's next member is read.
  static Result<token::internal::JwkObject, Error> read(Reader& r) {
    KELVOR_TRY(r.begin_object("a JSON Web Key"));
    while (true) {
      KELVOR_ASSIGN_OR_RETURN(std::optional<std::string> key, r.next_key());
      if (!key) break;
      KELVOR_TRY(r.skip_value());
    }
    return token::internal::JwkObject{};
  }
};

// The JOSE header's reader (read only; the header that is written is fixed).
template <>
struct JsonRecord<token::internal::JwtHeader> {
  using H = token::internal::JwtHeader;
  static constexpr std::string_view name = "Header";
  // The claims reader sets the same option; the permission and access records are read with the
  // default options.
  static constexpr RecordOptions options{.allow_array = false};
  static constexpr auto fields = std::make_tuple(
      field("typ", &H::typ), field("alg", &H::alg), field("cty", &H::cty), field("jku", &H::jku),
      field("jwk", &H::jwk), field("kid", &H::kid), field("x5u", &H::x5u), field("x5c", &H::x5c),
      field("x5t", &H::x5t), field("x5t#S256", &H::x5t_s256), field("crit", &H::crit));
};

}  // namespace kelvor::json

namespace kelvor::token {

namespace {

constexpr std::string_view kTarget = "kelvor_token";

// Applies to the whole compact text, before it is split or decoded.
constexpr std::size_t kMaxTokenLength = 1'000'000;
// Counts the encoded characters, so a decoded header has at most 6,144 bytes.
constexpr std::size_t kMaxHeaderLength = 8'192;
// Widens the accepted time on both sides: iat and nbf may lie this far ahead of the clock, and exp
// this far behind it.
constexpr double kLeewaySeconds = 900;

// Encoded and signed byte for byte. Its alg and typ must stay acceptable to from_jwt_at_for_test,
// or tokens made here would fail their own verification.
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

// Shared body of the require methods; `flag` must be a member of `permission`. Past the first line
// the flag is known to be false, so can_discover() tells whether some other flag is set. With only
// push set, a pull check gives PermissionDenied; with nothing set it gives NoDiscoveryPermission.
Result<void, Error> permission_check(const CachePermission& permission, bool flag,
                                     std::string_view message) {
  if (flag) return {};
  KELVOR_DEBUG(kTarget, "{}", message);
  return fail(permission.can_discover() ? Error::permission_denied()
                                        : Error::no_discovery_permission());
}

std::string quote(const std::string& text) { return debug_quote(text); }

// Calls `show` only when there is a value, so the callbacks need no empty case: 5 becomes
// "Some(5)" and an absent value "None".
template <class T, class F>
std::string debug_optional(const std::optional<T>& value, F&& show) {
  return value ? "Some(" + show(*value) + ")" : std::string("None");
}

std::string debug_strings(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ", ";
    out += quote(values[i]);
  }
  return out + "]";
}

// Compares without regard to case by upper-casing its own copy: "jwt" and "at+jwt" pass, "JWS"
// does not. The cast to unsigned char is needed because std::toupper is undefined for negative
// char values.
bool typ_is_acceptable(std::string typ) {
  for (char& c : typ) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return typ == "JWT" || (typ.size() >= 4 && typ.ends_with("+JWT"));
}

// Reads a decoded segment's JSON with the given codec, prefixing the reader's message.
template <class T>
Result<T, Error> read_segment(const std::vector<std::uint8_t>& bytes, std::string_view what) {
  // The view borrows `bytes`, which must stay alive until parsing is done.
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto value = json::from_str<T>(text);
  if (!value) {
    // `what` names the segment, so a fault in the claims reads "invalid claims: " and then the
    // reader's message.
    return fail(Error::token_error(fmt::format("invalid {}: {}", what, value.error().to_string())));
  }
  return std::move(value).value();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Errors and key

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::NoDiscoveryPermission:
      return "User has no permission to this cache.";
    case Kind::PermissionDenied:
      return "User does not have permission to complete this action.";
    case Kind::TokenError:
      return "JWT error: " + reason_;
    case Kind::Base64Error:
      return "Base64 decode error: " + reason_;
  }
  // Each kind returns inside the switch; this only gives the path after it a value. Leaving out a
  // default lets compilers warn when a new kind is not handled.
  return {};
}

// The payload was quoted or formatted when the error was built, so it goes between the parentheses
// as it is; quoting it here would escape it twice.
std::string Error::debug_string() const {
  switch (kind_) {
    case Kind::NoDiscoveryPermission:
      return "NoDiscoveryPermission";
    case Kind::PermissionDenied:
      return "PermissionDenied";
    case Kind::TokenError:
      return "TokenError(" + debug_payload_ + ")";
    case Kind::Base64Error:
      return "Base64Error(" + debug_payload_ + ")";
  }
  return {};
}

// Puts no condition on the key's length; encode and from_jwt_at_for_test refuse an empty key when
// it is used.
Result<Hs256Key, Error> decode_token_hs256_secret_base64(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes) return fail(Error::base64_error(bytes.error()));
  return Hs256Key(std::move(bytes).value());
}

// ---------------------------------------------------------------------------------------------
// Permissions

bool CachePermission::can_discover() const {
  return pull || push || delete_ || create_cache || configure_cache || configure_cache_retention ||
         destroy_cache;
}

// Like the checks below, passes its own flag together with the whole permission, since a refusal
// depends on the other flags too.
Result<void, Error> CachePermission::require_pull() const {
  return permission_check(*this, pull, "Client has no pull permission");
}
Result<void, Error> CachePermission::require_push() const {
  return permission_check(*this, push, "Client has no push permission");
}
Result<void, Error> CachePermission::require_create_cache() const {
  return permission_check(*this, create_cache, "Client has no create cache permission");
}
Result<void, Error> CachePermission::require_configure_cache() const {
  return permission_check(*this, configure_cache, "Client has no reconfigure cache permission");
}
Result<void, Error> CachePermission::require_configure_cache_retention() const {
  return permission_check(*this, configure_cache_retention,
                          "Client has no configure cache retention permission");
}
Result<void, Error> CachePermission::require_destroy_cache() const {
  return permission_check(*this, destroy_cache, "Client has no destroy cache permission");
}

// ---------------------------------------------------------------------------------------------
// Token

Token::Token(std::string sub, std::chrono::system_clock::time_point exp)
    : Token(std::move(sub), std::chrono::floor<std::chrono::seconds>(exp)) {}

Token::Token(std::string sub, std::chrono::sys_seconds exp) {
  auto seconds = exp.time_since_epoch().count();
  // Clamping comes before the cast because a negative count would wrap to a huge unsigned number:
  // -1 would become 2^64 - 1, an expiry in the far future.
  claims_.exp = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
  claims_.sub = std::move(sub);
}

// Builds the signing input "header.claims" first, since the signature covers exactly those encoded
// bytes and the dot between them. The second dot and the encoded signature are appended after the
// MAC is computed. The 32-byte MAC always adds 43 characters.
Result<std::string, Error> Token::encode(const Hs256Key& key) const {
  if (key.is_empty()) return fail(Error::token_error("the HS256 key is empty"));
  std::string signing_input = jwt::base64url_encode(kHeader);
  signing_input += '.';
  signing_input += jwt::base64url_encode(json::to_string(claims_));
  jwt::Mac mac = jwt::hmac_sha256(key.bytes(), signing_input);
  std::string token = std::move(signing_input);
  token += '.';
  token += jwt::base64url_encode(mac);
  return token;
}

// Reads the clock once, so the three time checks compare against the same instant. The fraction of
// a second is kept in the double.
Result<Token, Error> Token::from_jwt(std::string_view text, const Hs256Key& key) {
  auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
  return from_jwt_at_for_test(text, key, now.count());
}

// The order of the checks matters: size and key come first, then the header, then the signature,
// and the claims are decoded only once the signature matches. Claims from a text with a wrong
// signature therefore never reach the JSON reader. `now_seconds` is used for the time claims
// alone.
Result<Token, Error> Token::from_jwt_at_for_test(std::string_view text, const Hs256Key& key,
                                                 double now_seconds) {
  if (text.size() > kMaxTokenLength) return fail(Error::token_error("the token is too long"));
  if (key.is_empty()) return fail(Error::token_error("the HS256 key is empty"));

  std::array<std::string_view, 3> segments;
  std::size_t count = 0;
  std::size_t start = 0;
  // Counts every segment but stores only the first three, so extra dots cannot write past the
  // array. "a.b" counts 2 and "a.b.c.d" counts 4, and both are refused. Empty segments count too:
  // ".." passes this step with three empty ones and is left to the later checks.
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view segment =
        text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (count < segments.size()) segments[count] = segment;
    ++count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 3) return fail(Error::token_error("the token does not have three segments"));

  if (segments[0].size() > kMaxHeaderLength) {
    return fail(Error::token_error("the token header is too long"));
  }
  auto header_bytes = jwt::base64url_decode(segments[0]);
  if (!header_bytes) return fail(Error::token_error("the token header is not valid base64url"));
  KELVOR_ASSIGN_OR_RETURN(internal::JwtHeader header,
                          read_segment<internal::JwtHeader>(*header_bytes, "header"));
  if (header.typ && !typ_is_acceptable(*header.typ)) {
    return fail(Error::token_error("the token type is not JWT"));
  }
  // The comparison is exact, case included, and the header's value never selects an algorithm: the
  // MAC below is HMAC-SHA-256 in every case.
  if (header.alg != "HS256") return fail(Error::token_error("the algorithm is not allowed"));

  auto signature = jwt::base64url_decode(segments[2]);
  if (!signature) return fail(Error::token_error("the signature is not valid base64url"));
  // Taken from the received text, not encoded again, because the signature covers the sender's
  // exact bytes. For "aaa.bb.c" the length is 3 + 1 + 2 = 6, which gives "aaa.bb".
  const std::string_view signed_part = text.substr(0, segments[0].size() + 1 + segments[1].size());
  if (!jwt::mac_equal(*signature, jwt::hmac_sha256(key.bytes(), signed_part))) {
    return fail(Error::token_error("the signature is invalid"));
  }

  auto claims_bytes = jwt::base64url_decode(segments[1]);
  if (!claims_bytes) return fail(Error::token_error("the claims are not valid base64url"));
  KELVOR_ASSIGN_OR_RETURN(Claims claims, read_segment<Claims>(*claims_bytes, "claims"));

  // Times beyond 2^53 lose precision as doubles; they are then far outside any tolerance.
  if (claims.iat && static_cast<double>(*claims.iat) > now_seconds + kLeewaySeconds) {
    return fail(Error::token_error("the token was issued in the future"));
  }
  // An absent claim skips its check. The limit itself still passes: at time 10000 an nbf of 10900
  // is accepted and 10901 refused.
  if (claims.nbf && static_cast<double>(*claims.nbf) > now_seconds + kLeewaySeconds) {
    return fail(Error::token_error("the token is not yet valid"));
  }
  // The tolerance works the other way here: at time 10000 an exp of 9100 is accepted and 9099
  // refused.
  if (claims.exp && static_cast<double>(*claims.exp) < now_seconds - kLeewaySeconds) {
    return fail(Error::token_error("the token has expired"));
  }
  return Token(std::move(claims));
}

// Compares pattern texts, not what the patterns match, so two overlapping patterns stay separate
// entries. The returned reference points into the vector, and a later call that inserts may move
// the entries and leave it dangling; use it before asking for another pattern.
CachePermission& Token::get_or_insert_permission_mut(CacheNamePattern pattern) {
  auto& caches = claims_.kelvor_ns.caches;
  for (auto& [existing, permission] : caches) {
    if (existing.pattern() == pattern.pattern()) return permission;
  }
  // Appending keeps the earlier entries ahead of the new one, and their order decides the matching
  // pass of get_permission_for_cache.
  caches.emplace_back(std::move(pattern), CachePermission{});
  return caches.back().second;
}

// Takes two passes so that an exact entry wins wherever it stands. If a broad pattern that matches
// "dev" is listed before an entry "dev", the cache "dev" still gets its own entry. That holds even
// when the entry has no flag set: the search stops there and does not fall back to the broad
// pattern.
CachePermission Token::get_permission_for_cache(const CacheName& cache) const {
  const auto& caches = claims_.kelvor_ns.caches;
  for (const auto& [pattern, permission] : caches) {
    if (pattern.pattern() == cache.as_str()) return permission;
  }
  for (const auto& [pattern, permission] : caches) {
    if (pattern.matches(cache)) return permission;
  }
  return CachePermission{};
}

// Renders the absent claims too, as None, and the grants in their stored order. The flags are
// spelled out by hand, so a new one must be added to the format string and to its arguments in the
// same position.
std::string Token::debug_string() const {
  const Claims& c = claims_;
  auto number = [](std::uint64_t v) { return std::to_string(v); };
  auto text = [](const std::string& v) { return quote(v); };
  auto audience = [](const Audience& a) {
    if (const auto* one = std::get_if<std::string>(&a)) return "Single(" + quote(*one) + ")";
    return "Multiple(" + debug_strings(std::get<std::vector<std::string>>(a)) + ")";
  };
  std::string caches;
  for (const auto& [pattern, p] : c.kelvor_ns.caches) {
    if (!caches.empty()) caches += ", ";
    caches += fmt::format(
        "{}: CachePermission {{ pull: {}, push: {}, delete: {}, create_cache: {}, "
        "configure_cache: {}, configure_cache_retention: {}, destroy_cache: {} }}",
        pattern.debug_string(), p.pull, p.push, p.delete_, p.create_cache, p.configure_cache,
        p.configure_cache_retention, p.destroy_cache);
  }
  // Doubled braces print as single ones, so the grants stand inside one pair of braces. They are
  // passed as an argument, which keeps braces inside them from being read as format fields.
  return fmt::format(
      "Token(Claims {{ iat: {}, exp: {}, nbf: {}, iss: {}, sub: {}, aud: {}, jti: {}, "
      "nonce: {}, kelvor_ns: KelvorAccess {{ caches: {{{}}} }} }})",
      debug_optional(c.iat, number), debug_optional(c.exp, number), debug_optional(c.nbf, number),
      debug_optional(c.iss, text), debug_optional(c.sub, text), debug_optional(c.aud, audience),
      debug_optional(c.jti, text), debug_optional(c.nonce, text), caches);
}

}  // namespace kelvor::token

// -------------------------------------------------------------------------------------------------
// JSON forms

namespace kelvor::json {

namespace {

using token::CachePermission;
using token::Claims;
using token::KelvorAccess;

// A permission flag: the integer 0 or 1.
struct FlagCodec {
  // Looks at the kind before consuming the token, because the two errors differ: a wrong number is
  // reported for the token just read, a wrong type for the one still ahead. Thus 2 is an invalid
  // value, while true, "1" and 1.0 are invalid types.
  static Result<bool, Error> read(Reader& r) {
    auto kind = r.peek();
    if (kind == TokenKind::Int || kind == TokenKind::Uint) {
      const Token& t = r.next();
      if (kind == TokenKind::Int && t.int_value == 0) return false;
      if (kind == TokenKind::Int && t.int_value == 1) return true;
      return fail(r.invalid_value_last("0 or 1"));
    }
    return fail(r.invalid_type("0 or 1"));
  }
  // Ignores its argument. This is right only because the field table pairs each flag with
  // is_false, which leaves false flags out of the output; without that, they would be written as
  // 1.
  static void write(Writer& w, bool) { w.int64(1); }
};

// A time claim: a JSON number of seconds since the epoch, a fraction truncated toward zero.
// Values outside the unsigned 64-bit range (negative ones included) are refused before any
// conversion.
struct TimeCodec {
  // Null reads as an absent claim. Signed tokens need the check against negative values, since the
  // cast would wrap them; unsigned ones already have the result's type and range.
  static Result<std::optional<std::uint64_t>, Error> read(Reader& r) {
    if (r.consume_null()) return std::optional<std::uint64_t>{};
    auto kind = r.peek();
    if (kind == TokenKind::Int) {
      const Token& t = r.next();
      if (t.int_value < 0) return fail(r.invalid_value_last("a time in seconds since the epoch"));
      return std::optional<std::uint64_t>(static_cast<std::uint64_t>(t.int_value));
    }
    if (kind == TokenKind::Uint) return std::optional<std::uint64_t>(r.next().uint_value);
    if (kind == TokenKind::Double) {
      // The range is tested before truncation, so -0.5 is refused and does not become 0, while
      // 1700000000.9 gives 1700000000. Writing the tests in negated form also refuses NaN, for
      // which each comparison is false.
      const double d = r.next().double_value;
      // 2^64 is exactly representable; every double below it truncates into range.
      if (!(d >= 0.0) || !(d < 18446744073709551616.0)) {
        return fail(r.invalid_value_last("a time in seconds since the epoch"));
      }
      return std::optional<std::uint64_t>(static_cast<std::uint64_t>(std::trunc(d)));
    }
    return fail(r.invalid_type("a time in seconds since the epoch"));
  }
  // Writes nothing for an absent time, so the key must be left out as well; is_absent in
  // kClaimFields sees to that.
  static void write(Writer& w, const std::optional<std::uint64_t>& v) {
    if (v) w.uint64(*v);
  }
};

// Keeps the form in which the audience was given: "a" stays a single string and ["a"] stays a
// list, so writing the claims again gives the same shape. Null reads as an absent claim.
struct AudienceCodec {
  static Result<std::optional<token::Audience>, Error> read(Reader& r) {
    if (r.consume_null()) return std::optional<token::Audience>{};
    if (r.peek() == TokenKind::String) {
      return std::optional<token::Audience>(token::Audience(r.next().text));
    }
    if (r.peek() == TokenKind::ArrayBegin) {
      KELVOR_ASSIGN_OR_RETURN(auto list, Codec<std::vector<std::string>>::read(r));
      return std::optional<token::Audience>(token::Audience(std::move(list)));
    }
    return fail(r.invalid_type("a string or a sequence of strings"));
  }
  static void write(Writer& w, const std::optional<token::Audience>& v) {
    if (!v) return;
    if (const auto* one = std::get_if<std::string>(&*v)) {
      w.string(*one);
    } else {
      Codec<std::vector<std::string>>::write(w, std::get<std::vector<std::string>>(*v));
    }
  }
};

using CacheMap = std::vector<std::pair<CacheNamePattern, CachePermission>>;

// The "caches" object: pattern texts to permissions. A pattern given twice keeps its first
// place and takes the later value.
struct CacheMapCodec {
  static Result<CacheMap, Error> read(Reader& r) {
    KELVOR_TRY(r.begin_object("a map"));
    CacheMap out;
    while (true) {
      KELVOR_ASSIGN_OR_RETURN(std::optional<std::string> key, r.next_key());
      if (!key) break;
      // The key goes onto the reader's path before the pattern is checked, so that errors from
      // both the pattern and its permission arise with the key in place. It is removed again only
      // after the permission has been read.
      r.push_key(*key);
      auto pattern = CacheNamePattern::create(*key);
      if (!pattern) return fail(r.error(pattern.error().to_string()));
      KELVOR_ASSIGN_OR_RETURN(CachePermission permission, Codec<CachePermission>::read(r));
      r.pop_path();
      bool replaced = false;
      for (auto& [existing, value] : out) {
        if (existing.pattern() == pattern->pattern()) {
          // Replaces the whole permission and merges nothing: a pattern given first with {"r":1}
          // and later with {"w":1} ends up with push only.
          value = permission;
          replaced = true;
          break;
        }
      }
      if (!replaced) out.emplace_back(std::move(pattern).value(), permission);
    }
    return out;
  }
  // Writes the entries in their stored order, which the reader keeps, so first-match lookups give
  // the same answer after encoding and verification.
  static void write(Writer& w, const CacheMap& map) {
    w.begin_object();
    for (const auto& [pattern, permission] : map) {
      w.key(pattern.pattern());
      Codec<CachePermission>::write(w, permission);
    }
    w.end_object();
  }
};

template <class T>
bool is_absent(const std::optional<T>& v) {
  return !v.has_value();
}

// Ties the short JSON names to the flags. A missing member leaves its flag at the default, false,
// and is_false drops false flags when writing, so a permission with only pull set becomes {"r":1}.
// Renaming a member here would change the meaning of tokens already issued.
constexpr auto kPermissionFields = std::make_tuple(
    field_with<FlagCodec>("r", &CachePermission::pull, kDefaultWhenMissing, &token::is_false),
    field_with<FlagCodec>("w", &CachePermission::push, kDefaultWhenMissing, &token::is_false),
    field_with<FlagCodec>("d", &CachePermission::delete_, kDefaultWhenMissing, &token::is_false),
    field_with<FlagCodec>("cc", &CachePermission::create_cache, kDefaultWhenMissing,
                          &token::is_false),
    field_with<FlagCodec>("cr", &CachePermission::configure_cache, kDefaultWhenMissing,
                          &token::is_false),
    field_with<FlagCodec>("cq", &CachePermission::configure_cache_retention, kDefaultWhenMissing,
                          &token::is_false),
    field_with<FlagCodec>("cd", &CachePermission::destroy_cache, kDefaultWhenMissing,
                          &token::is_false));

constexpr auto kAccessFields =
    std::make_tuple(field_with<CacheMapCodec>("caches", &KelvorAccess::caches));

// The times and the audience have their own codecs, which accept null and several number or string
// forms; the other members go through the codecs of their types. The last entry nests the access
// grants under the namespaced claim.
constexpr auto kClaimFields = std::make_tuple(
    field_with<TimeCodec>("iat", &Claims::iat, kFieldNone, &is_absent<std::uint64_t>),
    field_with<TimeCodec>("exp", &Claims::exp, kFieldNone, &is_absent<std::uint64_t>),
    field_with<TimeCodec>("nbf", &Claims::nbf, kFieldNone, &is_absent<std::uint64_t>),
    field("iss", &Claims::iss), field("sub", &Claims::sub),
    field_with<AudienceCodec>("aud", &Claims::aud, kFieldNone, &is_absent<token::Audience>),
    field("jti", &Claims::jti), field("nonce", &Claims::nonce),
    field(token::kNamespaceClaim, &Claims::kelvor_ns));

}  // namespace

Result<CachePermission, Error> Codec<CachePermission>::read(Reader& r) {
  return read_record<CachePermission>(r, "CachePermission", kPermissionFields);
}

void Codec<CachePermission>::write(Writer& w, const CachePermission& v) {
  write_record(w, v, kPermissionFields);
}

Result<KelvorAccess, Error> Codec<KelvorAccess>::read(Reader& r) {
  return read_record<KelvorAccess>(r, "KelvorAccess", kAccessFields);
}

void Codec<KelvorAccess>::write(Writer& w, const KelvorAccess& v) {
  write_record(w, v, kAccessFields);
}

// Also run by from_jwt_at_for_test on the decoded middle segment, after the signature check. It
// reads structure and types only; comparing the times with the clock is left to that caller.
Result<Claims, Error> Codec<Claims>::read(Reader& r) {
  return read_record<Claims>(r, "Claims", kClaimFields, RecordOptions{.allow_array = false});
}

// Its output is what Token::encode signs, so a change to kClaimFields changes the signed bytes of
// new tokens.
void Codec<Claims>::write(Writer& w, const Claims& v) { write_record(w, v, kClaimFields); }

}  // namespace kelvor::json
