// The CPU work of a narinfo GET beside the database query: build the record from its rows,
// parse the cache's key pair, sign the fingerprint and write the document. The reference is
// the raw Ed25519 signature (libsodium) of a fingerprint of the same length.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <string>

#include "kelvor/core/signing.h"
#include "narinfo/narinfo.h"
#include "nix_manifest/mod.h"

namespace {

namespace entity = kelvor::server::database::entity;

// Times the CPU path from two database rows to a signed narinfo text. One lazily built fixture
// holds the rows, an exported key pair and a fingerprint taken from those same rows, and both
// benchmarks read it without changing it. The first benchmark repeats the whole path in each
// iteration; the second only signs the ready fingerprint with a key made before its loop.
struct Fixture {
  entity::object::Model object{};
  entity::nar::Model nar{};
  std::string keypair;
  std::string fingerprint;

  Fixture() {
    object.store_path_hash = "ia70ss13m22znbl8khrf2hq72qmh5drr";
    object.store_path = "/nix/store/ia70ss13m22znbl8khrf2hq72qmh5drr-hello-2.12.1";
    object.references.value = {"ia70ss13m22znbl8khrf2hq72qmh5drr-hello-2.12.1",
                               "yzjgl0h6a3qvqvzgz5ns5k6bmsqjqqqk-glibc-2.37-8"};
    object.system = "x86_64-linux";
    object.deriver = "xf0bqmvcwrdxz5cxv0vs7ga6kd1y1ifz-hello-2.12.1.drv";
    nar.nar_hash = "sha256:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
    nar.nar_size = 226560;
    nar.compression = "zstd";
    // Kept as exported text, not as a parsed key, so that the timed loop pays for parsing it each
    // time.
    keypair = kelvor::NixKeypair::generate("cache.example.org-1").value().export_keypair();
    // Must come after the rows are filled, because the fingerprint is derived from them.
    fingerprint = kelvor::server::narinfo::to_nar_info(object, nar).value().fingerprint().value();
  }
};

const Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_NarInfo_Kelvor(benchmark::State& state) {
  // The first call builds the fixture, key generation included; calling it before the loop keeps
  // that out of the measured time.
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto info = kelvor::server::narinfo::to_nar_info(f.object, f.nar);
    auto keypair = kelvor::NixKeypair::from_str(f.keypair);
    if (!info || !keypair || !info->sign(*keypair)) state.SkipWithError("narinfo failed");
    auto text = kelvor::server::nix_manifest::to_string(*info);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_NarInfo_Kelvor);

void BM_NarInfo_RawEd25519(benchmark::State& state) {
  const Fixture& f = fixture();
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(public_key, secret_key);
  for (auto _ : state) {
    unsigned char signature[crypto_sign_BYTES];
    // The null argument declines the length output: a detached Ed25519 signature has the fixed
    // size crypto_sign_BYTES.
    crypto_sign_detached(signature, nullptr,
                         reinterpret_cast<const unsigned char*>(f.fingerprint.data()),
                         f.fingerprint.size(), secret_key);
    benchmark::DoNotOptimize(signature);
  }
}
BENCHMARK(BM_NarInfo_RawEd25519);

}  // namespace

BENCHMARK_MAIN();
