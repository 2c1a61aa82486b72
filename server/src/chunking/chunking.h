// Content-defined chunking: FastCDC with normalized chunking over in-memory blocks, and
// `chunk_stream`, which cuts an asynchronous reader into chunks that are zero-copy views of the
// blocks it reads. The cut points depend only on the bytes and the three sizes, so equal content
// gives equal chunks in every upload. Thread-safety: a stream is polled by one task; the chunks
// it yields are immutable and may be shared and dropped on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chunking/bounds.h"
#include "kelvor/core/hash.h"
#include "kelvor/core/result.h"
#include "kelvor/core/stream.h"
#include "kelvor/core/streams.h"

namespace kelvor::server::chunking {

// The three sizes of the chunker.
struct ChunkSizes {
  std::uint64_t min_size = 0;
  std::uint64_t avg_size = 0;
  std::uint64_t max_size = 0;
};

// Succeeds when every size lies within its bounds and min_size < max_size; otherwise the
// reason, naming the offending size (no chunk may be cut with such sizes).
Result<void, std::string> validate_sizes(const ChunkSizes& sizes);

// One chunk of a block: its offset and length.
struct Cut {
  std::size_t offset = 0;
  std::size_t length = 0;
  bool operator==(const Cut&) const = default;
};

// The FastCDC cutter with validated sizes. A 32-bit gear hash (hash = (hash << 1) + gear[byte])
// starts afresh at every chunk; the first min_size bytes of a chunk are skipped; up to avg_size
// a position ends the chunk when the hash has zero bits under the strict mask (log2(avg) + 1
// bits), after it under the loose mask (log2(avg) - 1 bits); max_size forces a cut.
class FastCdc {
 public:
  // `sizes` must pass validate_sizes.
  explicit FastCdc(const ChunkSizes& sizes);

  // The length of the chunk that starts at data[0], where data holds every byte not yet cut
  // (r = data.size()), or nothing when more input is needed first (eof false) or r is 0.
  std::optional<std::size_t> next_cut(std::span<const std::uint8_t> data, bool eof) const;

  // Every chunk of `data` in order, from offset 0, as next_cut would give them; the bytes after
  // the last cut are left for the next block (eof false) or form the last chunk (eof true).
  std::vector<Cut> cut_all(std::span<const std::uint8_t> data, bool eof) const;

  const ChunkSizes& sizes() const { return sizes_; }
  std::uint32_t mask_strict() const { return mask_strict_; }
  std::uint32_t mask_loose() const { return mask_loose_; }

 private:
  ChunkSizes sizes_;
  std::uint32_t mask_strict_;
  std::uint32_t mask_loose_;
};

// The gear table: 256 fixed pseudo-random 32-bit values.
const std::array<std::uint32_t, 256>& gear_table();

// Receives the input of a chunk stream block by block (each byte once, in order) and publishes
// (SHA-256, byte count) into its cell when the input has ended. The stream feeds it from jobs
// on the compute pool, one at a time and in input order, beside the cutting, so the hashing
// stays off the I/O threads. Without an end (a read error, a stream dropped early) the cell
// stays empty. Used by one stream at a time.
class InputDigest {
 public:
  InputDigest() : cell_(std::make_shared<HashResultCell>()) {}
  const std::shared_ptr<HashResultCell>& cell() const { return cell_; }

  void update(std::span<const std::uint8_t> data);
  // Publishes the digest and count (once; later calls do nothing).
  void finish();

 private:
  std::optional<Sha256> digest_{std::in_place};
  std::uint64_t count_ = 0;
  std::shared_ptr<HashResultCell> cell_;
};

// The chunks of `reader`, cut with the sizes, as a stream of Bytes views (an I/O error item, if
// any, ends it after the chunks before it). Reads the input in blocks of max(1 MiB, max_size)
// new bytes, only while the caller waits for an item: the next block is read while the last
// one is hashed and cut on the compute pool. The bytes after a block's last chunk are carried
// into the next block. Sizes that fail validate_sizes make the first item an I/O error with
// the reason. With `digest`, every input byte is also fed to it (see InputDigest), and its
// cell is set before the stream reports its end.
ByteStreamPtr chunk_stream(AsyncReadPtr reader, std::uint64_t min_size, std::uint64_t avg_size,
                           std::uint64_t max_size, std::shared_ptr<InputDigest> digest = nullptr);

}  // namespace kelvor::server::chunking
