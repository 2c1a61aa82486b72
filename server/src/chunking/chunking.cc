#include "chunking/chunking.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "kelvor/core/runtime.h"
#include "kelvor/core/sync.h"

namespace kelvor::server::chunking {
namespace {

// SplitMix64: a fixed generator, so the table (and with it every cut point) never changes.
constexpr std::array<std::uint32_t, 256> make_gear_table() {
  std::array<std::uint32_t, 256> table{};
  std::uint64_t state = 0x6b656c766f72ull;  // fixed seed
  for (auto& entry : table) {
    state += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    entry = static_cast<std::uint32_t>(z >> 32);
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kGear = make_gear_table();

// A mask of `bits` one bits spread evenly from the top of the word down: with the left-shifting
// gear hash the higher bits mix in more of the recent bytes.
constexpr std::uint32_t spread_mask(unsigned bits) {
  std::uint32_t mask = 0;
  for (unsigned i = 0; i < bits; ++i) mask |= std::uint32_t{1} << (31 - (i * 32) / bits);
  return mask;
}

// log2 of `value` rounded to the nearest integer.
unsigned rounded_log2(std::uint64_t value) {
  unsigned floor_log = 63 - static_cast<unsigned>(std::countl_zero(value));
  std::uint64_t low = std::uint64_t{1} << floor_log;
  // value >= low * sqrt(2) rounds up; compare squares to stay in integers.
  __uint128_t squared = static_cast<__uint128_t>(value) * value;
  __uint128_t threshold = static_cast<__uint128_t>(low) * low * 2;
  return squared >= threshold ? floor_log + 1 : floor_log;
}

}  // namespace

const std::array<std::uint32_t, 256>& gear_table() { return kGear; }

Result<void, std::string> validate_sizes(const ChunkSizes& sizes) {
  auto check = [](std::string_view name, std::uint64_t value, std::uint64_t lowest,
                  std::uint64_t highest) -> Result<void, std::string> {
    if (value < lowest || value > highest) {
      return fail(fmt::format("chunking {} {} is outside {}..{}", name, value, lowest, highest));
    }
    return {};
  };
  KELVOR_TRY(check("min-size", sizes.min_size, kMinSizeLowest, kMinSizeHighest));
  KELVOR_TRY(check("avg-size", sizes.avg_size, kAvgSizeLowest, kAvgSizeHighest));
  KELVOR_TRY(check("max-size", sizes.max_size, kMaxSizeLowest, kMaxSizeHighest));
  if (sizes.min_size >= sizes.max_size) {
    return fail(fmt::format("chunking min-size {} must be smaller than max-size {}", sizes.min_size,
                            sizes.max_size));
  }
  return {};
}

FastCdc::FastCdc(const ChunkSizes& sizes) : sizes_(sizes) {
  unsigned bits = rounded_log2(sizes.avg_size);
  mask_strict_ = spread_mask(bits + 1);
  mask_loose_ = spread_mask(bits - 1);
}

std::optional<std::size_t> FastCdc::next_cut(std::span<const std::uint8_t> data, bool eof) const {
  const std::size_t remaining = data.size();
  const auto min_size = static_cast<std::size_t>(sizes_.min_size);
  const auto max_size = static_cast<std::size_t>(sizes_.max_size);
  if (remaining == 0) return std::nullopt;
  if (remaining <= min_size) {
    if (eof) return remaining;
    return std::nullopt;
  }
  const std::size_t limit = std::min(remaining, max_size);
  const std::size_t normal = std::clamp(static_cast<std::size_t>(sizes_.avg_size), min_size, limit);
  const std::uint8_t* bytes = data.data();
  std::uint32_t hash = 0;
  std::size_t index = min_size;
  for (; index < normal; ++index) {
    hash = (hash << 1) + kGear[bytes[index]];
    if ((hash & mask_strict_) == 0) return index + 1;
  }
  for (; index < limit; ++index) {
    hash = (hash << 1) + kGear[bytes[index]];
    if ((hash & mask_loose_) == 0) return index + 1;
  }
  if (limit == max_size) return max_size;
  if (eof) return remaining;
  return std::nullopt;
}

std::vector<Cut> FastCdc::cut_all(std::span<const std::uint8_t> data, bool eof) const {
  std::vector<Cut> cuts;
  std::size_t offset = 0;
  while (auto length = next_cut(data.subspan(offset), eof)) {
    cuts.push_back(Cut{offset, *length});
    offset += *length;
  }
  return cuts;
}

void InputDigest::update(std::span<const std::uint8_t> data) {
  if (!digest_) return;
  digest_->update(data);
  count_ += data.size();
}

void InputDigest::finish() {
  if (!digest_) return;
  Hash hash = digest_->finish();
  digest_.reset();
  cell_->set(HashAndSize{hash, count_});
}

namespace {

// New input bytes read per block (at least max_size): the carried tail of the last block
// goes in front of them, so a block holds up to max_size - 1 + kReadSize bytes.
constexpr std::size_t kReadSize = std::size_t{1} << 20;
// Blocks whose hashing may be queued at once.
constexpr std::size_t kHashingBlocks = 4;

// The blocks of one stream, kept for reuse once every chunk cut from them is gone: a reused
// block is neither zero-filled nor faulted in again. A few are kept; the rest are freed, and
// so are the kept ones once the stream and its last chunk are gone. Thread-safe (chunks are
// dropped on any thread).
class BlockPool : public std::enable_shared_from_this<BlockPool> {
 public:
  using Block = std::vector<std::uint8_t>;

  explicit BlockPool(std::size_t block_size) : block_size_(block_size) {}
  ~BlockPool() {
    for (Block* block : free_) delete block;
  }
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // A block of block_size bytes, whose content is whatever it held before.
  std::unique_ptr<Block> take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        std::unique_ptr<Block> block(free_.back());
        free_.pop_back();
        return block;
      }
    }
    return std::make_unique<Block>(block_size_);
  }

  // The block as shared bytes; it comes back here when the last of them goes.
  Bytes share(std::unique_ptr<Block> block) {
    std::shared_ptr<const Block> shared(
        block.release(),
        [pool = shared_from_this()](const Block* done) { pool->give(const_cast<Block*>(done)); });
    return Bytes(std::move(shared));
  }

 private:
  // Enough for the blocks a stream's chunks in flight span while the next one is read.
  static constexpr std::size_t kKept = 2;

  void give(Block* block) {
    {
      std::lock_guard lock(mutex_);
      if (free_.size() < kKept) {
        free_.push_back(block);
        return;
      }
    }
    delete block;
  }

  const std::size_t block_size_;
  std::mutex mutex_;
  std::vector<Block*> free_;
};

class ChunkStream final : public ByteStream {
 public:
  ChunkStream(AsyncReadPtr reader, ChunkSizes sizes, std::shared_ptr<InputDigest> digest)
      : reader_(std::move(reader)),
        sizes_(sizes),
        digest_(std::move(digest)),
        hash_lane_(asio::make_strand(compute_pool().get_executor())),
        hashing_(Semaphore::create(kHashingBlocks)) {
    auto valid = validate_sizes(sizes_);
    if (!valid) {
      invalid_ = std::move(valid).error();
    } else {
      cdc_.emplace(sizes_);
      headroom_ = static_cast<std::size_t>(sizes_.max_size);
      read_size_ = std::max(kReadSize, headroom_);
      blocks_ = std::make_shared<BlockPool>(headroom_ + read_size_);
    }
  }

  asio::awaitable<IoResult<std::optional<Bytes>>> next() override {
    if (ended_) co_return std::optional<Bytes>();
    if (!cdc_) {
      end();
      co_return fail(IoError::other(invalid_));
    }
    while (cuts_.empty() && !last_block_) {
      if (!ahead_) {
        IoResult<NewBytes> read = co_await read_new();
        ahead_.emplace(std::move(read));
      }
      IoResult<NewBytes> got = std::move(*ahead_);
      ahead_.reset();
      if (!got) {
        end();
        co_return fail(std::move(got).error());
      }
      co_await cut_block(std::move(*got));
    }
    if (cuts_.empty()) {
      end();
      co_return std::optional<Bytes>();
    }
    Cut cut = cuts_.front();
    cuts_.pop_front();
    co_return std::optional<Bytes>(block_.slice(cut.offset, cut.length));
  }

 private:
  // New input bytes, at buffer[headroom_, headroom_ + count); the room in front takes the
  // carried tail.
  struct NewBytes {
    std::unique_ptr<BlockPool::Block> buffer;
    std::size_t count = 0;
  };

  // The cutting of one block on the compute pool; shared with the job, so a job in flight
  // stays sound if this stream is dropped meanwhile.
  struct CutJob {
    std::vector<Cut> cuts;
    std::shared_ptr<Semaphore> done = Semaphore::create(0);
  };

  asio::awaitable<IoResult<NewBytes>> read_new() {
    NewBytes out;
    out.buffer = blocks_->take();
    while (out.count < read_size_) {
      IoResult<std::size_t> read = co_await reader_->read_some(
          std::span(out.buffer->data() + headroom_ + out.count, read_size_ - out.count));
      if (!read) co_return fail(std::move(read).error());
      if (*read == 0) break;
      out.count += *read;
    }
    co_return out;
  }

  // Cuts the block made of the carried tail and `fresh`. Its new bytes are hashed on a lane
  // of their own (in input order) while the block is cut, and the next new bytes are read
  // meanwhile, so reading, hashing and cutting overlap.
  asio::awaitable<void> cut_block(NewBytes fresh) {
    const bool eof = fresh.count < read_size_;
    const std::size_t carried = tail_.size();
    if (carried > 0) {
      std::memcpy(fresh.buffer->data() + headroom_ - carried, tail_.data(), carried);
    }
    tail_ = Bytes();
    Bytes whole = blocks_->share(std::move(fresh.buffer));
    Bytes block = whole.slice(headroom_ - carried, carried + fresh.count);
    if (digest_) {
      SemaphorePermit permit = co_await hashing_->acquire();
      auto update = [digest = digest_, bytes = whole.slice(headroom_, fresh.count),
                     permit = std::move(permit)]() mutable {
        digest->update(bytes.span());
        permit.release();
      };
      asio::post(hash_lane_, std::move(update));
    }
    auto job = std::make_shared<CutJob>();
    auto cut = [job, cdc = *cdc_, block, eof]() {
      job->cuts = cdc.cut_all(block.span(), eof);
      SemaphorePermit(job->done).release();
    };
    asio::post(compute_pool(), std::move(cut));
    if (!eof) {
      IoResult<NewBytes> read = co_await read_new();
      ahead_.emplace(std::move(read));
    }
    { SemaphorePermit cut_done = co_await job->done->acquire(); }
    if (eof && digest_) {
      // The digest is published before the stream reports its end.
      auto finish = [digest = digest_]() -> bool {
        digest->finish();
        return true;
      };
      co_await internal::spawn_on(hash_lane_, std::move(finish));
    }
    std::size_t consumed = 0;
    for (const Cut& c : job->cuts) consumed += c.length;
    cuts_.assign(job->cuts.begin(), job->cuts.end());
    block_ = block;
    last_block_ = eof;
    // The uncut rest (always shorter than max_size) starts the next block.
    tail_ = eof ? Bytes() : block.slice(consumed, block.size() - consumed);
  }

  void end() {
    ended_ = true;
    reader_.reset();
    cuts_.clear();
    block_ = Bytes();
    tail_ = Bytes();
    ahead_.reset();
  }

  AsyncReadPtr reader_;
  ChunkSizes sizes_;
  std::shared_ptr<InputDigest> digest_;
  asio::strand<asio::thread_pool::executor_type> hash_lane_;
  std::shared_ptr<Semaphore> hashing_;
  std::shared_ptr<BlockPool> blocks_;
  std::optional<FastCdc> cdc_;
  std::string invalid_;
  std::size_t headroom_ = 0;
  std::size_t read_size_ = 0;
  Bytes block_;
  Bytes tail_;
  std::optional<IoResult<NewBytes>> ahead_;
  std::deque<Cut> cuts_;
  bool last_block_ = false;
  bool ended_ = false;
};

}  // namespace

ByteStreamPtr chunk_stream(AsyncReadPtr reader, std::uint64_t min_size, std::uint64_t avg_size,
                           std::uint64_t max_size, std::shared_ptr<InputDigest> digest) {
  return std::make_unique<ChunkStream>(std::move(reader), ChunkSizes{min_size, avg_size, max_size},
                                       std::move(digest));
}

}  // namespace kelvor::server::chunking
