// Fuzz target: the Authorization header and the JWT behind it, as the authentication layer reads
// them (token::parse_authorization_header, then Token::from_jwt with the server's key).
//
// Input: one selector byte, then:
//   selector 0 mod 3: the whole header value;
//   1 mod 3: a JWT header JSON, a line feed and a claims JSON, which the target encodes and
//     signs with the key, sent as "Bearer <token>" (so the claim reader is reached);
//   2 mod 3: the same token sent as "Basic " Base64(":" token).
//
// Properties: an accepted token signs again into a token that verifies to the same claims, and
// answers a permission for any cache name.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "kelvor/core/cache_name.h"
#include "kelvor/core/codec.h"
#include "kelvor/core/json.h"
#include "kelvor/token/token.h"
#include "kelvor/token/util.h"

namespace token = kelvor::token;

namespace {

// A fixed instant (2024-01-01T00:00:00Z), so that a verdict never depends on the clock.
constexpr double kNow = 1704067200.0;

const token::Hs256Key& key() {
  static const token::Hs256Key instance(
      std::vector<std::uint8_t>{'k', 'e', 'l', 'v', 'o', 'r', '-', 'f', 'u', 'z', 'z'});
  return instance;
}

// Base64url without padding, written independently of the codec under test.
std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                      (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                      std::uint32_t(std::uint8_t(bytes[i + 2]));
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  std::size_t left = bytes.size() - i;
  if (left > 0) {
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (left == 2) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (left == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

std::string signed_token(std::string_view header, std::string_view claims) {
  std::string signing_input = base64url(header) + "." + base64url(claims);
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  auto bytes = key().bytes();
  HMAC(EVP_sha256(), bytes.data(), static_cast<int>(bytes.size()),
       reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(),
       mac.data(), &length);
  return signing_input + "." +
         base64url(std::string_view(reinterpret_cast<const char*>(mac.data()), length));
}

void check_token(const token::Token& verified) {
  std::string claims = kelvor::json::to_string(verified.opaque_claims());
  auto encoded = verified.encode(key());
  KELVOR_FUZZ_CHECK(encoded);
  auto again = token::Token::from_jwt_at_for_test(*encoded, key(), kNow);
  KELVOR_FUZZ_CHECK(again);
  KELVOR_FUZZ_CHECK(kelvor::json::to_string(again->opaque_claims()) == claims);
  (void)verified.debug_string();
  for (std::string name : {"a", "cache", "cache-1_x+y", "z"}) {
    auto cache = kelvor::CacheName::parse(name);
    KELVOR_FUZZ_CHECK(cache);
    token::CachePermission permission = verified.get_permission_for_cache(*cache);
    (void)permission.can_discover();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string header_value;
  switch (data[0] % 3) {
    case 0:
      header_value = std::string(rest);
      break;
    case 1:
    case 2: {
      std::size_t line_end = rest.find('\n');
      if (line_end == std::string_view::npos) return 0;
      std::string jwt = signed_token(rest.substr(0, line_end), rest.substr(line_end + 1));
      header_value =
          data[0] % 3 == 1 ? "Bearer " + jwt : "Basic " + kelvor::base64_encode(":" + jwt);
      break;
    }
  }

  std::optional<std::string> text = token::parse_authorization_header(header_value);
  if (!text) return 0;
  auto verified = token::Token::from_jwt_at_for_test(*text, key(), kNow);
  if (!verified) {
    KELVOR_FUZZ_CHECK(!verified.error().to_string().empty());
    return 0;
  }
  check_token(*verified);
  return 0;
}
