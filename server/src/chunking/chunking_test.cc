/*
 * Checks the chunker at two levels: FastCdc directly on vectors in memory, and chunk_stream on a
 * scripted reader that limits the size of its reads and can fail after its data. The stream
 * helpers poll a stream to its end inside a coroutine while the test body blocks on it. The
 * reference is cut_all over the whole input in one call, which the stream must match however reads
 * and blocks fall.
 */
#include "chunking/chunking.h"

#include <gtest/gtest.h>

#include <bit>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kelvor/core/block_on.h"

namespace kelvor::server::chunking {
namespace {

template <class T>
T run(asio::awaitable<T> task) {
  return kelvor::block_on(std::move(task));
}

// The standard fixes the output of mt19937 for a given seed, so the bytes, and with them the cuts,
// are the same in every run.
std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<std::uint8_t> out(size);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(generator());
  return out;
}

// Delivers the data in reads of at most `step` bytes, then fails with `error` if set.
class StepReader final : public AsyncRead {
 public:
  StepReader(std::vector<std::uint8_t> data, std::size_t step,
             std::optional<std::string> error = std::nullopt)
      : data_(std::move(data)), step_(step), error_(std::move(error)) {}
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    // With 10 bytes and a step of 4, large buffers receive 4, 4 and 2 bytes, then 0, which stands
    // for the end of the input.
    std::size_t count = std::min({buffer.size(), step_, data_.size() - offset_});
    // The error takes the place of the end: it comes once the data is used up, so the bytes before
    // it are still delivered.
    if (count == 0 && error_) co_return fail(IoError::other(*error_));
    // An empty vector may have a null data(), which memcpy must not be given even for a length of
    // 0.
    if (count > 0) std::memcpy(buffer.data(), data_.data() + offset_, count);
    offset_ += count;
    co_return count;
  }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t step_;
  std::size_t offset_ = 0;
  std::optional<std::string> error_;
};

struct Collected {
  std::vector<std::vector<std::uint8_t>> chunks;
  std::optional<std::string> error;
};

// An item has two layers: the outer result holds an I/O error, the inner optional is empty at the
// end. Taking the stream by value lets the coroutine frame own it across suspensions.
asio::awaitable<Collected> collect(ByteStreamPtr stream) {
  Collected out;
  for (;;) {
    auto item = co_await stream->next();
    if (!item) {
      out.error = item.error().to_string();
      // Polling after the end yields the end again.
      auto again = co_await stream->next();
      EXPECT_TRUE(again.has_value() && !again->has_value());
      break;
    }
    if (!item->has_value()) break;
    out.chunks.emplace_back((*item)->data(), (*item)->data() + (*item)->size());
  }
  co_return out;
}

Collected chunk(std::vector<std::uint8_t> data, ChunkSizes sizes, std::size_t step,
                std::shared_ptr<InputDigest> digest = nullptr) {
  return run(
      collect(chunk_stream(std::make_unique<StepReader>(std::move(data), step), sizes.min_size,
                           sizes.avg_size, sizes.max_size, std::move(digest))));
}

std::vector<std::size_t> lengths(const Collected& collected) {
  std::vector<std::size_t> out;
  for (const auto& c : collected.chunks) out.push_back(c.size());
  return out;
}

// The average is a power of two, so the mask widths are exact (log2(4096) = 12), and max_size is
// below 1 MiB, so the stream reads blocks of 1 MiB.
const ChunkSizes kSizes{1024, 4096, 16384};

TEST(FastCdcTest, CutsAreDeterministicAndWithinBounds) {
  auto data = random_bytes(1 << 20, 1);
  FastCdc cdc(kSizes);
  std::vector<Cut> cuts = cdc.cut_all(data, true);
  EXPECT_EQ(cuts, cdc.cut_all(data, true));
  // Forced cuts alone would give 1048576 / 16384 = 64 chunks, so more than 100 shows that the hash
  // finds cut points.
  ASSERT_GT(cuts.size(), 100u);
  std::size_t offset = 0;
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    EXPECT_EQ(cuts[i].offset, offset);
    EXPECT_LE(cuts[i].length, kSizes.max_size);
    // The last chunk is exempt, since it takes whatever is left at the end of the input. The
    // others exceed min_size strictly, because the hash skips that many bytes first.
    if (i + 1 < cuts.size()) {
      EXPECT_GT(cuts[i].length, kSizes.min_size);
    }
    offset += cuts[i].length;
  }
  EXPECT_EQ(offset, data.size());
  // Normalized chunking keeps the mean near the average size.
  double mean = static_cast<double>(data.size()) / static_cast<double>(cuts.size());
  // The limits are 2457.6 and 6553.6 bytes, so 1 MiB must give between 161 and 426 chunks.
  EXPECT_GT(mean, kSizes.avg_size * 0.6);
  EXPECT_LT(mean, kSizes.avg_size * 1.6);
}

TEST(FastCdcTest, AnInsertionMovesOnlyNearbyCuts) {
  auto data = random_bytes(1 << 20, 2);
  auto edited = data;
  const std::size_t at = data.size() / 2;
  const std::vector<std::uint8_t> inserted = {'k', 'e', 'l', 'v', 'o', 'r'};
  edited.insert(edited.begin() + static_cast<std::ptrdiff_t>(at), inserted.begin(), inserted.end());
  FastCdc cdc(kSizes);
  // Collects the end offsets of the chunks and moves those past the insertion back by its length,
  // so both inputs are compared in the coordinates of the original. With 6 bytes inserted at
  // 524288, an end at 600006 becomes 600000.
  auto boundaries = [&](const std::vector<std::uint8_t>& bytes, std::size_t shift_from,
                        std::size_t shift) {
    std::set<std::size_t> out;
    for (const Cut& cut : cdc.cut_all(bytes, true)) {
      std::size_t end = cut.offset + cut.length;
      out.insert(end >= shift_from ? end - shift : end);
    }
    return out;
  };
  // No end offset reaches data.size() + 1, so nothing is shifted for the unedited data.
  std::set<std::size_t> before = boundaries(data, data.size() + 1, 0);
  std::set<std::size_t> after = boundaries(edited, at, inserted.size());
  std::size_t differing = 0;
  // The hash starts afresh at each chunk, so once both inputs share a boundary behind the
  // insertion, the later cuts agree again.
  for (std::size_t end : before) {
    if (!after.contains(end)) {
      ++differing;
      // Only boundaries right after the edit may move.
      EXPECT_GT(end, at) << end;
      EXPECT_LT(end, at + 2 * kSizes.max_size) << end;
    }
  }
  EXPECT_LE(differing, 2u);
  EXPECT_GT(before.size(), 100u);
}

TEST(FastCdcTest, StrictMaskBeforeTheAverageLooseAfter) {
  FastCdc cdc(kSizes);
  EXPECT_EQ(std::popcount(cdc.mask_strict()), 13);  // log2(4096) + 1
  // log2(4096) - 1, two bits fewer than the strict mask, so a random hash is four times as likely
  // to end a chunk past the average.
  EXPECT_EQ(std::popcount(cdc.mask_loose()), 11);
  EXPECT_EQ(gear_table().size(), 256u);
}

TEST(ChunkSizesTest, BoundsAreChecked) {
  // The accepted cases sit exactly on the lower and upper limits. The refused ones step one past a
  // limit, except the last, where each size is in range but min_size equals max_size.
  struct Case {
    ChunkSizes sizes;
    const char* error;  // null: accepted
  } cases[] = {
      {{64, 256, 1024}, nullptr},
      {{64ull << 20, 256ull << 20, 1ull << 30}, nullptr},
      {{63, 256, 1024}, "chunking min-size 63 is outside 64..67108864"},
      {{64, 255, 1024}, "chunking avg-size 255 is outside 256..268435456"},
      {{64, 256, 1023}, "chunking max-size 1023 is outside 1024..1073741824"},
      {{64, 256, (1ull << 30) + 1}, "chunking max-size 1073741825 is outside 1024..1073741824"},
      {{4096, 4096, 4096}, "chunking min-size 4096 must be smaller than max-size 4096"},
  };
  for (const auto& c : cases) {
    auto result = validate_sizes(c.sizes);
    if (c.error == nullptr) {
      // gtest evaluates the streamed operand only on failure, so error() is not called on a
      // success.
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << c.error;
      EXPECT_EQ(result.error(), c.error);
    }
  }
  // Refused sizes give no chunk: the stream's only item is the error.
  Collected refused = chunk(random_bytes(5000, 3), {4096, 4096, 4096}, 5000);
  EXPECT_TRUE(refused.chunks.empty());
  EXPECT_EQ(refused.error, "chunking min-size 4096 must be smaller than max-size 4096");
}

TEST(ChunkStreamTest, SameChunksHoweverTheInputIsRead) {
  auto data = random_bytes(200000, 4);
  FastCdc cdc(kSizes);
  std::vector<std::size_t> expected;
  for (const Cut& cut : cdc.cut_all(data, true)) expected.push_back(cut.length);
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, data.size()}) {
    SCOPED_TRACE(step);
    Collected collected = chunk(data, kSizes, step);
    EXPECT_FALSE(collected.error);
    EXPECT_EQ(lengths(collected), expected);
    std::vector<std::uint8_t> joined;
    for (const auto& c : collected.chunks) joined.insert(joined.end(), c.begin(), c.end());
    EXPECT_EQ(joined, data);
  }
}

TEST(ChunkStreamTest, EdgeLengths) {
  // A run of one byte value whose gear hash never meets the cut condition: cuts fall at
  // max_size only.
  FastCdc cdc(kSizes);
  std::optional<std::uint8_t> flat_byte;
  for (int value = 0; value < 256 && !flat_byte; ++value) {
    // One byte longer than max_size, so a cut at max_size is not just the end of the data.
    std::vector<std::uint8_t> run_of(kSizes.max_size + 1, static_cast<std::uint8_t>(value));
    if (cdc.next_cut(run_of, true) == kSizes.max_size) flat_byte = static_cast<std::uint8_t>(value);
  }
  ASSERT_TRUE(flat_byte.has_value());
  // The hash restarts at every chunk, so each chunk of the run behaves like the first: 32868 bytes
  // give 16384, 16384 and the remaining 100. An exact multiple of max_size leaves no empty chunk
  // at the end.
  struct Case {
    std::size_t size;
    std::vector<std::size_t> lengths;
  } cases[] = {
      {0, {}},
      {1, {1}},
      {kSizes.min_size, {kSizes.min_size}},
      {kSizes.max_size, {kSizes.max_size}},
      {kSizes.max_size * 2, {kSizes.max_size, kSizes.max_size}},
      {kSizes.max_size * 2 + 100, {kSizes.max_size, kSizes.max_size, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Collected collected = chunk(std::vector<std::uint8_t>(c.size, *flat_byte), kSizes, 3000);
    EXPECT_FALSE(collected.error);
    EXPECT_EQ(lengths(collected), c.lengths);
  }
}

TEST(ChunkStreamTest, ChunksShareTheirBlock) {
  auto data = random_bytes(50000, 5);
  std::vector<Bytes> chunks =
      run([](std::vector<std::uint8_t> data) -> asio::awaitable<std::vector<Bytes>> {
        // Keeps the Bytes views instead of copying as collect() does, because the test compares
        // their addresses.
        std::vector<Bytes> out;
        auto stream = chunk_stream(std::make_unique<StepReader>(std::move(data), 50000),
                                   kSizes.min_size, kSizes.avg_size, kSizes.max_size);
        for (;;) {
          auto item = co_await stream->next();
          if (!item || !item->has_value()) break;
          out.push_back(**item);
        }
        co_return out;
      }(data));
  // With max_size 16384, 50000 bytes need at least 4 chunks, so there is a pair to compare.
  ASSERT_GE(chunks.size(), 2u);
  // Consecutive chunks of one block are adjacent views of the same memory.
  EXPECT_EQ(chunks[0].data() + chunks[0].size(), chunks[1].data());
}

// The stream reads 1 MiB of new input per block.
constexpr std::size_t kBlockRead = std::size_t{1} << 20;

TEST(ChunkStreamTest, SameChunksAndDigestAcrossBlocks) {
  // Inputs over several blocks, one ending exactly at a block's end: the carried tails give
  // the cuts of the whole input, and the digest covers every byte once.
  for (std::size_t size : {kBlockRead * 2, kBlockRead * 2 + kBlockRead / 2 + 3}) {
    SCOPED_TRACE(size);
    auto data = random_bytes(size, 8);
    FastCdc cdc(kSizes);
    std::vector<std::size_t> expected;
    for (const Cut& cut : cdc.cut_all(data, true)) expected.push_back(cut.length);
    for (std::size_t step : {std::size_t{4093}, std::size_t{300000}}) {
      SCOPED_TRACE(step);
      auto digest = std::make_shared<InputDigest>();
      Collected collected = chunk(data, kSizes, step, digest);
      EXPECT_FALSE(collected.error);
      EXPECT_EQ(lengths(collected), expected);
      // The cell is set before the stream reports its end, so it can be read as soon as collect()
      // is done.
      const HashAndSize* result = digest->cell()->get();
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(result->hash, Hash::sha256_of(std::span<const std::uint8_t>(data)));
      EXPECT_EQ(result->size, data.size());
    }
  }
}

TEST(ChunkStreamTest, ReadErrorEndsTheStreamAfterEarlierBlocks) {
  auto data = random_bytes(kBlockRead * 3 + 10, 6);
  // All 3145738 bytes arrive before the failure, which therefore hits the fourth block after 10
  // new bytes.
  Collected collected =
      run(collect(chunk_stream(std::make_unique<StepReader>(data, 5000, "connection reset"),
                               kSizes.min_size, kSizes.avg_size, kSizes.max_size)));
  EXPECT_EQ(collected.error, "connection reset");
  std::size_t total = 0;
  for (const auto& c : collected.chunks) total += c.size();
  // The first full blocks were cut; nothing of the failed block was yielded.
  EXPECT_GT(total, 0u);
  EXPECT_LT(total, data.size());
}

TEST(ChunkStreamTest, DigestCoversTheWholeInputOnceEnded) {
  auto data = random_bytes(kSizes.max_size * 4, 7);  // a multiple of max_size
  auto digest = std::make_shared<InputDigest>();
  Collected collected = chunk(data, kSizes, 4096, digest);
  EXPECT_FALSE(collected.error);
  const HashAndSize* result = digest->cell()->get();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->hash, Hash::sha256_of(std::span<const std::uint8_t>(data)));
  EXPECT_EQ(result->size, data.size());

  // This reader delivers the same bytes but then fails instead of ending, so no digest may be
  // published for them.
  auto failing = std::make_shared<InputDigest>();
  run(collect(chunk_stream(std::make_unique<StepReader>(data, 4096, "broken"), kSizes.min_size,
                           kSizes.avg_size, kSizes.max_size, failing)));
  EXPECT_EQ(failing->cell()->get(), nullptr);
}

}  // namespace
}  // namespace kelvor::server::chunking
