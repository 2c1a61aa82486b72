// The upload byte path beside its references, on the same 32 MiB of data in one process:
// FastCDC cutting; the whole path as an upload runs it (the chunk stream hashing the NAR, then
// for each chunk SHA-256, zstd level 8 and SHA-256 of the output through CompressionStream)
// against raw library calls doing the same work (OpenSSL SHA-256 twice and ZSTD_compress2 per
// chunk); and, when installed, the `zstd -8` and `sha256sum` tools on a file of the same bytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zstd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "chunking/chunking.h"
#include "compression/compression.h"

namespace {

namespace asio = boost::asio;
using kelvor::Bytes;
using kelvor::IoResult;
using kelvor::server::CompressionType;
namespace chunking = kelvor::server::chunking;
namespace compression = kelvor::server::compression;

constexpr std::size_t kDataSize = 32 << 20;
const chunking::ChunkSizes kSizes{16 * 1024, 64 * 1024, 256 * 1024};  // the first-run defaults

// Half random, half text-like, so both the cutter and the compressor do real work.
const std::vector<std::uint8_t>& data() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> out(kDataSize);
    std::uint32_t state = 2024;
    static const char kWords[] = "nix store path derivation output hash chunk narinfo ";
    for (std::size_t i = 0; i < out.size(); ++i) {
      state = state * 1664525u + 1013904223u;
      bool text = (i / 65536) % 2 == 0;
      out[i] = text ? static_cast<std::uint8_t>(kWords[(state >> 24) % (sizeof(kWords) - 1)])
                    : static_cast<std::uint8_t>(state >> 24);
    }
    return out;
  }();
  return bytes;
}

class MemoryReader final : public kelvor::AsyncRead {
 public:
  explicit MemoryReader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    // Request bodies arrive in reads of at most 64 KiB.
    std::size_t count = std::min({buffer.size(), bytes_.size() - offset_, std::size_t{65536}});
    if (count > 0) std::memcpy(buffer.data(), bytes_.data() + offset_, count);
    offset_ += count;
    co_return count;
  }

 private:
  const std::vector<std::uint8_t>& bytes_;
  std::size_t offset_ = 0;
};

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

asio::awaitable<void> finish(asio::awaitable<std::uint64_t> task, std::uint64_t* out,
                             WorkGuard* guard) {
  *out = co_await std::move(task);
  guard->reset();
}

std::uint64_t run(asio::awaitable<std::uint64_t> task) {
  asio::io_context context;
  WorkGuard guard = asio::make_work_guard(context);
  std::uint64_t out = 0;
  asio::co_spawn(context, finish(std::move(task), &out, &guard), asio::detached);
  context.run();
  return out;
}

// One chunk through the compression stream, read to its end; the stored size.
asio::awaitable<std::uint64_t> store_chunk(Bytes chunk) {
  auto hash = kelvor::Hash::sha256_of(chunk.span());
  benchmark::DoNotOptimize(hash);
  compression::CompressionStream stream = compression::CompressionStream::create(
      compression::ChunkData::from_bytes(std::move(chunk)).into_async_read(),
      compression::get_compressor_fn(CompressionType::Zstd,
                                     compression::CompressionLevel::Precise(8)));
  std::vector<std::uint8_t> sink(256 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    IoResult<std::size_t> count = co_await stream.stream().read_some(sink);
    if (!count || *count == 0) break;
    total += *count;
  }
  co_return total;
}

asio::awaitable<std::uint64_t> upload_path_bytes() {
  auto digest = std::make_shared<chunking::InputDigest>();
  kelvor::ByteStreamPtr chunks =
      chunking::chunk_stream(std::make_unique<MemoryReader>(data()), kSizes.min_size,
                             kSizes.avg_size, kSizes.max_size, digest);
  std::uint64_t stored = 0;
  for (;;) {
    auto item = co_await chunks->next();
    if (!item || !item->has_value()) break;
    stored += co_await store_chunk(std::move(**item));
  }
  co_return stored;
}

void sha256_raw(const std::uint8_t* bytes, std::size_t size) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes, size, digest, &length, EVP_sha256(), nullptr);
  benchmark::DoNotOptimize(digest);
}

void BM_FastCdc_Cut(benchmark::State& state) {
  chunking::FastCdc cdc(kSizes);
  for (auto _ : state) {
    auto cuts = cdc.cut_all(data(), true);
    benchmark::DoNotOptimize(cuts);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDataSize));
}
BENCHMARK(BM_FastCdc_Cut)->Unit(benchmark::kMillisecond);

// The upload byte path: NAR SHA-256 -> FastCDC -> chunk SHA-256 -> zstd 8 -> file SHA-256.
void BM_UploadBytePath_Kelvor(benchmark::State& state) {
  std::uint64_t stored = 0;
  for (auto _ : state) stored = run(upload_path_bytes());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDataSize));
  state.counters["ratio"] = static_cast<double>(stored) / static_cast<double>(kDataSize);
}
BENCHMARK(BM_UploadBytePath_Kelvor)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same work as raw library calls, without streams: SHA-256 of the whole, then per chunk
// SHA-256, ZSTD_compress2 at level 8 and SHA-256 of the output.
void BM_UploadBytePath_RawLibraries(benchmark::State& state) {
  chunking::FastCdc cdc(kSizes);
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 8);
  std::vector<std::uint8_t> out(ZSTD_compressBound(kSizes.max_size));
  std::uint64_t stored = 0;
  for (auto _ : state) {
    stored = 0;
    sha256_raw(data().data(), kDataSize);
    for (const chunking::Cut& cut : cdc.cut_all(data(), true)) {
      const std::uint8_t* chunk = data().data() + cut.offset;
      sha256_raw(chunk, cut.length);
      std::size_t size = ZSTD_compress2(context, out.data(), out.size(), chunk, cut.length);
      sha256_raw(out.data(), size);
      stored += size;
    }
  }
  ZSTD_freeCCtx(context);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDataSize));
  state.counters["ratio"] = static_cast<double>(stored) / static_cast<double>(kDataSize);
}
BENCHMARK(BM_UploadBytePath_RawLibraries)->Unit(benchmark::kMillisecond);

std::optional<std::filesystem::path> data_file() {
  static std::optional<std::filesystem::path> path = []() -> std::optional<std::filesystem::path> {
    auto file = std::filesystem::temp_directory_path() / "kelvor-upload-bench.bin";
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data().data()),
              static_cast<std::streamsize>(kDataSize));
    if (!out) return std::nullopt;
    return file;
  }();
  return path;
}

// An installed tool on the same bytes (skipped when the tool is missing).
void run_tool(benchmark::State& state, const std::string& tool, const std::string& arguments) {
  auto file = data_file();
  if (!file || std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) != 0) {
    state.SkipWithError((tool + " is not installed").c_str());
    return;
  }
  const std::string command = tool + " " + arguments + " '" + file->string() + "' >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError((tool + " failed").c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kDataSize));
}

void BM_Tool_Zstd8(benchmark::State& state) { run_tool(state, "zstd", "-8 -q -c"); }
BENCHMARK(BM_Tool_Zstd8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Tool_Sha256sum(benchmark::State& state) { run_tool(state, "sha256sum", ""); }
BENCHMARK(BM_Tool_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
