/*
 * Turns an input reader into a reader of encoded bytes and measures both sides on the way. A read
 * on PipelineReader first serves what is left of the shared output buffer; once that is drained,
 * next_batch gathers more input and has run_job hash, encode and hash again on the compute pool.
 * The encoders share one contract: consume the whole input span, append to the output, and close
 * the codec's stream when finish is set. The input digest appears when the last job returns, the
 * output digest only when a read reports the end, so callers must read through to the zero-length
 * result.
 */
#include "compression/compression.h"

#include <brotli/encode.h>
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kelvor/core/runtime.h"
#include "kelvor/core/sync.h"

namespace kelvor::server::compression {
namespace {

// These three apply only to CompressionLevel::Default. upload_level returns a precise level for
// each of these codecs, so an upload level that comes from there does not reach them.
constexpr std::int32_t kBrotliDefaultQuality = 11;
constexpr std::int32_t kZstdDefaultLevel = 3;
constexpr std::int32_t kXzDefaultPreset = 5;

// Saturates instead of rejecting: a level outside the range becomes the nearest bound, so a
// configured level does not fail for being too high or too low. std::clamp requires lowest <=
// highest.
std::int32_t clamp_level(std::int32_t level, std::int32_t lowest, std::int32_t highest) {
  return std::clamp(level, lowest, highest);
}

// Needs no trailer, so it ignores the finish flag. Empty input gives empty output, and the file
// digest of an uncompressed payload therefore equals the digest of its input.
class PassThroughEncoder final : public Encoder {
 public:
  IoResult<void> encode(std::span<const std::uint8_t> input, bool,
                        std::vector<std::uint8_t>& output) override {
    output.insert(output.end(), input.begin(), input.end());
    return {};
  }
};

// zstd contexts kept for reuse. Making a context and sizing its tables afresh costs a good
// part of compressing one small chunk; a reused context keeps its tables. Only contexts that
// stay small are kept (those of chunks, not of whole NARs of unknown size), and only a few,
// so the kept memory stays bounded.
class ZstdContexts {
 public:
  // The caller owns the returned context and must hand it back through give. The lock covers only
  // the list; creating a context happens outside it, so other threads are not held up meanwhile.
  // The result is null when zstd cannot allocate one.
  ZSTD_CCtx* take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        ZSTD_CCtx* context = free_.back();
        free_.pop_back();
        return context;
      }
    }
    return ZSTD_createCCtx();
  }

  // Takes ownership in every case: the context is either kept for the next take or freed, and the
  // caller must not touch it again.
  void give(ZSTD_CCtx* context) {
    // Drops an unfinished frame and the old level, so an encoder destroyed halfway or after an
    // error leaves nothing behind for the next user. The allocated tables survive the reset, which
    // is why the size is still worth checking below.
    ZSTD_CCtx_reset(context, ZSTD_reset_session_and_parameters);
    if (ZSTD_sizeof_CCtx(context) <= kLargestKept) {
      std::lock_guard lock(mutex_);
      if (free_.size() < kMostKept) {
        free_.push_back(context);
        return;
      }
    }
    // Reached when the context has grown past kLargestKept or the list is already full.
    ZSTD_freeCCtx(context);
  }

 private:
  // Together the two limits bound the idle memory: at most 32 contexts of at most 4 MiB each, so
  // 128 MiB. Contexts in use by encoders are not counted.
  static constexpr std::size_t kMostKept = 32;
  static constexpr std::size_t kLargestKept = 4 << 20;
  std::mutex mutex_;
  std::vector<ZSTD_CCtx*> free_;
};

// The object is never deleted, so an encoder destroyed late in process shutdown can still give its
// context back. Initialization of the local static is thread-safe, which matters because encoders
// are built and destroyed on different threads.
ZstdContexts& zstd_contexts() {
  static ZstdContexts* contexts = new ZstdContexts();  // lives as long as the process
  return *contexts;
}

class ZstdEncoder final : public Encoder {
 public:
  explicit ZstdEncoder(ZSTD_CCtx* context) : context_(context) {}
  ~ZstdEncoder() override { zstd_contexts().give(context_); }
  ZstdEncoder(const ZstdEncoder&) = delete;
  ZstdEncoder& operator=(const ZstdEncoder&) = delete;

  static IoResult<std::unique_ptr<Encoder>> create(std::int32_t level) {
    ZSTD_CCtx* context = zstd_contexts().take();
    if (context == nullptr) return fail(IoError::other("zstd: cannot create an encoder"));
    // The encoder takes the context over before the level is set, so the error return below gives
    // it back through the destructor.
    auto encoder = std::make_unique<ZstdEncoder>(context);
    std::size_t set = ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
    if (ZSTD_isError(set)) {
      return fail(IoError::other(std::string("zstd: ") + ZSTD_getErrorName(set)));
    }
    return std::unique_ptr<Encoder>(std::move(encoder));
  }

  // Appends to output without touching what is already there. With finish unset, zstd may keep
  // input inside the context and produce nothing yet, so success does not imply new output.
  IoResult<void> encode(std::span<const std::uint8_t> input, bool finish,
                        std::vector<std::uint8_t>& output) override {
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    const ZSTD_EndDirective mode = finish ? ZSTD_e_end : ZSTD_e_continue;
    const std::size_t step = ZSTD_CStreamOutSize();
    for (;;) {
      // Grow by one step, let zstd write into the new tail, then cut back to what it wrote. The
      // pointer must be taken after resize, which may move the buffer, and the cut comes before
      // the error check so no unwritten bytes are left in output.
      std::size_t start = output.size();
      output.resize(start + step);
      ZSTD_outBuffer out{output.data() + start, step, 0};
      std::size_t remaining = ZSTD_compressStream2(context_, &out, &in, mode);
      output.resize(start + out.pos);
      if (ZSTD_isError(remaining)) {
        return fail(IoError::other(std::string("zstd: ") + ZSTD_getErrorName(remaining)));
      }
      // The two modes end differently. When continuing, it is enough that the input is consumed,
      // since buffered bytes come out in a later call. When finishing, the input may be consumed
      // while the end of the frame still waits for room, so only a return of 0 means the frame is
      // complete.
      bool done = finish ? remaining == 0 : in.pos == in.size;
      if (done) return {};
    }
  }

 private:
  ZSTD_CCtx* context_;
};

class XzEncoder final : public Encoder {
 public:
  XzEncoder() = default;
  // Also correct for an encoder whose setup failed, because stream_ starts as LZMA_STREAM_INIT and
  // lzma_end accepts that. Copying is deleted since two destructors would otherwise release the
  // same coder.
  ~XzEncoder() override { lzma_end(&stream_); }
  XzEncoder(const XzEncoder&) = delete;
  XzEncoder& operator=(const XzEncoder&) = delete;

  static IoResult<std::unique_ptr<Encoder>> create(std::int32_t preset) {
    auto encoder = std::make_unique<XzEncoder>();
    // The cast to unsigned relies on the preset being clamped to 0..9 by effective_level first; a
    // negative value would turn into a huge preset with arbitrary flag bits.
    lzma_ret ret =
        lzma_easy_encoder(&encoder->stream_, static_cast<std::uint32_t>(preset), LZMA_CHECK_CRC64);
    if (ret != LZMA_OK) return fail(error_of(ret));
    return std::unique_ptr<Encoder>(std::move(encoder));
  }

  IoResult<void> encode(std::span<const std::uint8_t> input, bool finish,
                        std::vector<std::uint8_t>& output) override {
    // liblzma keeps its input cursor inside stream_, so it is set anew for each piece. The loops
    // below leave avail_in at 0 on success, so no pointer into an earlier span is used later.
    stream_.next_in = input.data();
    stream_.avail_in = input.size();
    const lzma_action action = finish ? LZMA_FINISH : LZMA_RUN;
    constexpr std::size_t kStep = 64 * 1024;
    for (;;) {
      std::size_t start = output.size();
      output.resize(start + kStep);
      stream_.next_out = output.data() + start;
      stream_.avail_out = kStep;
      lzma_ret ret = lzma_code(&stream_, action);
      output.resize(start + (kStep - stream_.avail_out));
      if (ret == LZMA_STREAM_END) return {};
      if (ret != LZMA_OK) return fail(error_of(ret));
      // Spare output room is the sign that liblzma has nothing more to hand out for now. If the
      // step was filled exactly, more may be pending, so the loop goes round with another 64 KiB.
      // In finish mode only LZMA_STREAM_END ends the loop successfully.
      if (!finish && stream_.avail_in == 0 && stream_.avail_out != 0) return {};
    }
  }

 private:
  static IoError error_of(lzma_ret ret) {
    return IoError::other("xz: encoder error " + std::to_string(static_cast<int>(ret)));
  }
  lzma_stream stream_ = LZMA_STREAM_INIT;
};

class BrotliEncoder final : public Encoder {
 public:
  explicit BrotliEncoder(BrotliEncoderState* state) : state_(state) {}
  ~BrotliEncoder() override { BrotliEncoderDestroyInstance(state_); }
  BrotliEncoder(const BrotliEncoder&) = delete;
  BrotliEncoder& operator=(const BrotliEncoder&) = delete;

  static IoResult<std::unique_ptr<Encoder>> create(std::int32_t quality) {
    BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return fail(IoError::other("brotli: cannot create an encoder"));
    auto encoder = std::make_unique<BrotliEncoder>(state);
    if (!BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY,
                                   static_cast<std::uint32_t>(quality))) {
      return fail(IoError::other("brotli: cannot set the quality"));
    }
    return std::unique_ptr<Encoder>(std::move(encoder));
  }

  IoResult<void> encode(std::span<const std::uint8_t> input, bool finish,
                        std::vector<std::uint8_t>& output) override {
    // Brotli advances these local cursors, so each turn of the loop continues where the previous
    // one stopped in the input.
    std::size_t available_in = input.size();
    const std::uint8_t* next_in = input.data();
    const BrotliEncoderOperation op = finish ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
    constexpr std::size_t kStep = 64 * 1024;
    for (;;) {
      std::size_t start = output.size();
      output.resize(start + kStep);
      std::size_t available_out = kStep;
      std::uint8_t* next_out = output.data() + start;
      BROTLI_BOOL ok = BrotliEncoderCompressStream(state_, op, &available_in, &next_in,
                                                   &available_out, &next_out, nullptr);
      output.resize(start + (kStep - available_out));
      if (!ok) return fail(IoError::other("brotli: encoder error"));
      // Consumed input is not enough in either mode. Finishing waits until the stream's last bytes
      // are out, and processing waits until the encoder reports no pending output, so a full 64
      // KiB step leads to another turn.
      if (finish) {
        if (BrotliEncoderIsFinished(state_)) return {};
      } else if (available_in == 0 && !BrotliEncoderHasMoreOutput(state_)) {
        return {};
      }
    }
  }

 private:
  BrotliEncoderState* state_;
};

// Reads the bytes of one in-memory chunk.
class BytesReader final : public AsyncRead {
 public:
  explicit BytesReader(Bytes bytes) : bytes_(std::move(bytes)) {}
  // The bytes not yet read, handed over whole; the reader is at its end afterwards.
  Bytes take_rest() {
    Bytes rest = bytes_.slice(offset_, bytes_.size() - offset_);
    bytes_ = Bytes();
    offset_ = 0;
    return rest;
  }
  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    // offset_ never exceeds the payload size, so the subtraction cannot wrap. At the end count is
    // 0, which is how a reader reports its end, and memcpy is skipped because an empty payload may
    // have no data pointer.
    std::size_t count = std::min(buffer.size(), bytes_.size() - offset_);
    if (count > 0) std::memcpy(buffer.data(), bytes_.data() + offset_, count);
    offset_ += count;
    co_return count;
  }

 private:
  Bytes bytes_;
  std::size_t offset_ = 0;
};

// What one encoding job works on. Shared with the blocking-pool job, so a job in flight stays
// sound when the reader is dropped.
struct PipelineState {
  // Built by the first next_batch and destroyed by the job that ends the stream. Jobs run one at a
  // time, since the reader awaits each before it touches the state again, so the fields need no
  // lock.
  std::unique_ptr<Encoder> encoder;
  std::optional<Sha256> data_digest{std::in_place};
  std::uint64_t data_count = 0;
  std::optional<Sha256> file_digest{std::in_place};
  std::uint64_t file_count = 0;
  std::vector<std::uint8_t> input;
  // An in-memory input, encoded in one piece without a copy (then `input` stays empty).
  Bytes whole;
  std::vector<std::uint8_t> output;
  std::optional<HashAndSize> data_result;
  std::optional<HashAndSize> file_result;
  // The digest of the input, computed by the caller; then `data_digest` stays empty. A count
  // that differs from the bytes read leaves the data digest unset, which callers treat as a
  // mismatch.
  std::optional<HashAndSize> known_input;
};

struct JobOutcome {
  IoResult<void> result;
};

// The output reader of a CompressionStream.
class PipelineReader final : public AsyncRead {
 public:
  PipelineReader(AsyncReadPtr input, CompressorFn compressor,
                 std::shared_ptr<HashResultCell> data_cell,
                 std::shared_ptr<HashResultCell> file_cell, std::optional<HashAndSize> known_input)
      : input_(std::move(input)),
        compressor_(std::move(compressor)),
        state_(std::make_shared<PipelineState>()),
        data_cell_(std::move(data_cell)),
        file_cell_(std::move(file_cell)) {
    if (known_input) {
      state_->known_input = known_input;
      state_->data_digest.reset();
    }
  }

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    // Failure is permanent. The read that hits it returns the original error and later reads get
    // this general one, so a half-encoded stream cannot be resumed or mistaken for a finished one.
    if (failed_) co_return fail(IoError::other("the compression stream has failed"));
    // Answered before any work: this zero means an empty buffer, not the end of the stream, and
    // must not publish the file digest.
    if (buffer.empty()) co_return std::size_t{0};
    IoResult<void> batch{};
    // A batch can succeed without output while the codec is still buffering. Returning then would
    // give a count of 0, which the caller takes for the end, so batches continue until there are
    // bytes, the input is finished or an error occurs.
    while (output_offset_ >= state_->output.size() && !finished_ && batch) {
      batch = co_await next_batch();
    }
    if (!batch) {
      failed_ = true;
      co_return fail(std::move(batch).error());
    }
    // Finished and fully drained. The file digest has been ready since the last job, but it is
    // published only here, so its presence tells that the output was delivered to the end.
    if (output_offset_ >= state_->output.size()) {
      if (state_->file_result) file_cell_->set(*state_->file_result);
      co_return std::size_t{0};
    }
    std::size_t count = std::min(buffer.size(), state_->output.size() - output_offset_);
    std::memcpy(buffer.data(), state_->output.data() + output_offset_, count);
    output_offset_ += count;
    co_return count;
  }

 private:
  // Reads up to one batch of input, then hashes and encodes it on the compute pool.
  asio::awaitable<IoResult<void>> next_batch() {
    // Setting up the codec waits for the first read, so its errors surface there. The compressor
    // is one-shot: a failure sets failed_ in read_some, and after the last job finished_ keeps
    // this method from running again, so it is not called twice.
    if (!state_->encoder) {
      IoResult<std::unique_ptr<Encoder>> encoder = std::move(compressor_)();
      if (!encoder) co_return fail(std::move(encoder).error());
      state_->encoder = std::move(*encoder);
    }
    bool ended = false;
    // Only ChunkData::into_async_read creates this reader type here; other readers take the batch
    // path below.
    if (auto* bytes = dynamic_cast<BytesReader*>(input_.get())) {
      // The whole chunk in one job: the codec knows its size from the start and sizes its
      // tables for it, and nothing is copied.
      state_->whole = bytes->take_rest();
      ended = true;
    } else {
      std::vector<std::uint8_t>& input = state_->input;
      input.resize(CompressionStream::kBatchSize);
      std::size_t filled = 0;
      IoResult<std::size_t> count{std::size_t{0}};
      // Readers may return short counts, so the batch is filled up before a job is started. An
      // input of exactly 262144 bytes fills one batch without showing its end; the next call then
      // reads 0 and runs a job on an empty span with ended set, which closes the codec's stream.
      while (filled < input.size() && !ended) {
        count = co_await input_->read_some(std::span(input.data() + filled, input.size() - filled));
        if (!count) break;
        if (*count == 0) ended = true;
        filled += *count;
      }
      // The bytes gathered before the error are dropped unencoded, and no digest is published.
      if (!count) co_return fail(std::move(count).error());
      input.resize(filled);
    }
    // Safe to clear because read_some asks for a batch only once the old output is drained. The
    // offset must go back to 0 together with it, or the start of the new output would be skipped.
    state_->output.clear();
    output_offset_ = 0;
    // A named job: g++ 12 mishandles capturing lambda temporaries inside co_await.
    auto job = [state = state_, ended]() -> JobOutcome {
      return JobOutcome{run_job(*state, ended)};
    };
    JobOutcome outcome = co_await spawn_compute(std::move(job));
    if (!outcome.result) co_return fail(std::move(outcome.result).error());
    if (ended) {
      // From here on read_some only drains the output. The input is released early, and the data
      // digest is visible before the last output has been read. It stays unset when a known size
      // did not match.
      finished_ = true;
      input_.reset();
      if (state_->data_result) data_cell_->set(*state_->data_result);
    }
    co_return IoResult<void>{};
  }

  static IoResult<void> run_job(PipelineState& state, bool ended) {
    // For an empty in-memory chunk both sources are empty, so the fallback to state.input still
    // yields an empty span.
    std::span<const std::uint8_t> input =
        state.whole.empty() ? std::span<const std::uint8_t>(state.input) : state.whole.span();
    if (state.data_digest) state.data_digest->update(input);
    // Counted even when the digest is known, because the count is what the known size is checked
    // against.
    state.data_count += input.size();
    IoResult<void> encoded = state.encoder->encode(input, ended, state.output);
    // Releases the chunk on the success and the error path alike, before the output is hashed.
    state.whole = Bytes();
    if (!encoded) return encoded;
    // Covers exactly this batch because next_batch cleared the output first; leftover bytes would
    // be hashed and counted twice.
    state.file_digest->update(state.output);
    state.file_count += state.output.size();
    if (ended) {
      if (state.data_digest) {
        state.data_result = HashAndSize{state.data_digest->finish(), state.data_count};
      } else if (state.known_input && state.known_input->size == state.data_count) {
        state.data_result = *state.known_input;
      }
      state.file_result = HashAndSize{state.file_digest->finish(), state.file_count};
      state.data_digest.reset();
      state.file_digest.reset();
      state.encoder.reset();
    }
    return {};
  }

  AsyncReadPtr input_;
  CompressorFn compressor_;
  std::shared_ptr<PipelineState> state_;
  std::shared_ptr<HashResultCell> data_cell_;
  std::shared_ptr<HashResultCell> file_cell_;
  std::size_t output_offset_ = 0;
  bool finished_ = false;
  bool failed_ = false;
};

// Shared by hash_to_end and its posted jobs. One buffer is filled while the other is hashed, and
// the single permit of idle keeps two updates from overlapping.
struct HashJob {
  std::optional<Sha256> digest{std::in_place};
  std::vector<std::uint8_t> buffers[2];
  // Free while no block is being hashed.
  std::shared_ptr<Semaphore> idle = Semaphore::create(1);
};

}  // namespace

Compression stored_compression(CompressionType type) {
  switch (type) {
    case CompressionType::None:
      return Compression::None;
    case CompressionType::Brotli:
      return Compression::Brotli;
    case CompressionType::Zstd:
      return Compression::Zstd;
    case CompressionType::Xz:
      return Compression::Xz;
  }
  // Only for a value outside the enumerators, which the switch does not handle.
  return Compression::None;
}

CompressionLevel upload_level(const CompressionConfig& config) {
  // Passed on unclamped and whatever the type, so none with level 19 yields Precise(19). Bounds
  // are applied later by effective_level.
  if (config.level) return CompressionLevel::Precise(*config.level);
  switch (config.type) {
    case CompressionType::Brotli:
      return CompressionLevel::Precise(5);
    case CompressionType::Zstd:
      return CompressionLevel::Precise(8);
    case CompressionType::Xz:
      return CompressionLevel::Precise(2);
    case CompressionType::None:
      return CompressionLevel::Default();
  }
  return CompressionLevel::Default();
}

// Applied when the encoder is built. A zstd level of 30 becomes 22 where that is the library's
// maximum, an xz preset of -3 becomes 0, and Default takes the constant above before it is
// clamped.
std::int32_t effective_level(CompressionType type, CompressionLevel level) {
  switch (type) {
    case CompressionType::None:
      return 0;
    case CompressionType::Brotli:
      return clamp_level(level.precise().value_or(kBrotliDefaultQuality), BROTLI_MIN_QUALITY,
                         BROTLI_MAX_QUALITY);
    case CompressionType::Zstd:
      return clamp_level(level.precise().value_or(kZstdDefaultLevel), ZSTD_minCLevel(),
                         ZSTD_maxCLevel());
    case CompressionType::Xz:
      return clamp_level(level.precise().value_or(kXzDefaultPreset), 0, 9);
  }
  return 0;
}

// Hashes the bytes again on every call, on the calling thread, so callers that need the value more
// than once should keep it.
Hash ChunkData::hash() const {
  if (const Bytes* bytes = std::get_if<Bytes>(&value_)) return Hash::sha256_of(bytes->span());
  return std::get<Stream>(value_).hash;
}

std::uint64_t ChunkData::size() const {
  if (const Bytes* bytes = std::get_if<Bytes>(&value_)) return bytes->size();
  return std::get<Stream>(value_).size;
}

// The in-memory case must yield a BytesReader, since next_batch looks for that type to encode the
// chunk in one piece.
AsyncReadPtr ChunkData::into_async_read() && {
  if (Bytes* bytes = std::get_if<Bytes>(&value_)) {
    return std::make_unique<BytesReader>(std::move(*bytes));
  }
  return std::move(std::get<Stream>(value_).reader);
}

IoResult<std::unique_ptr<Encoder>> CompressorFn::operator()() && {
  std::int32_t level = effective_level(type_, level_);
  switch (type_) {
    case CompressionType::None:
      return std::unique_ptr<Encoder>(std::make_unique<PassThroughEncoder>());
    case CompressionType::Brotli:
      return BrotliEncoder::create(level);
    case CompressionType::Zstd:
      return ZstdEncoder::create(level);
    case CompressionType::Xz:
      return XzEncoder::create(level);
  }
  return fail(IoError::other("unknown compression type"));
}

// Cannot report a codec error: only type and level are recorded, and setup problems appear at the
// first read of the stream.
CompressorFn get_compressor_fn(CompressionType type, CompressionLevel level) {
  return CompressorFn(type, level);
}

CompressionStream CompressionStream::make(AsyncReadPtr input, CompressorFn compressor,
                                          std::optional<HashAndSize> known_input) {
  // Each cell is shared by the reader, which fills it, and the returned stream, which answers
  // queries from it. The reader is given copies before the originals are moved into the result.
  auto data = std::make_shared<HashResultCell>();
  auto file = std::make_shared<HashResultCell>();
  auto reader = std::make_unique<PipelineReader>(std::move(input), std::move(compressor), data,
                                                 file, known_input);
  return CompressionStream(std::move(reader), std::move(data), std::move(file));
}

CompressionStream CompressionStream::create(AsyncReadPtr input, CompressorFn compressor) {
  return make(std::move(input), std::move(compressor), std::nullopt);
}

CompressionStream CompressionStream::create_with_input_digest(AsyncReadPtr input,
                                                              CompressorFn compressor,
                                                              HashAndSize known_input) {
  return make(std::move(input), std::move(compressor), known_input);
}

// Still empty after a successful read to the end if the stream was created with a known digest
// whose size did not match the input.
std::optional<HashAndSize> CompressionStream::data_hash_and_size() const {
  const HashAndSize* value = data_->get();
  if (value == nullptr) return std::nullopt;
  return *value;
}

// Stays empty if the caller stops early, even when it already has the last output byte: the read
// that returns 0 is what sets it.
std::optional<HashAndSize> CompressionStream::file_hash_and_size() const {
  const HashAndSize* value = file_->get();
  if (value == nullptr) return std::nullopt;
  return *value;
}

asio::awaitable<IoResult<HashAndSize>> hash_to_end(AsyncRead& reader) {
  // Large blocks, and the next one is read while the last is hashed on the compute pool.
  constexpr std::size_t kBuffer = 1 << 20;
  // Held by shared ownership so a posted job keeps its buffer and digest alive even if this
  // coroutine is destroyed first.
  auto job = std::make_shared<HashJob>();
  std::uint64_t count = 0;
  std::size_t current = 0;
  bool ended = false;
  IoResult<std::size_t> read{std::size_t{0}};
  while (!ended) {
    std::vector<std::uint8_t>& buffer = job->buffers[current];
    buffer.resize(kBuffer);
    std::size_t filled = 0;
    while (filled < buffer.size()) {
      read = co_await reader.read_some(std::span(buffer.data() + filled, buffer.size() - filled));
      if (!read || *read == 0) break;
      filled += *read;
    }
    if (!read) break;
    // A block that is not full means the reader returned 0. For 2.5 MiB the blocks are 1, 1 and
    // 0.5 MiB and the third ends the loop; for exactly 1 MiB a second block of 0 bytes does.
    ended = filled < buffer.size();
    buffer.resize(filled);
    count += filled;
    // The job owns the permit while it hashes: the next block waits for it, not the read.
    SemaphorePermit idle = co_await job->idle->acquire();
    // The permit was acquired before posting, so updates run one after another in the order of the
    // input, as SHA-256 needs. The lambda is mutable because release changes the captured permit.
    auto update = [job, current, idle = std::move(idle)]() mutable {
      job->digest->update(job->buffers[current]);
      idle.release();
    };
    asio::post(compute_pool(), std::move(update));
    // Holding the permit for this block meant the previous block was already hashed, so the other
    // buffer is free to be refilled now.
    current ^= 1;
  }
  // Waits for the last posted update before finish reads the digest. The error path waits too, so
  // no hashing is still running when the error is returned.
  SemaphorePermit last = co_await job->idle->acquire();
  if (!read) co_return fail(std::move(read).error());
  Hash hash = job->digest->finish();
  co_return HashAndSize{hash, count};
}

}  // namespace kelvor::server::compression
