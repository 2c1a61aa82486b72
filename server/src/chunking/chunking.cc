#include "chunking/chunking.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <deque>
#include <utility>

#include "kelvor/core/runtime.h"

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

class ChunkStream final : public ByteStream {
 public:
  ChunkStream(AsyncReadPtr reader, ChunkSizes sizes, std::shared_ptr<InputDigest> digest)
      : reader_(std::move(reader)), sizes_(sizes), digest_(std::move(digest)) {
    auto valid = validate_sizes(sizes_);
    if (!valid) {
      invalid_ = std::move(valid).error();
    } else {
      cdc_.emplace(sizes_);
    }
  }

  asio::awaitable<IoResult<std::optional<Bytes>>> next() override {
    if (ended_) co_return std::optional<Bytes>();
    if (!cdc_) {
      end();
      co_return fail(IoError::other(invalid_));
    }
    IoResult<Bytes> filled{Bytes()};
    while (cuts_.empty() && !last_block_) {
      filled = co_await read_chunk_async(*reader_, take_buffer());
      if (!filled) break;
      co_await cut_block(std::move(filled).value());
    }
    if (!filled) {
      end();
      co_return fail(std::move(filled).error());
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
  struct BlockCuts {
    std::vector<Cut> cuts;
  };

  // The buffer to fill next: the tail of the previous block, with room up to max_size.
  std::vector<std::uint8_t> take_buffer() {
    std::vector<std::uint8_t> buffer;
    buffer.reserve(static_cast<std::size_t>(sizes_.max_size));
    buffer.insert(buffer.end(), tail_.data(), tail_.data() + tail_.size());
    tail_ = Bytes();
    return buffer;
  }

  // Hashes the block's new bytes and finds its cuts on the blocking pool; the job owns the
  // block and the digest, so it stays sound even if this stream is dropped meanwhile.
  asio::awaitable<void> cut_block(Bytes block) {
    const std::size_t carried = carried_;
    const bool eof = block.size() < static_cast<std::size_t>(sizes_.max_size);
    if (block.empty()) {
      if (digest_) digest_->finish();
      last_block_ = true;
      co_return;
    }
    // A named job: g++ 12 mishandles capturing lambda temporaries inside co_await.
    auto job = [cdc = *cdc_, block, carried, eof, digest = digest_]() -> BlockCuts {
      if (digest) {
        digest->update(block.span().subspan(carried));
        if (eof) digest->finish();
      }
      return BlockCuts{cdc.cut_all(block.span(), eof)};
    };
    BlockCuts result = co_await spawn_blocking(std::move(job));
    std::size_t consumed = 0;
    for (const Cut& cut : result.cuts) consumed += cut.length;
    cuts_.assign(result.cuts.begin(), result.cuts.end());
    block_ = block;
    last_block_ = eof;
    // The uncut rest (always shorter than max_size) starts the next block.
    tail_ = eof ? Bytes() : block.slice(consumed, block.size() - consumed);
    carried_ = tail_.size();
  }

  void end() {
    ended_ = true;
    reader_.reset();
    cuts_.clear();
    block_ = Bytes();
    tail_ = Bytes();
  }

  AsyncReadPtr reader_;
  ChunkSizes sizes_;
  std::shared_ptr<InputDigest> digest_;
  std::optional<FastCdc> cdc_;
  std::string invalid_;
  Bytes block_;
  Bytes tail_;
  std::size_t carried_ = 0;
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
