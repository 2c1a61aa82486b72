// Hot paths of the shared library beside the raw library call they wrap:
// SHA-256 of upload data (ours vs. raw OpenSSL EVP) and narinfo signing (ours vs. raw
// libsodium). The pairs run in one process on the same data, so their ratio is meaningful.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kelvor/core/hash.h"
#include "kelvor/core/signing.h"

namespace {

// Times hashing and signing through the library's classes and through direct OpenSSL and libsodium
// calls. The hashing pair walks one shared buffer, filled on first use, in blocks whose size is
// the benchmark argument; the signing pair signs one constant string with keys made before the
// loops. Each pair must keep the same input and the same work per iteration, or its ratio loses
// its meaning.
const std::vector<std::uint8_t>& data_of(std::size_t size) {
  static std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> bytes(64 << 20);
    // The fixed seed gives the same bytes in every run.
    std::uint32_t state = 12345;
    for (auto& byte : bytes) {
      state = state * 1664525u + 1013904223u;
      // Takes the top byte because the low bits of such a generator are weak: with an odd
      // multiplier and an odd increment, the lowest bit just alternates between 0 and 1.
      byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
  }();
  (void)size;
  return data;
}

void BM_Sha256_Kelvor(benchmark::State& state) {
  const auto& data = data_of(0);
  std::size_t block = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    kelvor::Sha256 hasher;
    for (std::size_t offset = 0; offset < data.size(); offset += block) {
      // The minimum keeps the last block inside the buffer. Both registered sizes divide 64 MiB
      // evenly, giving 1024 updates of 64 KiB or 64 updates of 1 MiB, so it only matters for other
      // sizes.
      hasher.update(std::span(data.data() + offset, std::min(block, data.size() - offset)));
    }
    benchmark::DoNotOptimize(hasher.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Sha256_Kelvor)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_Sha256_RawOpenSsl(benchmark::State& state) {
  const auto& data = data_of(0);
  std::size_t block = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    // Allocated and freed within the iteration, to match the new hasher that the other benchmark
    // builds for each pass.
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    for (std::size_t offset = 0; offset < data.size(); offset += block) {
      EVP_DigestUpdate(context, data.data() + offset, std::min(block, data.size() - offset));
    }
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Sha256_RawOpenSsl)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// A narinfo fingerprint of typical length.
const std::string kFingerprint =
    "1;/nix/store/00000000000000000000000000000000-hello-2.12;"
    "sha256:1b8m03r63zqhnjf7l5wnldhh7c134ap5vpj0850ymkq1iyzicy5s;226488;"
    "/nix/store/11111111111111111111111111111111-glibc-2.37";

void BM_Sign_Kelvor(benchmark::State& state) {
  auto keypair = kelvor::NixKeypair::generate("cache-1").value();
  for (auto _ : state) benchmark::DoNotOptimize(keypair.sign(kFingerprint));
}
BENCHMARK(BM_Sign_Kelvor);

void BM_Sign_RawSodium(benchmark::State& state) {
  // sodium_init returns 0 the first time and 1 when the library is already initialised, so only a
  // negative result is a failure.
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(public_key, secret_key);
  unsigned char signature[crypto_sign_BYTES];
  for (auto _ : state) {
    crypto_sign_detached(signature, nullptr,
                         reinterpret_cast<const unsigned char*>(kFingerprint.data()),
                         kFingerprint.size(), secret_key);
    benchmark::DoNotOptimize(signature);
  }
}
BENCHMARK(BM_Sign_RawSodium);

}  // namespace

BENCHMARK_MAIN();
