// How uploaded payloads are compressed and measured on their way to storage: the stored
// compression of a configured type, the level rule of uploads, the payload of one chunk upload
// (`ChunkData`), the encoders (`get_compressor_fn`) and `CompressionStream`, the reader that
// hashes and counts both the input and the compressed output while storage reads it. Encoding
// and hashing run on the compute pool. Thread-safety: a CompressionStream and its ChunkData
// belong to one task; its digest cells may be read from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "config.h"
#include "kelvor/core/hash.h"
#include "kelvor/core/stream.h"
#include "kelvor/core/streams.h"
#include "narinfo/compression.h"

namespace kelvor::server::compression {

namespace asio = boost::asio;

// The Compression stored with NARs, chunks and chunk references for a configured type:
// none -> "none", brotli -> "br", zstd -> "zstd", xz -> "xz".
Compression stored_compression(CompressionType type);

// The level handed to the encoder: a precise level, or the codec's fixed default (Brotli
// quality 11, zstd level 3, xz preset 5).
class CompressionLevel {
 public:
  static CompressionLevel Default() { return CompressionLevel(std::nullopt); }
  static CompressionLevel Precise(std::int32_t level) { return CompressionLevel(level); }

  bool is_default() const { return !level_; }
  // The precise level; absent for Default.
  std::optional<std::int32_t> precise() const { return level_; }
  bool operator==(const CompressionLevel&) const = default;

 private:
  explicit CompressionLevel(std::optional<std::int32_t> level) : level_(level) {}
  std::optional<std::int32_t> level_;
};

// The level of an upload: the configured level when set, else Brotli 5, zstd 8, xz 2, and the
// default for none.
CompressionLevel upload_level(const CompressionConfig& config);

// The setting the codec of `type` runs with: Brotli quality clamped to 0..11, zstd level
// clamped to ZSTD_minCLevel()..ZSTD_maxCLevel(), xz preset clamped to 0..9; 0 for none.
std::int32_t effective_level(CompressionType type, CompressionLevel level);

// The payload of one chunk upload: one chunk in memory (its hash is computed from its bytes,
// so it is trusted), or a stream with a declared hash and size (a claim until read).
class ChunkData {
 public:
  struct Stream {
    AsyncReadPtr reader;
    Hash hash;
    std::uint64_t size = 0;
  };

  static ChunkData from_bytes(Bytes bytes) { return ChunkData(std::move(bytes)); }
  static ChunkData from_stream(AsyncReadPtr reader, Hash hash, std::uint64_t size) {
    return ChunkData(Stream{std::move(reader), hash, size});
  }

  bool is_bytes() const { return std::holds_alternative<Bytes>(value_); }
  bool is_stream() const { return std::holds_alternative<Stream>(value_); }
  const Bytes* bytes() const { return std::get_if<Bytes>(&value_); }

  // The SHA-256 of the bytes (computed now), or the declared hash of a stream (nothing read).
  Hash hash() const;
  // The byte length of the bytes, or the declared size of a stream.
  std::uint64_t size() const;
  // A reader over the bytes from the first to the last, or the stream itself. Consumes the
  // payload.
  AsyncReadPtr into_async_read() &&;

 private:
  explicit ChunkData(std::variant<Bytes, Stream> value) : value_(std::move(value)) {}
  std::variant<Bytes, Stream> value_;
};

// A block encoder of one codec: fed the input piece by piece (on the compute pool) and
// appending the encoded bytes to `output`; `finish` marks the last piece, after which the
// codec's stream is complete. A codec failure is an I/O error.
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual IoResult<void> encode(std::span<const std::uint8_t> input, bool finish,
                                std::vector<std::uint8_t>& output) = 0;
};

// The one-shot constructor of an encoder: move-only, called once. Building it does no work.
class CompressorFn {
 public:
  CompressorFn(CompressionType type, CompressionLevel level) : type_(type), level_(level) {}
  CompressorFn(CompressorFn&&) = default;
  CompressorFn& operator=(CompressorFn&&) = default;
  CompressorFn(const CompressorFn&) = delete;
  CompressorFn& operator=(const CompressorFn&) = delete;

  CompressionType type() const { return type_; }
  // The encoder, or an I/O error when the codec cannot be set up (resource exhaustion).
  IoResult<std::unique_ptr<Encoder>> operator()() &&;

 private:
  CompressionType type_;
  CompressionLevel level_;
};

// The constructor of the encoder for `type` at `level` (none: output equals input).
CompressorFn get_compressor_fn(CompressionType type, CompressionLevel level);

// The reader chain of one stored file: the input is hashed and counted (data digest), encoded,
// and the encoded bytes hashed and counted again (file digest) as the output reader delivers
// them. Input is read in batches of kBatchSize bytes (an in-memory chunk in one piece), each
// hashed and encoded in one job on the compute pool. Input errors pass through unchanged; encoder
// failures are I/O errors.
class CompressionStream {
 public:
  static constexpr std::size_t kBatchSize = 256 * 1024;

  static CompressionStream create(AsyncReadPtr input, CompressorFn compressor);
  // As create, for an input whose (SHA-256, byte count) the caller has already computed from
  // the very bytes `input` delivers (an in-memory chunk hashed before its lookup): the input
  // is not hashed again and `known_input` becomes the data digest once the input has ended.
  // The output is hashed as always.
  static CompressionStream create_with_input_digest(AsyncReadPtr input, CompressorFn compressor,
                                                    HashAndSize known_input);

  // The output reader (compressed bytes; for none the input bytes).
  AsyncRead& stream() { return *output_; }
  // (SHA-256, byte count) of the input once it has ended; nothing before.
  std::optional<HashAndSize> data_hash_and_size() const;
  // (SHA-256, byte count) of the output once the output reader reported its end.
  std::optional<HashAndSize> file_hash_and_size() const;

 private:
  static CompressionStream make(AsyncReadPtr input, CompressorFn compressor,
                                std::optional<HashAndSize> known_input);
  CompressionStream(AsyncReadPtr output, std::shared_ptr<HashResultCell> data,
                    std::shared_ptr<HashResultCell> file)
      : output_(std::move(output)), data_(std::move(data)), file_(std::move(file)) {}
  AsyncReadPtr output_;
  std::shared_ptr<HashResultCell> data_;
  std::shared_ptr<HashResultCell> file_;
};

// Reads `reader` to its end, discarding the bytes, and returns their SHA-256 and count; the
// hashing runs on the compute pool. A read error is returned unchanged.
asio::awaitable<IoResult<HashAndSize>> hash_to_end(AsyncRead& reader);

}  // namespace kelvor::server::compression
