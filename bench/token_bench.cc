// Token verification runs on every request: the full check (split, Base64url, HMAC-SHA256,
// constant-time compare, JSON claims) beside the raw HMAC-SHA256 of the same signing input.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <string>

#include "kelvor/core/cache_name.h"
#include "kelvor/token/token.h"

namespace {

// Times the verification of one signed token against a bare HMAC over the same bytes. The fixture
// encodes the token once with its key, and both benchmarks reuse the two, so signing is never
// timed.
struct Fixture {
  kelvor::token::Hs256Key key{std::vector<std::uint8_t>(32, 0x5a)};
  std::string jwt;
  Fixture() {
    // The expiry lies a day ahead so that the token stays valid throughout the run.
    kelvor::token::Token token("ci", std::chrono::system_clock::now() + std::chrono::hours(24));
    auto& permission = token.get_or_insert_permission_mut(
        kelvor::CacheNamePattern::from_str("team-*").value());
    permission.pull = true;
    permission.push = true;
    // Encoding comes last, so that the permissions set through the reference above are part of the
    // signed claims.
    jwt = token.encode(key).value();
  }
};

const Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_VerifyToken_Kelvor(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto token = kelvor::token::Token::from_jwt(f.jwt, f.key);
    if (!token) state.SkipWithError("token did not verify");
    benchmark::DoNotOptimize(token);
  }
}
BENCHMARK(BM_VerifyToken_Kelvor);

void BM_VerifyToken_RawHmac(benchmark::State& state) {
  const Fixture& f = fixture();
  // Cuts at the last dot to drop the signature: "aaa.bbb.ccc" becomes "aaa.bbb", the part a JWT
  // signature covers. Done before the loop, so the copy is not timed.
  std::string signing_input = f.jwt.substr(0, f.jwt.rfind('.'));
  const auto& key = f.key.bytes();
  for (auto _ : state) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac,
         &length);
    benchmark::DoNotOptimize(mac);
  }
}
BENCHMARK(BM_VerifyToken_RawHmac);

}  // namespace

BENCHMARK_MAIN();
