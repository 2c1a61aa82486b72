/*
 * Checks the compression pipeline from outside: what the output reader delivers is decoded again
 * by the codec libraries and compared with the input, and the reported digests are compared with
 * hashes computed separately. The compress coroutine drives a CompressionStream to its end and
 * records output, digests and error in a Compressed, which the tests inspect after run has blocked
 * on it. In-memory chunks exercise the one-piece path, while MemoryReader and FailingReader go
 * through the batch path. Test data is generated from a fixed seed, so failures repeat.
 */
#include "compression/compression.h"

#include <brotli/decode.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <zstd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "http/message.h"
#include "kelvor/core/block_on.h"

namespace kelvor::server::compression {
namespace {

template <class T>
T run(asio::awaitable<T> task) {
  return kelvor::block_on(std::move(task));
}

// Uses the raw output of mt19937 with a fixed seed and no distribution, so the bytes are the same
// on every platform. The last word is cut off at size, and a shorter sample is a prefix of a
// longer one.
std::vector<std::uint8_t> sample(std::size_t size) {
  // Compressible but not trivial: words from a small vocabulary.
  static const char* kWords[] = {"nix ", "store ", "path ", "kelvor ", "chunk ", "zstd\n"};
  std::mt19937 generator(42);
  std::vector<std::uint8_t> out;
  out.reserve(size);
  while (out.size() < size) {
    const char* word = kWords[generator() % 6];
    for (const char* c = word; *c != '\0' && out.size() < size; ++c) out.push_back(*c);
  }
  return out;
}

std::vector<std::uint8_t> decode_zstd(const std::vector<std::uint8_t>& in) {
  ZSTD_DStream* stream = ZSTD_createDStream();
  std::vector<std::uint8_t> out;
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  std::vector<std::uint8_t> block(ZSTD_DStreamOutSize());
  // Starts nonzero so that empty input, for which the loop does not run, fails the completeness
  // check below. ZSTD_decompressStream returns 0 only when a frame has been fully decoded and
  // flushed.
  std::size_t last = 1;
  while (input.pos < input.size) {
    ZSTD_outBuffer output{block.data(), block.size(), 0};
    last = ZSTD_decompressStream(stream, &output, &input);
    EXPECT_FALSE(ZSTD_isError(last));
    // An EXPECT does not leave the function, so the loop has to stop by itself after an error.
    if (ZSTD_isError(last)) break;
    out.insert(out.end(), block.data(), block.data() + output.pos);
  }
  EXPECT_EQ(last, 0u) << "the zstd frame is complete";
  ZSTD_freeDStream(stream);
  return out;
}

std::vector<std::uint8_t> decode_xz(const std::vector<std::uint8_t>& in) {
  lzma_stream stream = LZMA_STREAM_INIT;
  // UINT64_MAX lifts the decoder's memory limit. With LZMA_TELL_NO_CHECK, a stream without an
  // integrity check makes lzma_code return something other than LZMA_STREAM_END, so the
  // expectation below also covers the check being there.
  EXPECT_EQ(lzma_stream_decoder(&stream, UINT64_MAX, LZMA_TELL_NO_CHECK), LZMA_OK);
  // Far larger than any sample here, so a single lzma_code call can decode the whole stream; a
  // bigger payload would need a loop.
  std::vector<std::uint8_t> out(64 * 1024 * 1024);
  stream.next_in = in.data();
  stream.avail_in = in.size();
  stream.next_out = out.data();
  stream.avail_out = out.size();
  EXPECT_EQ(lzma_code(&stream, LZMA_FINISH), LZMA_STREAM_END);
  out.resize(out.size() - stream.avail_out);
  lzma_end(&stream);
  return out;
}

// The integrity check of an xz stream, from its stream header flags.
int xz_check(const std::vector<std::uint8_t>& in) { return in.size() > 7 ? in[7] & 0x0f : -1; }

std::vector<std::uint8_t> decode_brotli(const std::vector<std::uint8_t>& in) {
  std::vector<std::uint8_t> out(64 * 1024 * 1024);
  // In and out: the capacity on entry, the decoded length afterwards, to which the buffer is then
  // cut.
  std::size_t size = out.size();
  EXPECT_EQ(BrotliDecoderDecompress(in.size(), in.data(), &size, out.data()),
            BROTLI_DECODER_RESULT_SUCCESS);
  out.resize(size);
  return out;
}

std::vector<std::uint8_t> decode(CompressionType type, const std::vector<std::uint8_t>& in) {
  switch (type) {
    case CompressionType::None:
      return in;
    case CompressionType::Zstd:
      return decode_zstd(in);
    case CompressionType::Xz:
      return decode_xz(in);
    case CompressionType::Brotli:
      return decode_brotli(in);
  }
  return {};
}

// The before_end fields are taken right after the first read. An in-memory chunk is encoded in one
// job, so its data digest may already be there at that point, while the file digest must wait for
// the read that reports the end.
struct Compressed {
  std::vector<std::uint8_t> output;
  std::optional<HashAndSize> data_before_end;
  std::optional<HashAndSize> file_before_end;
  std::optional<HashAndSize> data;
  std::optional<HashAndSize> file;
  std::optional<std::string> error;
};

// Reads the output reader to its end in reads of `step` bytes.
asio::awaitable<Compressed> compress(AsyncReadPtr input, CompressorFn compressor,
                                     std::size_t step = 100000,
                                     std::optional<HashAndSize> known_input = std::nullopt) {
  CompressionStream stream =
      known_input ? CompressionStream::create_with_input_digest(std::move(input),
                                                                std::move(compressor), *known_input)
                  : CompressionStream::create(std::move(input), std::move(compressor));
  Compressed out;
  std::vector<std::uint8_t> buffer(step);
  bool first = true;
  for (;;) {
    // The first result is sampled before it is examined, so the early digests are recorded even
    // when that read fails or is already the end.
    auto count = co_await stream.stream().read_some(buffer);
    if (first) {
      out.data_before_end = stream.data_hash_and_size();
      out.file_before_end = stream.file_hash_and_size();
      first = false;
    }
    if (!count) {
      out.error = count.error().to_string();
      break;
    }
    // This zero-length read is the one that publishes the file digest; stopping at the last data
    // byte would leave file empty.
    if (*count == 0) break;
    out.output.insert(out.output.end(), buffer.data(), buffer.data() + *count);
  }
  // Read on the error path as well, so a test can assert that a failed stream reports no digests.
  out.data = stream.data_hash_and_size();
  out.file = stream.file_hash_and_size();
  co_return out;
}

// Goes through ChunkData as an upload does, so the pipeline receives its in-memory reader and
// encodes the data in one piece.
Compressed compress_bytes(const std::vector<std::uint8_t>& data, CompressionType type,
                          CompressionLevel level, std::size_t step = 100000) {
  ChunkData chunk = ChunkData::from_bytes(Bytes::copy_from(std::span(data)));
  return run(compress(std::move(chunk).into_async_read(), get_compressor_fn(type, level), step));
}

Hash sha256(const std::vector<std::uint8_t>& data) {
  return Hash::sha256_of(std::span<const std::uint8_t>(data));
}

TEST(CompressionTest, RoundTripsThroughTheRealDecoders) {
  // Larger than one batch, so the encoders see several pieces.
  const auto data = sample(CompressionStream::kBatchSize * 2 + 12345);
  for (CompressionType type : {CompressionType::None, CompressionType::Zstd, CompressionType::Xz,
                               CompressionType::Brotli}) {
    SCOPED_TRACE(std::string(compression_type_name(type)));
    CompressionConfig config{type, std::nullopt};
    // Reads of 7000 bytes are smaller than one output buffer, so the reader has to serve a buffer
    // over many calls without losing its place. Uncompressed, the 536633 bytes take 77 reads, the
    // last of 4633 bytes, and one more for the end.
    Compressed result = compress_bytes(data, type, upload_level(config), 7000);
    ASSERT_FALSE(result.error) << *result.error;
    EXPECT_EQ(decode(type, result.output), data);
    ASSERT_TRUE(result.data && result.file);
    EXPECT_EQ(result.data->hash, sha256(data));
    EXPECT_EQ(result.data->size, data.size());
    EXPECT_EQ(result.file->hash, sha256(result.output));
    EXPECT_EQ(result.file->size, result.output.size());
    if (type == CompressionType::None) {
      EXPECT_EQ(result.output, data);
      EXPECT_EQ(result.file->hash, result.data->hash);
    } else {
      // Guards against a codec that merely wraps its input: the round trip alone would pass, but
      // this repetitive text has to shrink to less than half.
      EXPECT_LT(result.output.size(), data.size() / 2);
    }
    if (type == CompressionType::Xz) {
      EXPECT_EQ(xz_check(result.output), LZMA_CHECK_CRC64);
    }
    // Nothing is published before the streams ended.
    EXPECT_FALSE(result.file_before_end);
  }
}

// A digest the caller computed is taken as the data digest without hashing the input again,
// but only for as many bytes as it names; the output is encoded and hashed as always.
TEST(CompressionTest, KnownInputDigestIsTakenForItsSizeOnly) {
  const auto data = sample(CompressionStream::kBatchSize + 777);
  const Hash real = sha256(data);
  // A valid hash of different bytes, so it cannot equal the real one by accident of the sample.
  const Hash other = sha256(sample(10));
  struct Case {
    const char* name;
    HashAndSize known;
    std::optional<HashAndSize> reported;
  };
  const Case cases[] = {
      {"the true digest", {real, data.size()}, HashAndSize{real, data.size()}},
      // Shows the input is not hashed again: a hash of other bytes passes through unchanged.
      {"another hash of the right size", {other, data.size()}, HashAndSize{other, data.size()}},
      {"a size short of the input", {real, data.size() - 1}, std::nullopt},
      {"a size beyond the input", {real, data.size() + 1}, std::nullopt},
  };
  for (CompressionType type : {CompressionType::None, CompressionType::Zstd}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", compression_type_name(type), c.name));
      ChunkData chunk = ChunkData::from_bytes(Bytes::copy_from(std::span(data)));
      Compressed result =
          run(compress(std::move(chunk).into_async_read(),
                       get_compressor_fn(type, CompressionLevel::Precise(3)), 100000, c.known));
      ASSERT_FALSE(result.error) << *result.error;
      EXPECT_EQ(decode(type, result.output), data);
      // Required in the size mismatch cases too: a wrong known size withholds the data digest but
      // neither fails the stream nor affects the file digest.
      ASSERT_TRUE(result.file);
      EXPECT_EQ(result.file->hash, sha256(result.output));
      EXPECT_EQ(result.file->size, result.output.size());
      // Compares presence first, since the values below are checked only when both sides have one.
      EXPECT_EQ(result.data.has_value(), c.reported.has_value());
      if (result.data && c.reported) {
        EXPECT_EQ(result.data->hash, c.reported->hash);
        EXPECT_EQ(result.data->size, c.reported->size);
      }
    }
  }
}

// The encoder still gets one call, with an empty span and finish set. The three codecs then write
// a complete empty stream, so their files have a size above 0, while none writes nothing and both
// digests are the hash of no bytes.
TEST(CompressionTest, EmptyPayload) {
  const std::vector<std::uint8_t> empty;
  for (CompressionType type : {CompressionType::None, CompressionType::Zstd, CompressionType::Xz,
                               CompressionType::Brotli}) {
    SCOPED_TRACE(std::string(compression_type_name(type)));
    Compressed result = compress_bytes(empty, type, CompressionLevel::Precise(3));
    ASSERT_TRUE(result.data && result.file);
    EXPECT_EQ(result.data->hash, sha256(empty));
    EXPECT_EQ(result.data->size, 0u);
    if (type == CompressionType::None) {
      EXPECT_EQ(result.file->size, 0u);
      EXPECT_EQ(result.file->hash, result.data->hash);
    } else {
      EXPECT_GT(result.file->size, 0u);
      EXPECT_EQ(decode(type, result.output), empty);
    }
  }
}

TEST(CompressionTest, LevelRulesAndClamping) {
  EXPECT_EQ(upload_level({CompressionType::Zstd, std::nullopt}), CompressionLevel::Precise(8));
  EXPECT_EQ(upload_level({CompressionType::Brotli, std::nullopt}), CompressionLevel::Precise(5));
  EXPECT_EQ(upload_level({CompressionType::Xz, std::nullopt}), CompressionLevel::Precise(2));
  EXPECT_EQ(upload_level({CompressionType::None, std::nullopt}), CompressionLevel::Default());
  // A configured level comes back as given, even for none and even when out of range, because
  // upload_level leaves clamping to effective_level.
  EXPECT_EQ(upload_level({CompressionType::None, 19}), CompressionLevel::Precise(19));
  EXPECT_EQ(upload_level({CompressionType::Xz, -4}), CompressionLevel::Precise(-4));

  // Each codec is tried beyond its bounds and with its default. The zstd level -5 shows that
  // negative levels inside the range are kept rather than raised to 0.
  struct Case {
    CompressionType type;
    CompressionLevel level;
    std::int32_t effective;
  } cases[] = {
      {CompressionType::Zstd, CompressionLevel::Precise(30), 22},
      {CompressionType::Zstd, CompressionLevel::Precise(-200000), ZSTD_minCLevel()},
      {CompressionType::Zstd, CompressionLevel::Precise(-5), -5},
      {CompressionType::Zstd, CompressionLevel::Default(), 3},
      {CompressionType::Brotli, CompressionLevel::Precise(-1), 0},
      {CompressionType::Brotli, CompressionLevel::Precise(12), 11},
      {CompressionType::Brotli, CompressionLevel::Default(), 11},
      {CompressionType::Xz, CompressionLevel::Precise(10), 9},
      {CompressionType::Xz, CompressionLevel::Precise(-3), 0},
      {CompressionType::Xz, CompressionLevel::Default(), 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effective_level(c.type, c.level), c.effective);
  }
  // Pins the lower bound of the linked zstd library, which shows that -200000 above really lies
  // outside the range and is saturated.
  EXPECT_EQ(ZSTD_minCLevel(), -131072);

  // Out-of-range levels still encode (saturated), and decode back.
  const auto data = sample(50000);
  // The same cases run through the encoders, since effective_level being right does not prove that
  // the codecs accept the values.
  for (const auto& c : cases) {
    Compressed result = compress_bytes(data, c.type, c.level);
    ASSERT_FALSE(result.error) << *result.error;
    EXPECT_EQ(decode(c.type, result.output), data);
  }
  // "none" ignores the level.
  EXPECT_EQ(compress_bytes(data, CompressionType::None, CompressionLevel::Precise(19)).output,
            data);
}

TEST(CompressionTest, StoredCompressionNames) {
  EXPECT_EQ(stored_compression(CompressionType::None), Compression::None);
  EXPECT_EQ(stored_compression(CompressionType::Brotli), Compression::Brotli);
  EXPECT_EQ(stored_compression(CompressionType::Zstd), Compression::Zstd);
  EXPECT_EQ(stored_compression(CompressionType::Xz), Compression::Xz);
  // The stored name differs from the type's own name only for Brotli, so that is the one worth
  // spelling out.
  EXPECT_EQ(narinfo::compression_name(stored_compression(CompressionType::Brotli)), "br");
}

// Yields its data, then fails.
class FailingReader final : public AsyncRead {
 public:
  explicit FailingReader(std::string data) : data_(std::move(data)) {}
  // Delivers at most one buffer of data and fails on each later call, so the data must fit into
  // the first read. It must not be empty either, because a first count of 0 would be taken for a
  // regular end.
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    if (done_) co_return fail(IoError::other("body stream failed"));
    std::size_t count = std::min(buffer.size(), data_.size());
    std::memcpy(buffer.data(), data_.data(), count);
    done_ = true;
    co_return count;
  }

 private:
  std::string data_;
  bool done_ = false;
};

TEST(CompressionTest, StreamPayloadsAndInputErrors) {
  // Deliberately not the hash of the payload, so the test can tell the declared value from the
  // measured one.
  const Hash declared = Hash::sha256_of(std::string_view("something else"));
  ChunkData stream =
      ChunkData::from_stream(std::make_unique<http::MemoryReader>("actual"), declared, 6);
  EXPECT_TRUE(stream.is_stream());
  // These values come from the declaration alone; asking for them must not read the stream, which
  // is still needed whole below.
  EXPECT_EQ(stream.hash(), declared);
  EXPECT_EQ(stream.size(), 6u);
  // MemoryReader is not the in-memory chunk reader, so this input passes through the batch loop,
  // which ends after 6 bytes when the reader reports its end.
  Compressed read =
      run(compress(std::move(stream).into_async_read(),
                   get_compressor_fn(CompressionType::Zstd, CompressionLevel::Precise(8))));
  ASSERT_TRUE(read.data);
  // Only the digests show what was actually read.
  EXPECT_EQ(read.data->hash, Hash::sha256_of(std::string_view("actual")));

  ChunkData bytes = ChunkData::from_bytes(Bytes::copy_from(std::string_view("abc")));
  EXPECT_EQ(bytes.hash(), Hash::sha256_of(std::string_view("abc")));
  EXPECT_EQ(bytes.size(), 3u);

  // The 7 bytes do not fill a batch, so the pipeline asks for more and meets the error before any
  // job has started. The error text must come through unchanged, and neither digest may appear.
  Compressed failed =
      run(compress(std::make_unique<FailingReader>("partial"),
                   get_compressor_fn(CompressionType::Xz, CompressionLevel::Precise(2))));
  EXPECT_EQ(failed.error, "body stream failed");
  EXPECT_FALSE(failed.data);
  EXPECT_FALSE(failed.file);
}

// 300000 bytes are less than one 1 MiB block, so this covers a single short block that also ends
// the input.
TEST(CompressionTest, HashToEndReadsEverything) {
  const auto data = sample(300000);
  std::string text(data.begin(), data.end());
  auto reader = std::make_unique<http::MemoryReader>(text);
  IoResult<HashAndSize> hashed = run(hash_to_end(*reader));
  ASSERT_TRUE(hashed.has_value());
  EXPECT_EQ(hashed->hash, sha256(data));
  EXPECT_EQ(hashed->size, data.size());
  // Yields one byte and then fails, so the error arrives with a block partly filled; it must be
  // returned instead of a digest of that byte.
  FailingReader failing("x");
  IoResult<HashAndSize> failed = run(hash_to_end(failing));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "body stream failed");
}

}  // namespace
}  // namespace kelvor::server::compression
