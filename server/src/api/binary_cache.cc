#include "api/binary_cache.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "access/http.h"
#include "api/mod.h"
#include "api/response_cache.h"
#include "kelvor/core/hash.h"
#include "kelvor/core/log.h"
#include "kelvor/core/runtime.h"
#include "kelvor/core/signing.h"
#include "kelvor/core/streams.h"
#include "lib.h"
#include "middleware.h"
#include "narinfo/narinfo.h"
#include "nix_manifest/mod.h"
#include "storage/storage.h"

namespace kelvor::server::binary_cache {
namespace {

namespace cache = database::entity::cache;
namespace chunk = database::entity::chunk;

// Blocks read from a chunk's reader are at most this large.
constexpr std::size_t kReaderBlockSize = 4096;
// Bytes read from a chunk's reader per hop to it.
constexpr std::size_t kReaderSpanSize = 256 * 1024;
// Chunk downloads opened ahead of the one being sent, counting that one.
constexpr std::size_t kChunkPrefetch = 2;

// The handler's span, a child of the current (request) span; each handler enters it for the
// rest of its run.
log::SpanRef handler_span(log::StaticText name) {
  return log::make_span(log::Level::Info, kLogTarget, name);
}

// Runs `f` with `span` entered, so that the errors it makes and the events it emits carry
// the handler's span. Never spans a suspension.
template <class F>
auto in_span(const log::SpanRef& span, F&& f) {
  log::SpanScope scope(span);
  return std::forward<F>(f)();
}

// The states that the layers installed (they live as long as the request); an assembly fault
// otherwise. Taken without copying their shared pointers, which every request would
// otherwise contend for.
struct Context {
  StateInner* state;
  RequestStateInner* request_state;
};
ServerResult<Context> context_of(const http::Request& request) {
  const auto* state = request.extensions().get<std::shared_ptr<StateInner>>();
  const auto* request_state = request.extensions().get<std::shared_ptr<RequestStateInner>>();
  if (state == nullptr || *state == nullptr || request_state == nullptr ||
      *request_state == nullptr) {
    return fail(ServerError(ErrorKind::InternalServerError));
  }
  return Context{state->get(), request_state->get()};
}

// Opens the state's database when it is not open yet.
asio::awaitable<ServerResult<void>> open_database_of(StateInner* state) {
  ServerResult<DatabaseHandle> opened = co_await state->database();
  if (!opened) co_return fail(std::move(opened).error());
  co_return ServerResult<void>();
}

// The store-path hash of a path parameter "<hash>.<extension>": NotFound unless the text after
// the first dot is exactly `extension`; InvalidStorePathHash for a malformed hash.
ServerResult<StorePathHash> split_path(std::string_view path, std::string_view extension) {
  std::size_t dot = path.find('.');
  if (dot == std::string_view::npos || path.substr(dot + 1) != extension) {
    return fail(ServerError(ErrorKind::NotFound));
  }
  Result<StorePathHash, KelvorError> hash = StorePathHash::create(std::string(path.substr(0, dot)));
  if (!hash) return fail(ServerError(hash.error()));
  return std::move(*hash);
}

// Pull on a cache found without the access check: the token's flags, plus pull when the
// cache is public. A caller who may not pull gets the answer of a path the cache does not
// hold, so that nobody can probe a private cache for the paths it holds.
ServerResult<void> require_pull_on(const RequestStateInner& request_state,
                                   const CacheName& cache_name, bool is_public) {
  token::CachePermission permission = access::permission_for_cache(request_state.auth, cache_name);
  if (is_public) permission.add_public_permissions();
  Result<void, token::Error> pulled = permission.require_pull();
  if (!pulled) return fail(ServerError(ErrorKind::NoSuchObject));
  return {};
}

ServerResult<void> require_pull_on(const RequestStateInner& request_state,
                                   const CacheName& cache_name, const cache::Model& cache) {
  return require_pull_on(request_state, cache_name, cache.is_public);
}

// The access check of nix-cache-info on a stored answer, as the check through the cache
// lookup makes it: pull on a live cache (public ones add it); a missing cache is NoSuchCache.
// Errors may show that the cache exists only to callers holding some flag on its name.
ServerResult<void> require_pull_on_cache(const RequestStateInner& request_state,
                                         const CacheName& cache_name, const CachedAnswer& answer) {
  token::CachePermission permission = access::permission_for_cache(request_state.auth, cache_name);
  if (!answer.found) {
    ServerError error(ErrorKind::NoSuchCache);
    error.discovery_permission = permission.can_discover();
    return fail(std::move(error));
  }
  if (answer.is_public) permission.add_public_permissions();
  Result<void, token::Error> pulled = permission.require_pull();
  if (!pulled) {
    ServerError error(pulled.error());
    error.discovery_permission = permission.can_discover();
    return fail(std::move(error));
  }
  return {};
}

// Key pairs parsed from their stored text, kept per thread: the few caches a server signs
// for are parsed once instead of on every request.
ServerResult<std::shared_ptr<const NixKeypair>> keypair_of(const std::string& text) {
  constexpr std::size_t kKept = 16;
  thread_local std::vector<std::pair<std::string, std::shared_ptr<const NixKeypair>>> kept;
  for (const auto& entry : kept) {
    if (entry.first == text) return entry.second;
  }
  Result<NixKeypair, KelvorError> parsed = NixKeypair::from_str(text);
  if (!parsed) return fail(ServerError(parsed.error()));
  if (kept.size() >= kKept) kept.erase(kept.begin());
  kept.emplace_back(text, std::make_shared<const NixKeypair>(std::move(*parsed)));
  return kept.back().second;
}

// The signed narinfo document of an object, as a stored answer. The signature of an earlier
// answer over the same key pair and fingerprint is taken instead of signing again
// (Ed25519 signatures are deterministic, so it is the same text).
ServerResult<CachedAnswer> signed_nar_info(const database::entity::object::Model& object,
                                           const cache::Model& cache,
                                           const database::entity::nar::Model& nar,
                                           const ResponseCache& responses) {
  KELVOR_ASSIGN_OR_RETURN(narinfo::NarInfo info, narinfo::to_nar_info(object, nar));
  KELVOR_ASSIGN_OR_RETURN(std::shared_ptr<const NixKeypair> keypair, keypair_of(cache.keypair));
  Result<std::string, KelvorError> fingerprint = info.fingerprint();
  if (!fingerprint) return fail(ServerError(fingerprint.error()));
  CachedAnswer answer;
  answer.found = true;
  answer.is_public = cache.is_public;
  Sha256 digest;
  digest.update(cache.keypair);
  digest.update(std::string_view("\n"));
  digest.update(*fingerprint);
  Hash signed_over = digest.finish();
  std::copy(signed_over.digest().begin(), signed_over.digest().end(), answer.signed_digest.begin());
  std::optional<std::string> signature =
      responses.signature_for(cache.name, object.store_path_hash, answer.signed_digest);
  info.signature = signature ? std::move(*signature) : keypair->sign(*fingerprint);
  KELVOR_ASSIGN_OR_RETURN(answer.body, nix_manifest::to_string(info));
  std::string line = "\nSig: " + *info.signature + "\n";
  if (std::size_t at = answer.body.find(line); at != std::string::npos) {
    answer.signature_begin = static_cast<std::uint32_t>(at + 6);
    answer.signature_size = static_cast<std::uint32_t>(info.signature->size());
  }
  return answer;
}

// A byte stream over a reader, in blocks of at most kReaderBlockSize bytes. Each hop to the
// reader fills a span of kReaderSpanSize bytes, which the blocks then share. Written to a
// sink, the rest of a file goes from the file itself, and other readers' spans go whole.
class ReaderStream final : public ByteStream {
 public:
  explicit ReaderStream(AsyncReadPtr reader) : reader_(std::move(reader)) {}

  asio::awaitable<IoResult<std::optional<Bytes>>> next() override {
    if (span_offset_ == span_.size()) {
      // A file ends at its size: no read is spent on finding its end.
      std::size_t want = kReaderSpanSize;
      if (FileRead* file = reader_->as_file()) {
        if (file->position() >= file->size()) co_return std::optional<Bytes>();
        want = static_cast<std::size_t>(
            std::min<std::uint64_t>(want, file->size() - file->position()));
      }
      IoResult<Bytes> filled = co_await read_chunk_async(*reader_, want);
      if (!filled) co_return fail(std::move(filled).error());
      span_ = std::move(*filled);
      span_offset_ = 0;
      if (span_.empty()) co_return std::optional<Bytes>();
    }
    std::size_t length = std::min(kReaderBlockSize, span_.size() - span_offset_);
    Bytes block = span_.slice(span_offset_, length);
    span_offset_ += length;
    co_return std::optional<Bytes>(std::move(block));
  }

  asio::awaitable<IoResult<void>> write_to(ByteSink& sink) override {
    if (span_offset_ < span_.size()) {
      asio::const_buffer rest(span_.data() + span_offset_, span_.size() - span_offset_);
      span_offset_ = span_.size();
      KELVOR_CO_TRY(co_await sink.write(std::span(&rest, 1)));
    }
    if (FileRead* file = reader_->as_file()) {
      // A stored chunk file does not change: its size when opened is where it ends.
      std::uint64_t position = file->position();
      if (position < file->size()) {
        KELVOR_CO_TRY(
            co_await sink.send_file(file->native_handle(), position, file->size() - position));
        file->advance(file->size() - position);
      }
      co_return IoResult<void>{};
    }
    std::vector<std::uint8_t> buffer(kReaderSpanSize);
    for (;;) {
      IoResult<std::size_t> read = co_await reader_->read_some(buffer);
      if (!read) co_return fail(std::move(read).error());
      if (*read == 0) co_return IoResult<void>{};
      asio::const_buffer data(buffer.data(), *read);
      KELVOR_CO_TRY(co_await sink.write(std::span(&data, 1)));
    }
  }

 private:
  AsyncReadPtr reader_;
  Bytes span_;
  std::size_t span_offset_ = 0;
};

// The bytes of one stored chunk file, checked against the size recorded for it. A file that
// ends early or runs long (a damaged disk, a partial copy) ends the stream with an error, so
// the response is cut off instead of looking complete; so does any read error. Each error is
// logged with the chunk's id. Counting costs one addition per block.
class CheckedChunkStream final : public ByteStream {
 public:
  CheckedChunkStream(ByteStreamPtr inner, const chunk::Model& chunk)
      : inner_(std::move(inner)), chunk_id_(chunk.id) {
    if (chunk.file_size && *chunk.file_size >= 0) {
      expected_ = static_cast<std::uint64_t>(*chunk.file_size);
    }
  }

  asio::awaitable<IoResult<std::optional<Bytes>>> next() override {
    IoResult<std::optional<Bytes>> item = co_await inner_->next();
    if (!item) co_return fail(chunk_error(item.error().to_string()));
    if (!item->has_value()) {
      if (expected_ && sent_ != *expected_) {
        co_return fail(
            chunk_error(fmt::format("the file ended after {} of its {} bytes", sent_, *expected_)));
      }
      co_return item;
    }
    sent_ += (*item)->size();
    if (expected_ && sent_ > *expected_) {
      co_return fail(chunk_error(fmt::format("the file is longer than its {} bytes", *expected_)));
    }
    co_return item;
  }

  // The same checks on the spans and file ranges the inner stream writes: a span or range
  // that would run past the recorded size is refused before any of it is sent.
  asio::awaitable<IoResult<void>> write_to(ByteSink& sink) override {
    CountingSink counting(*this, sink);
    IoResult<void> written = co_await inner_->write_to(counting);
    if (!written) {
      if (counting.pass_on) co_return written;
      co_return fail(chunk_error(written.error().to_string()));
    }
    if (expected_ && sent_ != *expected_) {
      co_return fail(
          chunk_error(fmt::format("the file ended after {} of its {} bytes", sent_, *expected_)));
    }
    co_return IoResult<void>{};
  }

 private:
  // Counts what passes into the real sink. Its errors (the sink's own, and its refusals, which
  // are logged as chunk errors already) are passed on as they are.
  class CountingSink final : public ByteSink {
   public:
    CountingSink(CheckedChunkStream& owner, ByteSink& sink) : owner_(owner), sink_(sink) {}
    asio::awaitable<IoResult<void>> write(std::span<const asio::const_buffer> buffers) override {
      std::uint64_t total = 0;
      for (const auto& buffer : buffers) total += buffer.size();
      KELVOR_CO_TRY(admit(total));
      co_return forwarded(co_await sink_.write(buffers));
    }
    asio::awaitable<IoResult<void>> send_file(int fd, std::uint64_t offset,
                                              std::uint64_t length) override {
      KELVOR_CO_TRY(admit(length));
      co_return forwarded(co_await sink_.send_file(fd, offset, length));
    }
    bool pass_on = false;

   private:
    IoResult<void> admit(std::uint64_t bytes) {
      if (owner_.expected_ && owner_.sent_ + bytes > *owner_.expected_) {
        pass_on = true;
        return fail(owner_.chunk_error(
            fmt::format("the file is longer than its {} bytes", *owner_.expected_)));
      }
      owner_.sent_ += bytes;
      return {};
    }
    IoResult<void> forwarded(IoResult<void> result) {
      if (!result) pass_on = true;
      return result;
    }
    CheckedChunkStream& owner_;
    ByteSink& sink_;
  };

  IoError chunk_error(std::string reason) const {
    std::string message = fmt::format("Chunk {} cannot be sent: {}", chunk_id_, reason);
    KELVOR_ERROR(kLogTarget, "{}", message);
    return IoError::other(std::move(message));
  }

  ByteStreamPtr inner_;
  std::int64_t chunk_id_;
  std::optional<std::uint64_t> expected_;  // absent when no file size was recorded
  std::uint64_t sent_ = 0;
};

// The byte stream of an opened chunk download, checked against the chunk's recorded size;
// nothing for a URL.
ByteStreamPtr checked_stream(storage::Download& download, const chunk::Model& chunk) {
  ByteStreamPtr stream;
  if (auto* streamed = download.as_stream()) {
    stream = std::move(streamed->stream);
  } else if (auto* reader = download.as_reader()) {
    stream = std::make_unique<ReaderStream>(std::move(reader->reader));
  } else {
    return nullptr;
  }
  return std::make_unique<CheckedChunkStream>(std::move(stream), chunk);
}

// The bytes recorded for the leading chunks whose rows hold a file size.
std::uint64_t recorded_leading_size(const database::ChunkList& chunks) {
  std::uint64_t total = 0;
  for (const auto& entry : *chunks) {
    if (!entry || !entry->file_size || *entry->file_size < 0) break;
    total += static_cast<std::uint64_t>(*entry->file_size);
  }
  return total;
}

// The chunks of one NAR of several chunks and the storage they are read from, shared by the
// tasks that open them.
struct ChunkSource {
  database::ChunkList chunks;  // every entry present
  storage::StorageBackendPtr storage;
};

// Opens the chunk at `index` of a NAR of several chunks, as a stream.
asio::awaitable<IoResult<ByteStreamPtr>> stream_chunk(std::size_t index,
                                                      std::shared_ptr<const ChunkSource> source) {
  const chunk::Model& chunk = *(*source->chunks)[index];
  asio::awaitable<ServerResult<storage::Download>> opening =
      source->storage->download_file_db(chunk.remote_file.value, true);
  ServerResult<storage::Download> download = co_await std::move(opening);
  if (!download) {
    std::string message =
        fmt::format("Chunk {} cannot be sent: {}", chunk.id, download.error().to_string());
    KELVOR_ERROR(kLogTarget, "{}", message);
    co_return fail(IoError::other(std::move(message)));
  }
  if (download->as_url() != nullptr) {
    co_return fail(IoError::other("URLs not supported for NAR reassembly"));
  }
  co_return checked_stream(*download, chunk);
}

// Opens the chunks of a NAR of several chunks: at once on the serving thread where the
// storage can do that without waiting (a local file whose path is cached), else in a task.
struct ChunkStreamer {
  asio::awaitable<IoResult<ByteStreamPtr>> operator()(
      std::size_t index, std::shared_ptr<const ChunkSource> source) const {
    return stream_chunk(index, std::move(source));
  }
  std::optional<IoResult<ByteStreamPtr>> open_now(std::size_t index,
                                                  const std::shared_ptr<const ChunkSource>& source,
                                                  bool& /*rest*/) const {
    const chunk::Model& chunk = *(*source->chunks)[index];
    std::optional<storage::Download> download =
        source->storage->download_file_db_now(chunk.remote_file.value);
    if (!download) return std::nullopt;
    ByteStreamPtr stream = checked_stream(*download, chunk);
    if (!stream) return std::nullopt;  // a URL: the task reports it
    return IoResult<ByteStreamPtr>(std::move(stream));
  }
};

// Chunk files are gathered in pipes of this size (page references, not copies), one group
// of files per pipe, when the storage keeps local files and the body goes to a sink that
// takes pipes.
constexpr std::size_t kGroupBytes = 1024 * 1024;
constexpr std::size_t kGroupPages = kGroupBytes / 4096;
// A group holds at most this many files: should a pipe turn out smaller than planned, the
// files that do not fit it stay open until sent.
constexpr std::size_t kGroupFiles = 64;

// Consecutive chunks [begin, end) of a NAR, gathered by one job.
struct ChunkGroup {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The groups of a NAR's chunks, in order: as many chunks as their recorded sizes let fill a
// pipe; a chunk without a recorded size, or too large for a pipe, is a group of its own.
std::deque<ChunkGroup> plan_groups(const database::ChunkList& chunks) {
  std::deque<ChunkGroup> groups;
  std::size_t pages = 0;
  for (std::size_t index = 0; index < chunks->size(); ++index) {
    const chunk::Model& chunk = *(*chunks)[index];
    std::size_t need = kGroupPages + 1;
    if (chunk.file_size && *chunk.file_size >= 0) {
      need = static_cast<std::size_t>((static_cast<std::uint64_t>(*chunk.file_size) + 4095) / 4096);
    }
    bool open = !groups.empty() && groups.back().end == index && need <= kGroupPages;
    if (open &&
        (pages + need > kGroupPages || groups.back().end - groups.back().begin >= kGroupFiles)) {
      open = false;
    }
    if (!open) {
      groups.push_back({index, index});
      pages = 0;
    }
    groups.back().end = index + 1;
    pages += need;
    if (need > kGroupPages) pages = kGroupPages;  // nothing joins it
  }
  return groups;
}

// The bytes of one group of chunk files: those gathered in a pipe, then those that stayed
// open, then the failure of the chunk after them, if any, logged with its chunk's id as a
// chunk that cannot be sent.
class GroupStream final : public ByteStream {
 public:
  GroupStream(ChunkGroup group, std::shared_ptr<const ChunkSource> source,
              storage::GatheredFiles gathered)
      : group_(group), source_(std::move(source)), gathered_(std::move(gathered)) {}

  asio::awaitable<IoResult<std::optional<Bytes>>> next() override {
    if (gathered_.pipe_bytes > 0) {
      std::vector<std::uint8_t> block(std::min(kReaderBlockSize, gathered_.pipe_bytes));
      ssize_t got = ::read(gathered_.pipe->read_end(), block.data(), block.size());
      if (got <= 0) co_return fail(IoError::other("the gathered chunk files were lost"));
      block.resize(static_cast<std::size_t>(got));
      gathered_.pipe_bytes -= block.size();
      co_return std::optional<Bytes>(Bytes(std::move(block)));
    }
    while (open_ < gathered_.opened.size()) {
      if (!current_) current_ = open_stream(open_);
      IoResult<std::optional<Bytes>> item = co_await current_->next();
      if (!item || item->has_value()) co_return item;
      current_.reset();
      ++open_;
    }
    if (gathered_.failure) co_return fail(failure_error());
    co_return std::optional<Bytes>();
  }

  asio::awaitable<IoResult<void>> write_to(ByteSink& sink) override {
    if (gathered_.pipe_bytes > 0) {
      std::size_t length = gathered_.pipe_bytes;
      gathered_.pipe_bytes = 0;
      KELVOR_CO_TRY(co_await sink.send_pipe(gathered_.pipe->read_end(), length));
    }
    gathered_.pipe.reset();
    for (; open_ < gathered_.opened.size(); ++open_) {
      if (!current_) current_ = open_stream(open_);
      KELVOR_CO_TRY(co_await current_->write_to(sink));
      current_.reset();
    }
    if (gathered_.failure) co_return fail(failure_error());
    co_return IoResult<void>{};
  }

 private:
  const chunk::Model& chunk_at(std::size_t offset) const {
    return *(*source_->chunks)[group_.begin + offset];
  }

  ByteStreamPtr open_stream(std::size_t index) {
    return checked_stream(gathered_.opened[index], chunk_at(gathered_.gathered + index));
  }

  IoError failure_error() const {
    using Kind = storage::GatheredFiles::Failure::Kind;
    const storage::GatheredFiles::Failure& failure = *gathered_.failure;
    const chunk::Model& chunk = chunk_at(gathered_.gathered + gathered_.opened.size());
    std::uint64_t recorded =
        chunk.file_size ? static_cast<std::uint64_t>(*chunk.file_size) : failure.size;
    std::string reason;
    switch (failure.kind) {
      case Kind::Longer:
        reason = fmt::format("the file is longer than its {} bytes", recorded);
        break;
      case Kind::Shorter:
        reason = fmt::format("the file ended after {} of its {} bytes", failure.size, recorded);
        break;
      case Kind::Unavailable:
      case Kind::Read:
        reason = failure.text;
        break;
    }
    std::string message = fmt::format("Chunk {} cannot be sent: {}", chunk.id, reason);
    KELVOR_ERROR(kLogTarget, "{}", message);
    return IoError::other(std::move(message));
  }

  ChunkGroup group_;
  std::shared_ptr<const ChunkSource> source_;
  storage::GatheredFiles gathered_;
  std::size_t open_ = 0;  // the files of `opened` sent so far
  ByteStreamPtr current_;
};

// The files of a group's chunks, with their recorded sizes.
std::vector<storage::FileToGather> files_of(ChunkGroup group, const ChunkSource& source) {
  std::vector<storage::FileToGather> files;
  files.reserve(group.end - group.begin);
  for (std::size_t index = group.begin; index < group.end; ++index) {
    const chunk::Model& chunk = *(*source.chunks)[index];
    storage::FileToGather file{&chunk.remote_file.value, std::nullopt};
    if (chunk.file_size && *chunk.file_size >= 0) {
      file.size = static_cast<std::uint64_t>(*chunk.file_size);
    }
    files.push_back(file);
  }
  return files;
}

// Gathers one group of chunk files, on the blocking pool.
asio::awaitable<IoResult<ByteStreamPtr>> gather_group(ChunkGroup group,
                                                      std::shared_ptr<const ChunkSource> source) {
  auto job = [group, source]() -> std::optional<storage::GatheredFiles> {
    return source->storage->gather_files(files_of(group, *source), kGroupBytes);
  };
  std::optional<storage::GatheredFiles> gathered = co_await spawn_blocking(std::move(job));
  if (!gathered) co_return fail(IoError::other("the storage cannot gather chunk files"));
  co_return std::make_unique<GroupStream>(group, std::move(source), std::move(*gathered));
}

// NAR bodies being sent in groups of chunk files by this process.
std::atomic<int> group_bodies{0};

// Gathers the groups of chunk files. A body sent alone has each group gathered on the blocking
// pool, beside the serving thread that sends the group before it: two CPUs work on the one
// download. While other bodies are sent too, the CPUs all have work, and the hand-offs to the
// pool and back only add their cost (about 6% more CPU per MB at eight downloads): a group is
// then gathered at once on the serving thread, as far as its files can be had without waiting
// for the disk (the usual case for chunks read lately), and the rest of it, from the first
// file that cannot, on the blocking pool.
struct GroupGatherer {
  asio::awaitable<IoResult<ByteStreamPtr>> operator()(
      ChunkGroup group, std::shared_ptr<const ChunkSource> source) const {
    return gather_group(group, std::move(source));
  }
  std::optional<IoResult<ByteStreamPtr>> open_now(ChunkGroup& group,
                                                  const std::shared_ptr<const ChunkSource>& source,
                                                  bool& rest) const {
    if (group_bodies.load(std::memory_order_relaxed) < 2) return std::nullopt;
    std::optional<storage::GatheredFiles> gathered =
        source->storage->gather_files_now(files_of(group, *source), kGroupBytes);
    if (!gathered || (gathered->gathered == 0 && !gathered->failure)) return std::nullopt;
    const ChunkGroup head{group.begin, group.begin + gathered->gathered};
    rest = !gathered->failure && head.end < group.end;
    if (rest) group.begin = head.end;
    return IoResult<ByteStreamPtr>(
        std::make_unique<GroupStream>(head, source, std::move(*gathered)));
  }
};

// The body of a NAR of several chunks, with the bytes their rows record announced to the
// sink, so that a sink that frames its writes frames them together. Each chunk's file is held
// to its row's size (a file of another length ends the stream with an error first), so the
// announcement is met whenever the body completes. Only the leading chunks whose sizes are
// recorded are announced. Written whole into a sink that takes pipes, from storage that keeps
// local files, the chunk files go in groups, each gathered in a pipe (see GroupGatherer) while
// the group before it is sent (two groups at a time); otherwise chunk by chunk, each opened
// while the one before it is sent.
class NarBody final : public ByteStream {
 public:
  NarBody(std::shared_ptr<const ChunkSource> source, std::uint64_t recorded)
      : source_(std::move(source)), recorded_(recorded) {}
  ~NarBody() override {
    if (counted_) group_bodies.fetch_sub(1, std::memory_order_relaxed);
  }

  asio::awaitable<IoResult<std::optional<Bytes>>> next() override {
    if (!merged_) merged_ = by_chunk();
    IoResult<std::optional<Bytes>> item = co_await merged_->next();
    if (item && item->has_value()) yielded_ += (*item)->size();
    co_return item;
  }

  asio::awaitable<IoResult<void>> write_to(ByteSink& sink) override {
    if (recorded_ > yielded_) sink.announce(recorded_ - yielded_);
    if (!merged_) {
      if (sink.takes_pipes() && source_->storage->gathers_files()) {
        counted_ = true;
        group_bodies.fetch_add(1, std::memory_order_relaxed);
        merged_ = by_group();
      } else {
        merged_ = by_chunk();
      }
    }
    co_return co_await merged_->write_to(sink);
  }

 private:
  ByteStreamPtr by_chunk() const {
    std::deque<std::size_t> queue(source_->chunks->size());
    for (std::size_t index = 0; index < queue.size(); ++index) queue[index] = index;
    return merge_chunks(std::move(queue), ChunkStreamer{}, source_, kChunkPrefetch);
  }
  ByteStreamPtr by_group() const {
    return merge_chunks(plan_groups(source_->chunks), GroupGatherer{}, source_, kChunkPrefetch);
  }

  std::shared_ptr<const ChunkSource> source_;
  std::uint64_t recorded_;
  std::uint64_t yielded_ = 0;
  ByteStreamPtr merged_;
  bool counted_ = false;  // counted in group_bodies
};

// IncompleteNar when a chunk reference no longer points to a chunk.
ServerResult<void> require_complete(const database::ChunkList& chunks) {
  for (const auto& entry : *chunks) {
    if (!entry) return fail(ServerError(ErrorKind::IncompleteNar));
  }
  return {};
}

// The answer of a NAR stored as one chunk, from its opened download.
http::Response one_chunk_response(storage::Download download, const chunk::Model& chunk) {
  if (auto* url = download.as_url()) {
    http::Response redirect(http::Status::temporary_redirect);
    redirect.headers().set(http::Field::location, url->url);
    return redirect;
  }
  return http::Response::streamed(http::Status::ok, checked_stream(download, chunk), std::nullopt);
}

// Opens the only chunk of a NAR (a URL when the backend offers one) and answers with it.
asio::awaitable<ServerResult<http::Response>> answer_one_chunk(storage::StorageBackendPtr storage,
                                                               chunk::Model chunk) {
  asio::awaitable<ServerResult<storage::Download>> opening =
      storage->download_file_db(chunk.remote_file.value, false);
  ServerResult<storage::Download> download = co_await std::move(opening);
  if (!download) co_return fail(std::move(download).error());
  co_return one_chunk_response(std::move(download).value(), chunk);
}

// Answers a NAR of several chunks with their stored bytes, streamed in order.
asio::awaitable<ServerResult<http::Response>> answer_chunks(storage::StorageBackendPtr storage,
                                                            database::ChunkList chunks) {
  co_return http::Response::streamed(
      http::Status::ok, stream_nar_chunks(std::move(chunks), std::move(storage)), std::nullopt);
}

}  // namespace

Result<void, nix_manifest::Error> NixCacheInfo::serialize(
    nix_manifest::serializer::Serializer& writer) const {
  KELVOR_TRY(writer.begin_record());
  KELVOR_TRY(writer.write_bool("WantMassQuery", want_mass_query));
  KELVOR_TRY(writer.write_path("StoreDir", store_dir));
  KELVOR_TRY(writer.write_i32("Priority", priority));
  return {};
}

namespace {

// The nix-cache-info answer read from the database: the document of a live cache, or none.
asio::awaitable<ServerResult<CachedAnswer>> read_cache_info(DatabaseHandle database,
                                                            CacheName cache_name) {
  ServerResult<cache::Model> cache = co_await database.find_cache(cache_name);
  if (!cache) {
    if (cache.error().kind != ErrorKind::NoSuchCache) co_return fail(std::move(cache).error());
    co_return CachedAnswer{};
  }
  NixCacheInfo info{true, cache->store_dir, cache->priority};
  ServerResult<std::string> text = nix_manifest::to_string(info);
  if (!text) co_return fail(std::move(text).error());
  CachedAnswer answer;
  answer.found = true;
  answer.is_public = cache->is_public;
  answer.body = std::move(*text);
  co_return answer;
}

}  // namespace

asio::awaitable<ServerResult<http::Response>> get_nix_cache_info(http::Request& request) {
  log::SpanRef span = handler_span("get_nix_cache_info");
  log::SpanScope entered(span);
  KELVOR_CO_ASSIGN_OR_RETURN(Context context, context_of(request));
  Result<CacheName, http::Response> cache_name = api::cache_name_param(request);
  if (!cache_name) co_return std::move(cache_name).error();

  // The handle lives as long as the state: used in place, not copied.
  DatabaseHandle* database = context.state->database_if_open();
  if (database == nullptr) {
    KELVOR_CO_TRY(co_await open_database_of(context.state));
    database = context.state->database_if_open();
  }
  ResponseCache& responses = context.state->responses();
  constexpr ResponseCache::Kind kKind = ResponseCache::Kind::CacheInfo;
  std::optional<CachedAnswer> answer = responses.find(kKind, cache_name->as_str(), {}, *database);
  if (!answer) {
    ResponseCache::Ticket ticket = responses.ticket(kKind, {});
    // The awaitable is made first so that no temporary of the call lives across the
    // suspension.
    asio::awaitable<ServerResult<CachedAnswer>> reading = read_cache_info(*database, *cache_name);
    ServerResult<CachedAnswer> read = co_await std::move(reading);
    if (!read) {
      // As the access check through the lookup: only callers with a flag on the name may
      // learn of the cache.
      ServerError error = std::move(read).error();
      error.discovery_permission =
          access::permission_for_cache(context.request_state->auth, *cache_name).can_discover();
      co_return fail(std::move(error));
    }
    responses.store(kKind, cache_name->as_str(), {}, ticket, *read);
    answer = std::move(*read);
  }
  KELVOR_CO_TRY(in_span(
      span, [&] { return require_pull_on_cache(*context.request_state, *cache_name, *answer); }));
  context.request_state->public_cache = answer->is_public;
  co_return http::Response::with_body(http::Status::ok, std::move(answer->body),
                                      kNixCacheInfoContentType);
}

asio::awaitable<ServerResult<http::Response>> get_store_path_info(http::Request& request) {
  log::SpanRef span = handler_span("get_store_path_info");
  log::SpanScope entered(span);
  KELVOR_CO_ASSIGN_OR_RETURN(Context context, context_of(request));
  Result<CacheName, http::Response> cache_name = api::cache_name_param(request);
  if (!cache_name) co_return std::move(cache_name).error();
  Result<std::string, http::Response> path = request.param("path");
  if (!path) co_return std::move(path).error();

  KELVOR_CO_ASSIGN_OR_RETURN(StorePathHash store_path_hash,
                             in_span(span, [&] { return split_path(*path, "narinfo"); }));
  in_span(span, [&] {
    KELVOR_DEBUG(kLogTarget, "Received request for {}.narinfo in {}", store_path_hash.as_str(),
                 cache_name->debug_string());
  });

  DatabaseHandle* database = context.state->database_if_open();
  if (database == nullptr) {
    KELVOR_CO_TRY(co_await open_database_of(context.state));
    database = context.state->database_if_open();
  }
  ResponseCache& responses = context.state->responses();
  constexpr ResponseCache::Kind kKind = ResponseCache::Kind::NarInfo;
  std::optional<CachedAnswer> answer =
      responses.find(kKind, cache_name->as_str(), store_path_hash.as_str(), *database);
  if (answer) {
    // The object is looked up before any permission check: a missing one is NotFound for
    // every caller.
    if (!answer->found)
      co_return fail(in_span(span, [] { return ServerError(ErrorKind::NoSuchObject); }));
    KELVOR_CO_TRY(in_span(span, [&] {
      return require_pull_on(*context.request_state, *cache_name, answer->is_public);
    }));
    context.request_state->public_cache = answer->is_public;
    co_return http::Response::with_body(http::Status::ok, std::move(answer->body),
                                        narinfo::kNarInfoContentType);
  }

  ResponseCache::Ticket ticket = responses.ticket(kKind, store_path_hash.as_str());
  ServerResult<database::ObjectLookup> found =
      co_await database->find_object_and_chunks_by_store_path_hash(*cache_name, store_path_hash,
                                                                   false);
  if (!found) {
    if (found.error().kind == ErrorKind::NoSuchObject) {
      responses.store(kKind, cache_name->as_str(), store_path_hash.as_str(), ticket,
                      CachedAnswer{});
    }
    co_return fail(std::move(found).error());
  }
  // Named references, not a structured binding: lambdas below capture them, which clang 14
  // (the fuzz build) does not allow for bindings.
  const auto& object = std::get<0>(*found);
  const auto& cache = std::get<1>(*found);
  const auto& nar = std::get<2>(*found);

  // Made before the permission check so that it can be kept for any caller; its own errors
  // are answered only to callers that may pull.
  ServerResult<CachedAnswer> made =
      in_span(span, [&] { return signed_nar_info(object, cache, nar, responses); });
  KELVOR_CO_TRY(
      in_span(span, [&] { return require_pull_on(*context.request_state, *cache_name, cache); }));
  context.request_state->public_cache = cache.is_public;
  if (!made) co_return fail(std::move(made).error());
  responses.store(kKind, cache_name->as_str(), store_path_hash.as_str(), ticket, *made);
  co_return http::Response::with_body(http::Status::ok, std::move(made->body),
                                      narinfo::kNarInfoContentType);
}

asio::awaitable<ServerResult<http::Response>> get_nar(http::Request& request) {
  log::SpanRef span = handler_span("get_nar");
  log::SpanScope entered(span);
  KELVOR_CO_ASSIGN_OR_RETURN(Context context, context_of(request));
  Result<CacheName, http::Response> cache_name = api::cache_name_param(request);
  if (!cache_name) co_return std::move(cache_name).error();
  Result<std::string, http::Response> path = request.param("path");
  if (!path) co_return std::move(path).error();

  KELVOR_CO_ASSIGN_OR_RETURN(StorePathHash store_path_hash,
                             in_span(span, [&] { return split_path(*path, "nar"); }));
  in_span(span, [&] {
    KELVOR_DEBUG(kLogTarget, "Received request for {}.nar in {}", store_path_hash.as_str(),
                 cache_name->debug_string());
  });

  KELVOR_CO_ASSIGN_OR_RETURN(DatabaseHandle database, co_await context.state->database());
  ResponseCache& responses = context.state->responses();
  constexpr ResponseCache::Kind kKind = ResponseCache::Kind::NarDownload;
  std::optional<CachedAnswer> kept =
      responses.find(kKind, cache_name->as_str(), store_path_hash.as_str(), database);
  if (kept && kept->found && kept->download && kept->chunks) {
    // The rows of a download served lately, every chunk present: the checks and the access
    // time update of a download are made as after a lookup.
    KELVOR_CO_TRY(in_span(span, [&] {
      return require_pull_on(*context.request_state, *cache_name, kept->is_public);
    }));
    context.request_state->public_cache = kept->is_public;
    KELVOR_CO_ASSIGN_OR_RETURN(
        bool recorded,
        co_await database.bump_object_last_accessed_if_present(std::get<0>(*kept->download).id));
    if (recorded) {
      KELVOR_CO_ASSIGN_OR_RETURN(storage::StorageBackendPtr storage,
                                 co_await context.state->storage());
      asio::awaitable<ServerResult<http::Response>> answer =
          kept->chunks->size() == 1 ? answer_one_chunk(std::move(storage), *kept->chunks->front())
                                    : answer_chunks(std::move(storage), std::move(kept->chunks));
      co_return co_await std::move(answer);
    }
    // The object is gone since its rows were kept: the lookup decides the answer.
    context.request_state->public_cache = false;
  }

  ResponseCache::Ticket ticket = responses.ticket(kKind, store_path_hash.as_str());
  // The access time is recorded in the lookup's own unit of work when the checks below will
  // pass, which the caller's pull flags (taken before) and the rows decide.
  token::CachePermission permission =
      access::permission_for_cache(context.request_state->auth, *cache_name);
  database::PullAccess pull_access{permission.pull, false};
  permission.add_public_permissions();
  pull_access.if_public = permission.pull;
  KELVOR_CO_ASSIGN_OR_RETURN(
      database::DownloadLookup lookup,
      co_await database.find_nar_and_bump_last_accessed(*cache_name, store_path_hash, pull_access));
  // Named references, as above.
  auto& object = std::get<0>(lookup.found);
  auto& cache = std::get<1>(lookup.found);
  database::ChunkList& chunks = lookup.chunks;

  KELVOR_CO_TRY(
      in_span(span, [&] { return require_pull_on(*context.request_state, *cache_name, cache); }));
  context.request_state->public_cache = cache.is_public;

  KELVOR_CO_TRY(in_span(span, [&] { return require_complete(chunks); }));
  {
    CachedAnswer rows;
    rows.found = true;
    rows.is_public = cache.is_public;
    rows.download = std::make_shared<const database::ObjectLookup>(lookup.found);
    rows.chunks = chunks;
    responses.store(kKind, cache_name->as_str(), store_path_hash.as_str(), ticket, std::move(rows));
  }

  if (!lookup.recorded) {
    // The checks passed where the lookup's unit saw a reason not to record: record it now.
    lookup.recorded.emplace(co_await database.bump_object_last_accessed(object.id));
  }
  KELVOR_CO_TRY(std::move(*lookup.recorded));

  KELVOR_CO_ASSIGN_OR_RETURN(storage::StorageBackendPtr storage, co_await context.state->storage());
  asio::awaitable<ServerResult<http::Response>> answer =
      chunks->size() == 1 ? answer_one_chunk(std::move(storage), *chunks->front())
                          : answer_chunks(std::move(storage), std::move(chunks));
  co_return co_await std::move(answer);
}

ByteStreamPtr stream_nar_chunks(database::ChunkList chunks, storage::StorageBackendPtr storage) {
  std::uint64_t recorded = recorded_leading_size(chunks);
  auto source =
      std::make_shared<const ChunkSource>(ChunkSource{std::move(chunks), std::move(storage)});
  return std::make_unique<NarBody>(std::move(source), recorded);
}

ByteStreamPtr stream_nar_chunks(std::deque<chunk::Model> chunks,
                                storage::StorageBackendPtr storage) {
  auto list = std::make_shared<std::vector<std::optional<chunk::Model>>>();
  list->reserve(chunks.size());
  for (auto& entry : chunks) list->emplace_back(std::move(entry));
  return stream_nar_chunks(database::ChunkList(std::move(list)), std::move(storage));
}

http::Router get_router() {
  http::Router router;
  router.route(http::Method::get, "/:cache/nix-cache-info", api::handler(get_nix_cache_info));
  router.route(http::Method::get, "/:cache/:path", api::handler(get_store_path_info));
  router.route(http::Method::get, "/:cache/nar/:path", api::handler(get_nar));
  return router;
}

}  // namespace kelvor::server::binary_cache
