#include "api/v1/upload_path.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "access/http.h"
#include "api/mod.h"
#include "chunking/chunking.h"
#include "database/changes.h"
#include "kelvor/core/finally.h"
#include "kelvor/core/json.h"
#include "kelvor/core/log.h"
#include "kelvor/core/runtime.h"
#include "kelvor/core/streams.h"
#include "kelvor/core/sync.h"
#include "middleware.h"
#include "nix_manifest/serializer.h"

namespace kelvor::server::api::v1::upload_path {
namespace {

namespace cache = database::cache;
namespace chunk = database::chunk;
namespace chunkref = database::chunkref;
namespace nar = database::nar;
namespace object = database::object;
using compression::ChunkData;
using compression::CompressionLevel;
using database::ChunkGuard;
using database::HoldBatch;
using database::KelvorDatabase;
using database::NarGuard;
using database::sql::insert_columns;
using database::sql::Value;

constexpr std::string_view kConversionError = "out of range integral type conversion attempted";
constexpr std::string_view kBadNarHashOrSize = "Bad NAR Hash or Size";
constexpr std::string_view kBadChunkHashOrSize = "Bad chunk hash or size";

// The handler's INFO span, a child of the current (request) span; each handler enters it
// for the rest of its run.
log::SpanRef handler_span() { return log::make_span(log::Level::Info, kLogTarget, "upload_path"); }

// A RequestError made inside `span`, so its trace shows the handler.
ServerError request_error_in(const log::SpanRef& span, std::string message) {
  log::SpanScope scope(span);
  return ServerError::request_error(std::move(message));
}

// Statement parameters, in order (built outside the coroutines: g++ 12 mishandles braced lists
// in their bodies).
template <class... T>
std::vector<Value> bind(T... values) {
  std::vector<Value> params;
  params.reserve(sizeof...(T));
  (params.emplace_back(std::move(values)), ...);
  return params;
}

ServerError database_error(const database::sql::Error& error) {
  return database::database_error(error);
}

// Reports end of data after `limit` bytes and never reads past them.
class LimitedReader final : public AsyncRead {
 public:
  LimitedReader(AsyncReadPtr inner, std::uint64_t limit)
      : inner_(std::move(inner)), remaining_(limit) {}

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    if (remaining_ == 0 || buffer.empty()) co_return std::size_t{0};
    std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining_));
    IoResult<std::size_t> count = co_await inner_->read_some(buffer.first(wanted));
    if (count) remaining_ -= *count;
    co_return count;
  }

 private:
  AsyncReadPtr inner_;
  std::uint64_t remaining_;
};

bool is_printable_or_tab(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
}

Result<UploadPathNarInfo, std::string> parse_nar_info(std::string_view text) {
  auto info = json::from_str<UploadPathNarInfo>(text);
  if (!info) return fail(info.error().to_string());
  return std::move(*info);
}

}  // namespace

asio::awaitable<Result<UploadPathNarInfo, std::string>> read_nar_info(
    std::optional<std::string> preamble_size, std::optional<std::string> info_header,
    AsyncRead& body) {
  if (!preamble_size) {
    if (!info_header) co_return fail(std::string("X-Kelvor-Nar-Info must be set"));
    co_return parse_nar_info(*info_header);
  }
  Result<std::uint64_t, std::string> size = parse_preamble_size(*preamble_size);
  if (!size) co_return fail(std::move(size).error());
  if (*size > kMaxNarInfoPreambleSize) co_return fail(std::string("Upload info is too large"));
  IoResult<Bytes> preamble = co_await read_chunk_async(body, static_cast<std::size_t>(*size));
  if (!preamble) co_return fail(preamble.error().to_string());
  if (preamble->size() < *size) {
    co_return fail(std::string("Upload info doesn't match specified size"));
  }
  co_return parse_nar_info(preamble->as_string_view());
}

namespace {

ServerResult<cache::Model> require_push(cache::Model cache, token::CachePermission& permission) {
  Result<void, token::Error> allowed = permission.require_push();
  if (!allowed) return fail(ServerError(allowed.error()));
  return cache;
}

std::optional<std::string> header_text(const http::Request& request, std::string_view name) {
  std::optional<std::string_view> value = request.header(name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

std::optional<std::string> uploader_name(const RequestStateInner& request_state) {
  const token::Token* token = request_state.auth.token.get();
  if (token == nullptr) return std::nullopt;
  return token->sub();
}

Result<std::optional<chunkref::Model>, database::sql::Error> read_missing_chunkref(
    const std::optional<database::sql::Row>& row) {
  if (!row) return std::optional<chunkref::Model>();
  auto model = chunkref::Model::from_query_result(*row, "");
  if (!model) return fail(std::move(model).error());
  return std::optional<chunkref::Model>(std::move(*model));
}

// Whether the NAR has a chunk reference that lost its chunk.
asio::awaitable<ServerResult<bool>> nar_is_incomplete(KelvorDatabase database,
                                                      std::int64_t nar_id) {
  auto row = co_await database.query_one(
      std::string("SELECT * FROM \"chunkref\" WHERE \"chunkref\".\"nar_id\" = $1 AND "
                  "\"chunkref\".\"chunk_id\" IS NULL LIMIT 1"),
      bind(nar_id));
  if (!row) co_return fail(database_error(row.error()));
  auto missing = read_missing_chunkref(*row);
  if (!missing) co_return fail(database_error(missing.error()));
  co_return missing->has_value();
}

// The common table expression "gone" that deletes the object of the store path in the cache
// (when `only_if` names a query with a row), and the condition that makes an insert of the
// same statement wait for it: sub-statements of one statement see one snapshot, so the
// insert must run after the delete, or the unique key of the old row would refuse it.
std::pair<std::string, std::string> object_gone(const object::ActiveModel& model,
                                                std::vector<Value>& params,
                                                std::string_view only_if = {}) {
  params.emplace_back(*model.cache_id);
  params.emplace_back(*model.store_path_hash);
  std::string gone = fmt::format(
      "\"gone\" AS (DELETE FROM \"object\" WHERE \"object\".\"cache_id\" = ${} AND "
      "\"object\".\"store_path_hash\" = ${}{} RETURNING 1)",
      params.size() - 1, params.size(),
      only_if.empty() ? std::string() : fmt::format(" AND EXISTS (SELECT 1 FROM {})", only_if));
  return {std::move(gone), "(SELECT COUNT(*) FROM \"gone\") >= 0"};
}

// Deletes the object of the store path in the cache, then inserts its new row (on
// PostgreSQL in one statement).
Result<void, database::sql::Error> replace_object(database::sql::Link& txn,
                                                  const object::ActiveModel& model) {
  if (txn.engine() == database::sql::Engine::Postgres) {
    std::vector<Value> params;
    auto [gone, after_gone] = object_gone(model, params);
    auto [columns, placeholders] = insert_columns(model.values(), params);
    auto inserted =
        txn.execute(fmt::format("WITH {} INSERT INTO \"object\" ({}) SELECT {} WHERE {}", gone,
                                columns, placeholders, after_gone),
                    params);
    if (!inserted) return fail(std::move(inserted).error());
    if (inserted->rows_affected != 1) {
      return fail(database::sql::Error::other("the insert wrote no row"));
    }
    return {};
  }
  auto deleted = txn.execute(
      "DELETE FROM \"object\" WHERE \"object\".\"cache_id\" = $1 AND "
      "\"object\".\"store_path_hash\" = $2",
      bind(*model.cache_id, *model.store_path_hash));
  if (!deleted) return fail(std::move(deleted).error());
  auto inserted = txn.insert(model);
  if (!inserted) return fail(std::move(inserted).error());
  return {};
}

object::ActiveModel object_row(const UploadPathNarInfo& nar_info, std::int64_t cache_id,
                               std::int64_t nar_id, std::optional<std::string> username) {
  object::ActiveModel model = to_active_model(nar_info);
  model.cache_id = cache_id;
  model.nar_id = nar_id;
  model.created_at = database::sql::now_utc();
  model.created_by = std::move(username);
  return model;
}

// ---- deduplicated road ----

// The holds released by the final statements of an upload, once they have committed.
using Released = std::shared_ptr<HoldBatch::Release>;

// Runs an upload's final statements (`job`), which write the object of `store_path_hash`, in
// a commit group. After the commit the holds they released count as released, and answers
// kept for that store path are no longer served (also after a failed commit, which may still
// have reached the database, as when the connection broke on the way back).
asio::awaitable<Result<void, database::sql::Error>> commit_final(KelvorDatabase database,
                                                                 database::CommitJob job,
                                                                 HoldBatch holds, Released released,
                                                                 std::string store_path_hash) {
  auto committed = co_await database.commit_groups().run(database, std::move(job));
  database::changes::object_changed(store_path_hash);
  if (committed) holds.released(*released);
  co_return committed;
}

Result<void, database::sql::Error> dedup_statements(database::sql::Link& txn,
                                                    const object::ActiveModel& model,
                                                    std::int64_t nar_id, HoldBatch holds,
                                                    const Released& released) {
  auto held = holds.verify_in(txn);
  if (!held) return fail(std::move(held).error());
  // The rows written below reference what the upload holds, so its holds end in the same
  // commit. They are released first: every transaction that lowers counts locks hold rows
  // before nar and chunk rows.
  auto release = holds.release_in(txn);
  if (!release) return fail(std::move(release).error());
  *released = *release;
  auto replaced = replace_object(txn, model);
  if (!replaced) return fail(std::move(replaced).error());
  nar::ActiveModel hint;
  hint.id = nar_id;
  hint.completeness_hint = true;
  auto updated = txn.update(hint);
  if (!updated) return fail(std::move(updated).error());
  return {};
}

asio::awaitable<Result<void, database::sql::Error>> dedup_transaction(KelvorDatabase database,
                                                                      object::ActiveModel model,
                                                                      std::int64_t nar_id,
                                                                      HoldBatch holds) {
  auto released = std::make_shared<HoldBatch::Release>();
  database::CommitJob job = [model, nar_id, holds, released](database::sql::Link& txn) {
    return dedup_statements(txn, model, nar_id, holds, released);
  };
  std::string store_path_hash = model.store_path_hash.value_or(std::string());
  co_return co_await commit_final(std::move(database), std::move(job), holds, released,
                                  std::move(store_path_hash));
}

bool possession_matches(const HashAndSize& read, const nar::Model& nar,
                        const UploadPathNarInfo& nar_info) {
  return read.hash.to_typed_base16() == nar.nar_hash && read.size == nar_info.nar_size &&
         nar.nar_size >= 0 && read.size == static_cast<std::uint64_t>(nar.nar_size);
}

asio::awaitable<ServerResult<UploadPathResult>> upload_path_dedup(
    std::optional<std::string> username, cache::Model cache, UploadPathNarInfo nar_info,
    AsyncReadPtr stream, KelvorDatabase database, std::shared_ptr<StateInner> state,
    NarGuard existing_nar, HoldBatch holds) {
  if (state->config.require_proof_of_possession) {
    IoResult<HashAndSize> read = co_await compression::hash_to_end(*stream);
    if (!read) co_return fail(ServerError::request_error(read.error()));
    if (!possession_matches(*read, existing_nar.nar(), nar_info)) {
      co_return fail(ServerError::request_error(std::string(kBadNarHashOrSize)));
    }
  }
  object::ActiveModel model = object_row(nar_info, cache.id, existing_nar->id, std::move(username));
  auto committed = co_await dedup_transaction(database, std::move(model), existing_nar->id, holds);
  if (!committed) co_return fail(database_error(committed.error()));
  co_return UploadPathResult{UploadResultKind::Deduplicated, std::nullopt, std::nullopt};
}

// ---- new chunked NAR ----

// What the upload keeps of one stored chunk until its final transaction: little, since a
// large NAR has tens of thousands of chunks. The chunk's hold is in the upload's batch, so
// nothing here releases anything.
struct StoredChunk {
  std::int64_t id = 0;
  // The chunk's hash: its row's chunk_hash (rows are looked up and written by this hash).
  Hash hash;
  std::int64_t chunk_size = 0;
  // The stored size; 0 when the row records none.
  std::int64_t file_size = 0;
  bool deduplicated = false;
  // Whether the statement that made the chunk valid also wrote this reference row.
  bool referenced = false;
};

StoredChunk stored_chunk(const Hash& hash, const UploadChunkResult& result) {
  const chunk::Model& row = result.guard.chunk();
  return StoredChunk{row.id, hash, row.chunk_size, row.file_size.value_or(0), result.deduplicated};
}

// The results of the chunk tasks of one upload, by sequence number. A slot stays empty when
// its task ended without a result.
class ChunkResults {
 public:
  struct Slot {
    bool done = false;
    StoredChunk chunk;
  };

  std::size_t add_slot() {
    std::lock_guard lock(mutex_);
    slots_.emplace_back();
    return slots_.size() - 1;
  }
  void set(std::size_t slot, ServerResult<StoredChunk> result) {
    std::lock_guard lock(mutex_);
    slots_[slot].done = true;
    if (result) {
      slots_[slot].chunk = *result;
    } else {
      errors_.emplace(slot, std::move(result).error());
    }
  }
  // The chunks in sequence order, or the failure of the first slot in that order that
  // failed or has no result.
  ServerResult<std::vector<StoredChunk>> take() {
    std::lock_guard lock(mutex_);
    std::vector<StoredChunk> chunks;
    chunks.reserve(slots_.size());
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i].done) {
        KELVOR_ERROR(kLogTarget, "A chunk upload task ended without a result");
        return fail(ServerError(ErrorKind::InternalServerError));
      }
      auto failed = errors_.find(i);
      if (failed != errors_.end()) return fail(std::move(failed->second));
      chunks.push_back(slots_[i].chunk);
    }
    slots_.clear();
    errors_.clear();
    return chunks;
  }

 private:
  std::mutex mutex_;
  std::vector<Slot> slots_;
  std::map<std::size_t, ServerError> errors_;
};

// The chunks of one upload by hash. A chunk that occurs more than once is stored by the
// task that met it first; the tasks of its repeats wait for that one and share its row.
class ChunksOfUpload {
 public:
  struct Entry {
    std::mutex mutex;
    bool settled = false;
    StoredChunk chunk;
    std::unique_ptr<ServerError> error;
    // Freed once the first task has its outcome; each waiter hands it on to the next. Dropped
    // by the first task then, so a settled entry keeps only its outcome.
    std::shared_ptr<Semaphore> gate = Semaphore::create(0);
  };

  // The entry of the hash, and whether the caller is the first to meet it.
  std::pair<std::shared_ptr<Entry>, bool> claim(const Hash& hash) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<Entry>& entry = entries_[hash.digest()];
    if (entry) return {entry, false};
    entry = std::make_shared<Entry>();
    return {entry, true};
  }

 private:
  struct DigestHash {
    std::size_t operator()(const Hash::Digest& digest) const {
      std::size_t value = 0;
      std::memcpy(&value, digest.data(), sizeof(value));  // the digest is uniformly random
      return value;
    }
  };
  std::mutex mutex_;
  std::unordered_map<Hash::Digest, std::shared_ptr<Entry>, DigestHash> entries_;
};

struct ValidationRequest;
template <class Request>
class StatementGroups;
using ChunkValidations = StatementGroups<ValidationRequest>;
struct LookupRequest;
using ChunkLookups = StatementGroups<LookupRequest>;
struct ReferenceRequest;
using ChunkReferenceWrites = StatementGroups<ReferenceRequest>;
// The validations also write the reference rows of the new chunks to the NAR `nar_id`.
std::shared_ptr<ChunkValidations> chunk_validations(KelvorDatabase database,
                                                    Compression compression, std::int64_t nar_id);
std::shared_ptr<ChunkLookups> chunk_lookups(KelvorDatabase database, HoldBatch holds,
                                            Compression compression);
std::shared_ptr<ChunkReferenceWrites> chunk_reference_writes(KelvorDatabase database,
                                                             std::int64_t nar_id,
                                                             Compression compression);
asio::awaitable<Result<void, database::sql::Error>> write_reference(ChunkReferenceWrites& writes,
                                                                    std::size_t seq,
                                                                    const StoredChunk& chunk);

// What a chunk task owns. `permit` is one of the upload's lookahead permits, taken by the
// loop that cuts the body before the task starts.
struct ChunkTask {
  std::shared_ptr<ChunkResults> results;
  std::size_t slot = 0;
  SemaphorePermit permit;
  // Its place among the storing chunks, once it has one.
  SemaphorePermit storing;
  Bytes chunk;
  CompressionType compression_type = CompressionType::None;
  CompressionLevel compression_level = CompressionLevel::Default();
  KelvorDatabase database;
  std::shared_ptr<StateInner> state;
  bool require_proof_of_possession = true;
  HoldBatch holds;
  std::shared_ptr<ChunksOfUpload> chunks;
  std::shared_ptr<Semaphore> compressing;
  std::shared_ptr<Semaphore> syncing;
  std::shared_ptr<std::atomic<std::size_t>> encoding;
  std::shared_ptr<ChunkLookups> lookups;
  std::shared_ptr<ChunkValidations> validations;
  // Where the task writes its chunk's reference row once the chunk is stored (PostgreSQL);
  // null: the final transaction writes every reference row.
  std::shared_ptr<ChunkReferenceWrites> references;
};

// The stages of a chunk task, each bounded on its own. Under a lookahead permit it hashes the
// chunk and looks it up (registering a new chunk); a new chunk then takes a place among the
// upload's storing chunks (those being compressed or written and synced), then one of the
// upload's ten compressing permits, and gives the lookahead permit back. It compresses the
// chunk into memory, gives the compressing permit back, writes and syncs its file and makes
// the row valid. So database round trips and syncs overlap the compression of other chunks, a
// compressing permit is never held while waiting for the file system, each row still becomes
// valid only after its file is durable, and at most ten chunks of an upload are compressed at
// once. The reading of the body waits while every lookahead permit is taken.
struct ChunkStages {
  SemaphorePermit* looking_up = nullptr;
  // Receives the chunk's place among the storing chunks; the task gives it back after it has
  // recorded its result, so that a caller that has every place back sees every result.
  SemaphorePermit* storing = nullptr;
  std::shared_ptr<Semaphore> compressing;
  std::shared_ptr<Semaphore> syncing;
  // The upload's chunks being compressed right now.
  std::shared_ptr<std::atomic<std::size_t>> encoding;
  // Where the upload's chunks are looked up and new ones made valid several at a time
  // (PostgreSQL); null: one by one.
  std::shared_ptr<ChunkLookups> lookups;
  std::shared_ptr<ChunkValidations> validations;
  // The chunk's place in the NAR: the seq of the reference row its validation writes.
  std::int32_t seq = 0;
};

std::atomic<std::size_t> peak_encoding{0};

// Counts one chunk of an upload as being compressed while it lives.
class Encoding {
 public:
  explicit Encoding(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {
    const std::size_t now = ++*count_;
    std::size_t peak = peak_encoding.load();
    while (now > peak && !peak_encoding.compare_exchange_weak(peak, now)) {
    }
  }
  ~Encoding() { --*count_; }
  Encoding(const Encoding&) = delete;
  Encoding& operator=(const Encoding&) = delete;

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

// Chunks of one upload that may be hashed and looked up ahead of the compressing ones.
constexpr std::size_t kLookaheadChunks = 32;
// Chunks of one upload that may be compressed or wait for their files to be durable at once.
constexpr std::size_t kSyncingChunks = 64 + kConcurrentChunkUploads;

// What the commit that makes a new chunk valid read back: the valid row and the number of
// references it repaired.
struct ValidatedChunk {
  std::optional<chunk::Model> row;
  std::uint64_t repaired = 0;
};

// Reads what a statement that made a chunk valid returned: the valid row, with the number of
// references it repaired as "repaired_count"; no row means the chunk row was not there.
Result<void, database::sql::Error> read_validated(const database::sql::Row& row,
                                                  ValidatedChunk& validated) {
  auto repaired = row.get<std::int64_t>("repaired_count");
  if (!repaired) return fail(std::move(repaired).error());
  auto model = chunk::Model::from_query_result(row, "");
  if (!model) return fail(std::move(model).error());
  validated.row = std::move(*model);
  validated.repaired = static_cast<std::uint64_t>(*repaired);
  return {};
}

Result<void, database::sql::Error> read_validated(
    Result<std::optional<database::sql::Row>, database::sql::Error> row,
    ValidatedChunk& validated) {
  if (!row) return fail(std::move(row).error());
  if (!*row) return fail(database::sql::Error::record_not_updated());
  return read_validated(**row, validated);
}

// The final statements of a NAR stored whole as one chunk. When the chunk is new they run in
// the transaction that makes it valid, so the chunk is referenced from its first valid moment
// and needs no hold: `before` first (it ends the upload's holds), then `after` with the valid
// row. `settled` runs once that commit has been tried, with its outcome.
struct ChunkFollowUp {
  std::function<Result<void, database::sql::Error>(database::sql::Link&)> before;
  std::function<Result<void, database::sql::Error>(database::sql::Link&, const chunk::Model&)>
      after;
  std::function<void(bool committed)> settled;
  // On PostgreSQL, when the upload has no holds to end: the whole commit, making the chunk
  // (id, data digest, file digest) valid included, as one statement outside a transaction.
  std::function<Result<void, database::sql::Error>(database::sql::Link&, std::int64_t,
                                                   const HashAndSize&, const HashAndSize&,
                                                   const std::shared_ptr<ValidatedChunk>&)>
      in_one_statement;
  // Set when the new chunk's transaction carried these statements.
  std::optional<bool> committed;
};

asio::awaitable<ServerResult<UploadChunkResult>> store_hashed_chunk(
    ChunkData data, Hash hash, CompressionType compression_type, CompressionLevel compression_level,
    KelvorDatabase database, std::shared_ptr<StateInner> state, bool require_proof_of_possession,
    HoldBatch holds, ChunkStages* stages, ChunkFollowUp* follow_up = nullptr);
asio::awaitable<Hash> given_hash(const ChunkData& data);

// Stores the chunk, or, when an earlier chunk of the upload has the same bytes, shares that
// one's row (its hold, in the upload's batch, covers both references).
asio::awaitable<ServerResult<StoredChunk>> store_task_chunk(ChunkTask& task) {
  // Reference rows number the chunks as signed 32-bit.
  if (task.references &&
      task.slot > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    co_return fail(ServerError::request_error(std::string(kConversionError)));
  }
  ChunkData data = ChunkData::from_bytes(std::move(task.chunk));
  const Hash hash = co_await given_hash(data);
  auto [entry, first] = task.chunks->claim(hash);
  if (!first) {
    data = ChunkData::from_bytes(Bytes());  // its bytes are not needed
    std::shared_ptr<Semaphore> gate;
    {
      std::lock_guard lock(entry->mutex);
      if (!entry->settled) gate = entry->gate;
    }
    if (gate) {
      SemaphorePermit turn = co_await gate->acquire();
    }  // handed on to the next waiter
    std::lock_guard lock(entry->mutex);
    if (entry->error) co_return fail(*entry->error);
    StoredChunk shared = entry->chunk;
    shared.deduplicated = true;
    shared.referenced = false;  // this occurrence has a reference row of its own
    co_return shared;
  }
  ChunkStages stages{
      &task.permit,  &task.storing, task.compressing, task.syncing,
      task.encoding, task.lookups,  task.validations, static_cast<std::int32_t>(task.slot)};
  ServerResult<UploadChunkResult> stored = co_await store_hashed_chunk(
      std::move(data), hash, task.compression_type, task.compression_level, task.database,
      task.state, task.require_proof_of_possession, task.holds, &stages);
  ServerResult<StoredChunk> result = fail(ServerError(ErrorKind::InternalServerError));
  if (stored) {
    result = stored_chunk(hash, *stored);
    // A new chunk's validation wrote its reference row (the tasks write them only where the
    // validations do).
    result->referenced = !stored->deduplicated && task.references != nullptr;
  } else {
    result = fail(std::move(stored).error());
  }
  std::shared_ptr<Semaphore> gate;
  {
    std::lock_guard lock(entry->mutex);
    if (result) {
      entry->chunk = *result;
    } else {
      entry->error = std::make_unique<ServerError>(result.error());
    }
    entry->settled = true;
    gate = std::move(entry->gate);
  }
  SemaphorePermit(gate).release();
  co_return result;
}

// One chunk's task: stores the chunk, writes its reference row when the upload writes them
// as its chunks are stored, records the result, then gives its permits back (also when its
// frame is dropped unfinished).
asio::awaitable<void> run_chunk_task(ChunkTask task) {
  ServerResult<StoredChunk> result = co_await store_task_chunk(task);
  if (result && task.references && !result->referenced) {
    auto written = co_await write_reference(*task.references, task.slot, *result);
    if (!written) result = fail(database_error(written.error()));
  }
  task.results->set(task.slot, std::move(result));
  task.permit.release();
  task.storing.release();
}

// The NAR cleanup action of a failed or abandoned chunked upload.
asio::awaitable<void> cleanup_nar(KelvorDatabase database, std::int64_t nar_id) {
  KELVOR_WARN(kLogTarget, "Error occurred - Cleaning up NAR entry");
  auto deleted = co_await database.execute(
      std::string("DELETE FROM \"nar\" WHERE \"nar\".\"id\" = $1"), bind(nar_id));
  if (!deleted) {
    KELVOR_WARN(kLogTarget, "Failed to unregister failed NAR: {}", deleted.error().to_string());
  }
}

struct ChunkTotals {
  std::uint64_t file_size = 0;
  std::uint64_t deduplicated_size = 0;
  std::size_t count = 0;
};

ChunkTotals sum_results(const std::vector<StoredChunk>& chunks) {
  ChunkTotals totals;
  totals.count = chunks.size();
  for (const StoredChunk& chunk : chunks) {
    // A row without a recorded file size adds nothing to the stored size.
    if (chunk.file_size > 0) totals.file_size += static_cast<std::uint64_t>(chunk.file_size);
    if (chunk.deduplicated && chunk.chunk_size > 0) {
      totals.deduplicated_size += static_cast<std::uint64_t>(chunk.chunk_size);
    }
  }
  return totals;
}

// The reference row of each chunk of a NAR, in sequence order.
struct ChunkReference {
  std::int64_t chunk_id = 0;
  std::string chunk_hash;
  std::string compression;
};
using ChunkReferences = std::shared_ptr<const std::vector<ChunkReference>>;

ChunkReferences chunk_references(const std::vector<StoredChunk>& chunks, Compression compression) {
  const std::string compression_text(narinfo::compression_name(compression));
  auto references = std::make_shared<std::vector<ChunkReference>>();
  references->reserve(chunks.size());
  for (const StoredChunk& chunk : chunks) {
    references->push_back(ChunkReference{chunk.id, chunk.hash.to_typed_base16(), compression_text});
  }
  return references;
}

// Inserts the reference rows, numbered from 0, many rows per statement.
Result<void, database::sql::Error> insert_chunk_references(database::sql::Link& txn,
                                                           std::int64_t nar_id,
                                                           const ChunkReferences& references) {
  constexpr std::size_t kRowsPerStatement = 200;
  for (std::size_t first = 0; first < references->size(); first += kRowsPerStatement) {
    const std::size_t last = std::min(references->size(), first + kRowsPerStatement);
    std::string sql =
        "INSERT INTO \"chunkref\" (\"nar_id\", \"seq\", \"chunk_id\", \"chunk_hash\", "
        "\"compression\") VALUES ";
    std::vector<Value> params;
    params.reserve((last - first) * 5);
    for (std::size_t i = first; i < last; ++i) {
      const ChunkReference& reference = (*references)[i];
      const std::size_t n = params.size();
      if (i != first) sql += ", ";
      sql += fmt::format("(${}, ${}, ${}, ${}, ${})", n + 1, n + 2, n + 3, n + 4, n + 5);
      params.emplace_back(nar_id);
      params.emplace_back(static_cast<std::int32_t>(i));
      params.emplace_back(reference.chunk_id);
      params.emplace_back(reference.chunk_hash);
      params.emplace_back(reference.compression);
    }
    auto inserted = txn.execute(sql, params);
    if (!inserted) return fail(std::move(inserted).error());
  }
  return {};
}

// `references` null: the chunk tasks have already written the `count` reference rows.
Result<void, database::sql::Error> chunked_statements(database::sql::Link& txn, std::int64_t nar_id,
                                                      std::size_t count,
                                                      const ChunkReferences& references,
                                                      const object::ActiveModel& model,
                                                      HoldBatch holds, const Released& released) {
  auto held = holds.verify_in(txn);
  if (!held) return fail(std::move(held).error());
  // The rows written below reference what the upload holds, so its holds end in the same
  // commit. They are released first: every transaction that lowers counts locks hold rows
  // before nar and chunk rows.
  auto release = holds.release_in(txn);
  if (!release) return fail(std::move(release).error());
  *released = *release;
  nar::ActiveModel valid;
  valid.id = nar_id;
  valid.state = database::NarState::Valid;
  valid.num_chunks = static_cast<std::int32_t>(count);
  auto updated = txn.update(valid);
  if (!updated) return fail(std::move(updated).error());
  if (references) {
    auto referenced = insert_chunk_references(txn, nar_id, references);
    if (!referenced) return fail(std::move(referenced).error());
  }
  auto replaced = replace_object(txn, model);
  if (!replaced) return fail(std::move(replaced).error());
  return {};
}

asio::awaitable<Result<void, database::sql::Error>> chunked_transaction(
    KelvorDatabase database, std::int64_t nar_id, std::size_t count, ChunkReferences references,
    object::ActiveModel model, HoldBatch holds) {
  auto released = std::make_shared<HoldBatch::Release>();
  database::CommitJob job = [nar_id, count, references, model, holds,
                             released](database::sql::Link& txn) {
    return chunked_statements(txn, nar_id, count, references, model, holds, released);
  };
  std::string store_path_hash = model.store_path_hash.value_or(std::string());
  co_return co_await commit_final(std::move(database), std::move(job), holds, released,
                                  std::move(store_path_hash));
}

// Waits until every chunk task has ended: has given back its lookahead permit, then its
// compressing permit (none is then compressing) and its place among the storing chunks. A
// task holds its place and its compressing permit before it gives back its lookahead permit,
// and its place while it holds its compressing permit.
asio::awaitable<void> await_all_tasks(std::shared_ptr<Semaphore> lookahead,
                                      std::shared_ptr<Semaphore> compressing,
                                      std::shared_ptr<Semaphore> syncing) {
  std::vector<SemaphorePermit> permits;
  permits.reserve(kLookaheadChunks + kConcurrentChunkUploads + kSyncingChunks);
  for (std::size_t i = 0; i < kLookaheadChunks; ++i) {
    permits.push_back(co_await lookahead->acquire());
  }
  for (std::size_t i = 0; i < kConcurrentChunkUploads; ++i) {
    permits.push_back(co_await compressing->acquire());
  }
  for (std::size_t i = 0; i < kSyncingChunks; ++i) {
    permits.push_back(co_await syncing->acquire());
  }
}

bool digest_matches(const HashResultCell& cell, const UploadPathNarInfo& nar_info) {
  const HashAndSize* read = cell.get();
  return read != nullptr && read->hash == nar_info.nar_hash && read->size == nar_info.nar_size;
}

nar::ActiveModel pending_nar_row(const UploadPathNarInfo& nar_info, Compression compression) {
  nar::ActiveModel model;
  model.state = database::NarState::PendingUpload;
  model.nar_hash = nar_info.nar_hash.to_typed_base16();
  model.nar_size = static_cast<std::int64_t>(nar_info.nar_size);
  model.compression = std::string(narinfo::compression_name(compression));
  model.num_chunks = 0;
  model.created_at = database::sql::now_utc();
  return model;
}

UploadPathResult uploaded_reply(const ChunkTotals& totals, std::uint64_t nar_size) {
  return UploadPathResult{
      UploadResultKind::Uploaded, totals.file_size,
      static_cast<double>(totals.deduplicated_size) / static_cast<double>(nar_size)};
}

asio::awaitable<ServerResult<UploadPathResult>> upload_path_new_chunked(
    std::optional<std::string> username, cache::Model cache, UploadPathNarInfo nar_info,
    AsyncReadPtr stream, KelvorDatabase database, std::shared_ptr<StateInner> state,
    HoldBatch holds) {
  const Config& config = state->config;
  const CompressionType compression_type = config.compression.type;
  const CompressionLevel compression_level = compression::upload_level(config.compression);
  const Compression compression = compression::stored_compression(compression_type);
  if (nar_info.nar_size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    co_return fail(ServerError::request_error(std::string(kConversionError)));
  }
  const chunking::ChunkSizes sizes{config.chunking.min_size, config.chunking.avg_size,
                                   config.chunking.max_size};
  Result<void, std::string> valid_sizes = chunking::validate_sizes(sizes);
  if (!valid_sizes) {
    KELVOR_ERROR(kLogTarget, "Cannot chunk the upload: {}", valid_sizes.error());
    co_return fail(ServerError(ErrorKind::InternalServerError));
  }

  auto inserted = co_await database.insert(pending_nar_row(nar_info, compression));
  if (!inserted) co_return fail(database_error(inserted.error()));
  const std::int64_t nar_id = *inserted;
  Finally cleanup(cleanup_nar(database, nar_id), std::string(kLogTarget));

  auto digest = std::make_shared<chunking::InputDigest>();
  ByteStreamPtr chunks =
      chunking::chunk_stream(std::make_unique<LimitedReader>(std::move(stream), nar_info.nar_size),
                             sizes.min_size, sizes.avg_size, sizes.max_size, digest);
  auto lookahead = Semaphore::create(kLookaheadChunks);
  auto compressing = Semaphore::create(kConcurrentChunkUploads);
  auto syncing = Semaphore::create(kSyncingChunks);
  auto encoding = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<ChunkLookups> lookups;
  std::shared_ptr<ChunkValidations> validations;
  std::shared_ptr<ChunkReferenceWrites> references;
  if (database.engine() == database::sql::Engine::Postgres) {
    lookups = chunk_lookups(database, holds, compression);
    // The reference rows go in while the chunks are stored, so that the final transaction
    // has only the NAR's own rows to write. They reference a pending NAR, which no lookup
    // accepts, and go with it when the upload fails. A new chunk's row is written by the
    // statement that makes the chunk valid: referenced from its first valid moment, the
    // chunk needs no hold of the upload.
    validations = chunk_validations(database, compression, nar_id);
    references = chunk_reference_writes(database, nar_id, compression);
  }
  auto results = std::make_shared<ChunkResults>();
  auto chunks_of_upload = std::make_shared<ChunksOfUpload>();
  std::optional<IoError> read_error;
  for (;;) {
    IoResult<std::optional<Bytes>> item = co_await chunks->next();
    if (!item) {
      read_error = std::move(item).error();
      break;
    }
    if (!item->has_value()) break;
    SemaphorePermit permit = co_await lookahead->acquire();
    ChunkTask task{results,
                   results->add_slot(),
                   std::move(permit),
                   SemaphorePermit(),
                   std::move(**item),
                   compression_type,
                   compression_level,
                   database,
                   state,
                   config.require_proof_of_possession,
                   holds,
                   chunks_of_upload,
                   compressing,
                   syncing,
                   encoding,
                   lookups,
                   validations,
                   references};
    // Chunk tasks are spread over the worker threads, so that their hops between the pools
    // and the database do not queue behind the reading of the body.
    spawn_detached(detached_executor(), run_chunk_task(std::move(task)), std::string(kLogTarget));
  }
  chunks.reset();
  // The chunk tasks end before the upload does, also when it fails, so that the caller's
  // release of the upload's holds covers every hold they took.
  if (read_error) {
    co_await await_all_tasks(lookahead, compressing, syncing);
    co_return fail(ServerError::request_error(*read_error));
  }
  if (!digest_matches(*digest->cell(), nar_info)) {
    co_await await_all_tasks(lookahead, compressing, syncing);
    co_return fail(ServerError::request_error(std::string(kBadNarHashOrSize)));
  }
  co_await await_all_tasks(lookahead, compressing, syncing);
  ServerResult<std::vector<StoredChunk>> chunk_results = results->take();
  if (!chunk_results) co_return fail(std::move(chunk_results).error());
  const ChunkTotals totals = sum_results(*chunk_results);
  if (totals.count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    co_return fail(ServerError::request_error(std::string(kConversionError)));
  }

  object::ActiveModel model = object_row(nar_info, cache.id, nar_id, std::move(username));
  // Without the tasks writing them, the final transaction writes the reference rows.
  ChunkReferences unwritten = references ? nullptr : chunk_references(*chunk_results, compression);
  auto committed = co_await chunked_transaction(database, nar_id, chunk_results->size(),
                                                std::move(unwritten), std::move(model), holds);
  if (!committed) co_return fail(database_error(committed.error()));
  cleanup.disarm();
  chunk_results->clear();
  co_return uploaded_reply(totals, nar_info.nar_size);
}

// ---- new unchunked NAR ----

// Checks that the upload's holds are in force and ends them, inside the final transaction.
Result<void, database::sql::Error> release_statements(database::sql::Link& txn, HoldBatch holds,
                                                      const Released& released) {
  auto held = holds.verify_in(txn);
  if (!held) return fail(std::move(held).error());
  auto release = holds.release_in(txn);
  if (!release) return fail(std::move(release).error());
  *released = *release;
  return {};
}

// Inserts the NAR row and its one chunk reference; the NAR's new id. On PostgreSQL one
// statement writes both.
Result<std::int64_t, database::sql::Error> insert_nar_and_reference(
    database::sql::Link& txn, const nar::ActiveModel& nar_row, chunkref::ActiveModel chunkref_row) {
  if (txn.engine() != database::sql::Engine::Postgres) {
    auto nar_id = txn.insert(nar_row);
    if (!nar_id) return fail(std::move(nar_id).error());
    chunkref_row.nar_id = *nar_id;
    auto reference = txn.insert(chunkref_row);
    if (!reference) return fail(std::move(reference).error());
    return *nar_id;
  }
  chunkref_row.nar_id.reset();
  std::vector<Value> params;
  database::sql::ColumnValues nar_values = nar_row.values();
  std::string sql = "WITH \"new_nar\" AS (" +
                    database::sql::insert_statement(nar::kTable, nar_values, params) +
                    " RETURNING \"id\") ";
  std::string columns = "\"nar_id\"";
  std::string selected = "\"new_nar\".\"id\"";
  for (auto& [name, value] : chunkref_row.values()) {
    params.push_back(std::move(value));
    columns += ", " + database::sql::quote_ident(name);
    selected += fmt::format(", ${}", params.size());
  }
  sql += fmt::format(
      "INSERT INTO \"chunkref\" ({}) SELECT {} FROM \"new_nar\" RETURNING \"chunkref\".\"nar_id\"",
      columns, selected);
  auto row = txn.query_one(sql, params);
  if (!row) return fail(std::move(row).error());
  if (!*row) return fail(database::sql::Error::other("the insert returned no row"));
  return (*row)->get<std::int64_t>("nar_id");
}

// The NAR row, its one chunk reference and the object.
Result<void, database::sql::Error> unchunked_rows(database::sql::Link& txn,
                                                  const nar::ActiveModel& nar_row,
                                                  chunkref::ActiveModel chunkref_row,
                                                  object::ActiveModel model) {
  auto nar_id = insert_nar_and_reference(txn, nar_row, chunkref_row);
  if (!nar_id) return fail(std::move(nar_id).error());
  model.nar_id = *nar_id;
  auto replaced = replace_object(txn, model);
  if (!replaced) return fail(std::move(replaced).error());
  return {};
}

Result<void, database::sql::Error> unchunked_statements(database::sql::Link& txn,
                                                        const nar::ActiveModel& nar_row,
                                                        chunkref::ActiveModel chunkref_row,
                                                        object::ActiveModel model, HoldBatch holds,
                                                        const Released& released) {
  // The rows written below reference what the upload holds, so its holds end in the same
  // commit. They are released first: every transaction that lowers counts locks hold rows
  // before nar and chunk rows.
  auto ended = release_statements(txn, std::move(holds), released);
  if (!ended) return ended;
  return unchunked_rows(txn, nar_row, std::move(chunkref_row), std::move(model));
}

// The chunk made valid with its file digest, the references that lost their chunk repaired,
// the NAR row, its one reference and the object, in one statement (PostgreSQL). Every write
// depends on the chunk row being there, so a missing row writes nothing.
Result<void, database::sql::Error> unchunked_in_one_statement(
    database::sql::Link& link, std::int64_t chunk_id, const HashAndSize& data_digest,
    const HashAndSize& file_digest, Compression compression, const nar::ActiveModel& nar_row,
    chunkref::ActiveModel reference, object::ActiveModel model,
    const std::shared_ptr<ValidatedChunk>& validated) {
  chunk::ActiveModel valid;
  valid.id = chunk_id;
  valid.state = database::ChunkState::Valid;
  valid.file_hash = std::optional<std::string>(file_digest.hash.to_typed_base16());
  valid.file_size = std::optional<std::int64_t>(static_cast<std::int64_t>(file_digest.size));
  std::vector<Value> params;
  database::sql::ColumnValues valid_values = valid.values();
  const std::string update =
      database::sql::update_by_id_statement(chunk::kTable, chunk_id, valid_values, params);
  const std::size_t id_param = params.size();  // the chunk's id, last of the update
  params.emplace_back(data_digest.hash.to_typed_base16());
  params.emplace_back(std::string(narinfo::compression_name(compression)));
  const std::string repair = fmt::format(
      "UPDATE \"chunkref\" SET \"chunk_id\" = ${0} WHERE \"chunkref\".\"chunk_id\" IS NULL AND "
      "\"chunkref\".\"chunk_hash\" = ${1} AND \"chunkref\".\"compression\" = ${2} AND EXISTS "
      "(SELECT 1 FROM \"valid\") RETURNING 1",
      id_param, params.size() - 1, params.size());
  auto [nar_columns, nar_values] = insert_columns(nar_row.values(), params);
  const std::string new_nar = fmt::format(
      "INSERT INTO \"nar\" ({}, \"nar_size\") SELECT {}, \"valid\".\"chunk_size\" FROM \"valid\" "
      "RETURNING \"id\"",
      nar_columns, nar_values);
  reference.nar_id.reset();
  reference.chunk_id.reset();
  auto [reference_columns, reference_values] = insert_columns(reference.values(), params);
  const std::string new_reference = fmt::format(
      "INSERT INTO \"chunkref\" (\"nar_id\", \"chunk_id\", {}) SELECT \"new_nar\".\"id\", ${}, {} "
      "FROM \"new_nar\"",
      reference_columns, id_param, reference_values);
  auto [gone, after_gone] = object_gone(model, params, "\"new_nar\"");
  model.nar_id.reset();
  auto [object_columns, object_values] = insert_columns(model.values(), params);
  const std::string new_object = fmt::format(
      "INSERT INTO \"object\" (\"nar_id\", {}) SELECT \"new_nar\".\"id\", {} FROM \"new_nar\" "
      "WHERE "
      "{}",
      object_columns, object_values, after_gone);
  const std::string sql = fmt::format(
      "WITH \"valid\" AS ({} RETURNING *), \"repaired\" AS ({}), \"new_nar\" AS ({}), "
      "\"new_reference\" AS ({}), {}, \"new_object\" AS ({}) SELECT \"valid\".*, (SELECT COUNT(*) "
      "FROM \"repaired\") AS \"repaired_count\" FROM \"valid\"",
      update, repair, new_nar, new_reference, gone, new_object);
  return read_validated(link.query_one(sql, params), *validated);
}

asio::awaitable<Result<void, database::sql::Error>> unchunked_transaction(
    KelvorDatabase database, nar::ActiveModel nar_row, chunkref::ActiveModel chunkref_row,
    object::ActiveModel model, HoldBatch holds) {
  auto released = std::make_shared<HoldBatch::Release>();
  database::CommitJob job = [nar_row, chunkref_row, model, holds,
                             released](database::sql::Link& txn) {
    return unchunked_statements(txn, nar_row, chunkref_row, model, holds, released);
  };
  std::string store_path_hash = model.store_path_hash.value_or(std::string());
  co_return co_await commit_final(std::move(database), std::move(job), holds, released,
                                  std::move(store_path_hash));
}

asio::awaitable<ServerResult<UploadPathResult>> upload_path_new_unchunked(
    std::optional<std::string> username, cache::Model cache, UploadPathNarInfo nar_info,
    AsyncReadPtr stream, KelvorDatabase database, std::shared_ptr<StateInner> state,
    HoldBatch holds) {
  const Config& config = state->config;
  const CompressionType compression_type = config.compression.type;
  const CompressionLevel compression_level = compression::upload_level(config.compression);
  const Compression compression = compression::stored_compression(compression_type);

  const std::string stored_compression(narinfo::compression_name(compression));
  nar::ActiveModel nar_row;
  nar_row.state = database::NarState::Valid;
  nar_row.nar_hash = nar_info.nar_hash.to_typed_base16();
  nar_row.compression = stored_compression;
  nar_row.num_chunks = 1;
  nar_row.created_at = database::sql::now_utc();
  chunkref::ActiveModel reference;
  reference.seq = 0;
  reference.chunk_hash = nar_info.nar_hash.to_typed_base16();
  reference.compression = stored_compression;
  object::ActiveModel model = object_row(nar_info, cache.id, 0, std::move(username));
  const std::string store_path_hash = model.store_path_hash.value_or(std::string());

  // A new chunk and the rows of the NAR commit together.
  auto released = std::make_shared<HoldBatch::Release>();
  ChunkFollowUp follow_up;
  follow_up.before = [holds, released](database::sql::Link& txn) {
    return release_statements(txn, holds, released);
  };
  follow_up.after = [nar_row, reference, model](database::sql::Link& txn, const chunk::Model& row) {
    nar::ActiveModel nar = nar_row;
    nar.nar_size = row.chunk_size;
    chunkref::ActiveModel chunk_reference = reference;
    chunk_reference.chunk_id = std::optional<std::int64_t>(row.id);
    return unchunked_rows(txn, nar, std::move(chunk_reference), model);
  };
  follow_up.in_one_statement = [compression, nar_row, reference, model](
                                   database::sql::Link& link, std::int64_t chunk_id,
                                   const HashAndSize& data_digest, const HashAndSize& file_digest,
                                   const std::shared_ptr<ValidatedChunk>& validated) {
    return unchunked_in_one_statement(link, chunk_id, data_digest, file_digest, compression,
                                      nar_row, reference, model, validated);
  };
  follow_up.settled = [holds, released, store_path_hash](bool committed) mutable {
    database::changes::object_changed(store_path_hash);
    if (committed) holds.released(*released);
  };

  ChunkData data =
      ChunkData::from_stream(std::make_unique<LimitedReader>(std::move(stream), nar_info.nar_size),
                             nar_info.nar_hash, nar_info.nar_size);
  const Hash hash = co_await given_hash(data);
  ServerResult<UploadChunkResult> stored = co_await store_hashed_chunk(
      std::move(data), hash, compression_type, compression_level, database, state,
      config.require_proof_of_possession, holds, nullptr, &follow_up);
  if (!stored) co_return fail(std::move(stored).error());
  const chunk::Model& row = stored->guard.chunk();
  // A row without a recorded file size reports 0.
  const std::uint64_t file_size =
      row.file_size && *row.file_size > 0 ? static_cast<std::uint64_t>(*row.file_size) : 0;
  if (!follow_up.committed) {
    // A stored chunk was reused: its hold keeps it until the NAR's rows are committed.
    nar_row.nar_size = row.chunk_size;
    reference.chunk_id = std::optional<std::int64_t>(row.id);
    auto committed = co_await unchunked_transaction(database, std::move(nar_row),
                                                    std::move(reference), std::move(model), holds);
    if (!committed) co_return fail(database_error(committed.error()));
  }
  co_return UploadPathResult{UploadResultKind::Uploaded, file_size, std::nullopt};
}

// ---- chunk upload ----

// The chunk cleanup action of a failed or abandoned chunk upload.
asio::awaitable<void> cleanup_chunk(KelvorDatabase database, std::int64_t chunk_id,
                                    std::shared_ptr<storage::StorageBackend> backend,
                                    std::string file_name) {
  KELVOR_WARN(kLogTarget, "Error occurred - Cleaning up uploaded file and chunk entry");
  ServerResult<void> deleted = co_await backend->delete_file(file_name);
  if (!deleted) {
    KELVOR_WARN(kLogTarget, "Failed to clean up failed upload: {}", deleted.error().to_string());
  }
  auto removed = co_await database.execute(
      std::string("DELETE FROM \"chunk\" WHERE \"chunk\".\"id\" = $1"), bind(chunk_id));
  if (!removed) {
    KELVOR_WARN(kLogTarget, "Failed to unregister failed chunk: {}", removed.error().to_string());
  }
}

struct HashOf {
  Hash hash;
};

// The payload's hash; the bytes of an in-memory chunk are hashed on the compute pool.
asio::awaitable<Hash> given_hash(const ChunkData& data) {
  if (const Bytes* bytes = data.bytes()) {
    // A named job: g++ 12 mishandles capturing lambda temporaries inside co_await.
    auto job = [bytes = *bytes]() -> HashOf { return HashOf{Hash::sha256_of(bytes.span())}; };
    HashOf hashed = co_await spawn_compute(std::move(job));
    co_return hashed.hash;
  }
  co_return data.hash();
}

bool chunk_possession_matches(const HashAndSize& read, std::uint64_t declared_size,
                              const chunk::Model& row) {
  return read.hash.to_typed_base16() == row.chunk_hash && read.size == declared_size &&
         row.chunk_size >= 0 && read.size == static_cast<std::uint64_t>(row.chunk_size);
}

// Reads the whole stream and checks it against the declared size and the existing row.
asio::awaitable<ServerResult<void>> prove_chunk_possession(ChunkData data, chunk::Model row) {
  const std::uint64_t declared_size = data.size();
  AsyncReadPtr reader = std::move(data).into_async_read();
  IoResult<HashAndSize> read = co_await compression::hash_to_end(*reader);
  if (!read) co_return fail(ServerError::request_error(read.error()));
  if (!chunk_possession_matches(*read, declared_size, row)) {
    co_return fail(ServerError::request_error(std::string(kBadChunkHashOrSize)));
  }
  co_return ServerResult<void>{};
}

asio::awaitable<ServerResult<UploadChunkResult>> reuse_chunk(ChunkData data, ChunkGuard existing,
                                                             bool require_proof_of_possession) {
  ServerResult<void> proven{};
  if (require_proof_of_possession && data.is_stream()) {
    proven = co_await prove_chunk_possession(std::move(data), existing.chunk());
  }
  if (!proven) co_return fail(std::move(proven).error());
  co_return UploadChunkResult{std::move(existing), true};
}

chunk::ActiveModel pending_chunk_row(const Hash& hash, std::uint64_t size, Compression compression,
                                     storage::RemoteFile remote_file) {
  chunk::ActiveModel model;
  model.state = database::ChunkState::PendingUpload;
  model.chunk_hash = hash.to_typed_base16();
  model.chunk_size = static_cast<std::int64_t>(size);
  model.compression = std::string(narinfo::compression_name(compression));
  model.remote_file_id = remote_file.remote_file_id();
  model.remote_file = database::Json<storage::RemoteFile>{std::move(remote_file)};
  model.created_at = database::sql::now_utc();
  return model;
}

// Makes the chunk row valid with its file digest and repairs references that lost their chunk.
// With `hold`, the row's count of 1 is a hold of the upload, recorded in `holds`; without, the
// same transaction references the row.
Result<void, database::sql::Error> validate_statements(
    database::sql::Link& txn, std::int64_t chunk_id, const HashAndSize& data_digest,
    const HashAndSize& file_digest, Compression compression, HoldBatch holds, bool hold,
    const std::shared_ptr<ValidatedChunk>& validated) {
  chunk::ActiveModel valid;
  valid.id = chunk_id;
  valid.state = database::ChunkState::Valid;
  valid.file_hash = std::optional<std::string>(file_digest.hash.to_typed_base16());
  valid.file_size = std::optional<std::int64_t>(static_cast<std::int64_t>(file_digest.size));
  if (hold) valid.holders_count = 1;
  if (hold && txn.engine() != database::sql::Engine::Postgres) {
    auto recorded = holds.record_in(txn, chunk::kTable, chunk_id);
    if (!recorded) return fail(std::move(recorded).error());
  }
  constexpr std::string_view kRepair =
      "UPDATE \"chunkref\" SET \"chunk_id\" = ${} WHERE \"chunkref\".\"chunk_id\" IS NULL AND "
      "\"chunkref\".\"chunk_hash\" = ${} AND \"chunkref\".\"compression\" = ${}";
  const std::string compression_text(narinfo::compression_name(compression));
  if (txn.engine() == database::sql::Engine::Postgres) {
    // One statement validates the row, records the upload's hold on it and repairs the
    // references: it commits as one even outside a transaction.
    std::vector<Value> params;
    database::sql::ColumnValues values = valid.values();
    std::string update =
        database::sql::update_by_id_statement(chunk::kTable, chunk_id, values, params);
    const std::size_t n = params.size();
    params.emplace_back(chunk_id);
    params.emplace_back(data_digest.hash.to_typed_base16());
    params.emplace_back(compression_text);
    std::string held;
    if (hold) {
      auto clause = holds.hold_clause(chunk::kTable, "valid", params);
      if (!clause) return fail(std::move(clause).error());
      held = ", " + *clause;
    }
    std::string sql = fmt::format(
        "WITH \"valid\" AS ({} RETURNING *){}, \"repaired\" AS ({} RETURNING 1) SELECT "
        "\"valid\".*, (SELECT COUNT(*) FROM \"repaired\") AS \"repaired_count\" FROM \"valid\"",
        update, held, fmt::format(fmt::runtime(kRepair), n + 1, n + 2, n + 3));
    auto read = read_validated(txn.query_one(sql, params), *validated);
    if (hold) {
      Result<bool, database::sql::Error> outcome = true;
      if (!read) outcome = fail(read.error());
      holds.held(chunk::kTable, outcome);
    }
    return read;
  }
  auto row = txn.update(valid);
  if (!row) return fail(std::move(row).error());
  auto repaired = txn.execute(fmt::format(fmt::runtime(kRepair), 1, 2, 3),
                              bind(chunk_id, data_digest.hash.to_typed_base16(), compression_text));
  if (!repaired) return fail(std::move(repaired).error());
  validated->row = std::move(*row);
  validated->repaired = repaired->rows_affected;
  return {};
}

// What one request of a StatementGroups waits for.
struct GroupedRequest {
  Result<void, database::sql::Error> result;
  std::shared_ptr<Semaphore> done = Semaphore::create(0);
  // The submitter's span: the statements are logged inside it.
  log::SpanRef span = log::current_span();
};

// Requests of one upload made several in one PostgreSQL statement: a request that finds none
// running goes at once; those that arrive meanwhile go together in the next statement. A
// statement the server refused (nothing of it committed) is made again request by request,
// so that one request's failure is its own; after any other failure, whether it committed is
// not known, and every request of the statement fails with it.
template <class Request>
class StatementGroups : public std::enable_shared_from_this<StatementGroups<Request>> {
 public:
  using Group = std::vector<std::shared_ptr<Request>>;
  // The one statement of a group. It returns the statement's failure; once the statement
  // has succeeded, it sets each request's result and returns success.
  using Together =
      std::function<Result<void, database::sql::Error>(database::sql::Link&, const Group&)>;
  // The statements of one request alone.
  using Alone = std::function<Result<void, database::sql::Error>(database::sql::Link&, Request&)>;

  StatementGroups(KelvorDatabase database, Together together, Alone alone)
      : database_(std::move(database)), together_(std::move(together)), alone_(std::move(alone)) {}

  // Runs the request with others; a caller that stops waiting stops nothing.
  asio::awaitable<Result<void, database::sql::Error>> run(std::shared_ptr<Request> request) {
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(request);
      start = !draining_;
      draining_ = true;
    }
    if (start) {
      log::SpanScope no_request(nullptr);
      spawn_detached(drain(this->shared_from_this()), std::string(kLogTarget));
    }
    { SemaphorePermit done = co_await request->done->acquire(); }
    co_return request->result;
  }

 private:
  static constexpr std::size_t kMaxPerStatement = 64;

  static asio::awaitable<void> drain(std::shared_ptr<StatementGroups> self) {
    for (;;) {
      Group group;
      {
        std::lock_guard lock(self->mutex_);
        if (self->queue_.empty()) {
          self->draining_ = false;
          co_return;
        }
        while (!self->queue_.empty() && group.size() < kMaxPerStatement) {
          group.push_back(std::move(self->queue_.front()));
          self->queue_.pop_front();
        }
      }
      co_await self->run_group(group);
      for (const auto& request : group) SemaphorePermit(request->done).release();
    }
  }

  asio::awaitable<void> run_group(const Group& group) {
    database::CommitJob job = [group, together = together_](database::sql::Link& link) {
      log::SpanScope scope(group.front()->span);
      return together(link, group);
    };
    auto ran = co_await database_.commit_groups().run(database_, std::move(job),
                                                      database::Atomicity::Separately);
    if (ran) co_return;
    if (group.size() == 1 || ran.error().kind != database::sql::Error::Kind::Database) {
      for (const auto& request : group) request->result = fail(ran.error());
      co_return;
    }
    for (const auto& request : group) {
      database::CommitJob one = [request, alone = alone_](database::sql::Link& link) {
        log::SpanScope scope(request->span);
        return alone(link, *request);
      };
      request->result = co_await database_.commit_groups().run(database_, std::move(one),
                                                               database::Atomicity::Separately);
    }
  }

  KelvorDatabase database_;
  const Together together_;
  const Alone alone_;
  std::mutex mutex_;
  std::deque<std::shared_ptr<Request>> queue_;
  bool draining_ = false;
};

// The validation of one new chunk: its pending row made valid with its digests; its valid
// row and the number of references it repaired go to `validated`.
struct ValidationRequest : GroupedRequest {
  std::int64_t chunk_id = 0;
  HashAndSize data;
  HashAndSize file;
  // The chunk's place in the NAR whose reference row the validation writes.
  std::int32_t seq = 0;
  std::shared_ptr<ValidatedChunk> validated;
};

// A PostgreSQL array literal of one value per request, each the text `element` gives it.
template <class Requests, class Element>
std::string array_literal(const Requests& requests, Element element) {
  std::string literal = "{";
  for (const auto& request : requests) {
    if (literal.size() > 1) literal += ',';
    literal += element(*request);
  }
  literal += '}';
  return literal;
}

// An element of an array literal quoted as text.
std::string quoted(const std::string& text) { return '"' + text + '"'; }

// The validations of one upload's new chunks on PostgreSQL, several in one statement. Each
// row still becomes valid only once its own file is durable, together with the repair of its
// references and its reference row to the NAR `nar_id` (which keeps it from the collection
// without a hold of the upload). The upload's chunks have distinct hashes, so no two rows of
// one statement repair the same references.
Result<void, database::sql::Error> validate_group(
    database::sql::Link& link, const std::vector<std::shared_ptr<ValidationRequest>>& group,
    Compression compression, std::int64_t nar_id) {
  for (const auto& request : group) {
    request->validated->row.reset();
    request->validated->repaired = 0;
  }
  std::vector<Value> params;
  params.emplace_back(
      array_literal(group, [](const auto& r) { return std::to_string(r.chunk_id); }));
  params.emplace_back(
      array_literal(group, [](const auto& r) { return quoted(r.file.hash.to_typed_base16()); }));
  params.emplace_back(
      array_literal(group, [](const auto& r) { return std::to_string(r.file.size); }));
  params.emplace_back(std::string(database::entity::state_code(database::ChunkState::Valid)));
  params.emplace_back(std::string(narinfo::compression_name(compression)));
  params.emplace_back(array_literal(group, [](const auto& r) { return std::to_string(r.seq); }));
  params.emplace_back(nar_id);
  static constexpr std::string_view kValidate =
      "WITH \"input\" AS (SELECT * FROM UNNEST(CAST($1 AS BIGINT[]), CAST($2 AS TEXT[]), "
      "CAST($3 AS BIGINT[]), CAST($6 AS INTEGER[])) AS \"input\"(\"id\", \"file_hash\", "
      "\"file_size\", \"seq\")), "
      "\"valid\" AS (UPDATE \"chunk\" SET \"state\" = $4, \"file_hash\" = \"input\".\"file_hash\", "
      "\"file_size\" = \"input\".\"file_size\" FROM \"input\" WHERE \"chunk\".\"id\" = "
      "\"input\".\"id\" RETURNING \"chunk\".*, \"input\".\"seq\" AS \"kelvor_seq\"), "
      "\"referenced\" AS (INSERT INTO \"chunkref\" (\"nar_id\", \"seq\", \"chunk_id\", "
      "\"chunk_hash\", \"compression\") SELECT $7, \"valid\".\"kelvor_seq\", \"valid\".\"id\", "
      "\"valid\".\"chunk_hash\", $5 FROM \"valid\"), "
      "\"repaired\" AS (UPDATE \"chunkref\" SET \"chunk_id\" = \"valid\".\"id\" FROM \"valid\" "
      "WHERE \"chunkref\".\"chunk_id\" IS NULL AND \"chunkref\".\"chunk_hash\" = "
      "\"valid\".\"chunk_hash\" AND \"chunkref\".\"compression\" = $5 "
      "RETURNING \"valid\".\"id\" AS \"repaired_id\") "
      "SELECT \"valid\".*, (SELECT COUNT(*) FROM \"repaired\" WHERE "
      "\"repaired\".\"repaired_id\" = \"valid\".\"id\") AS \"repaired_count\" FROM \"valid\"";
  auto rows = link.query(kValidate, params);
  if (!rows) return fail(std::move(rows).error());
  std::unordered_map<std::int64_t, const database::sql::Row*> by_id;
  for (const database::sql::Row& row : *rows) {
    auto id = row.get<std::int64_t>("id");
    if (!id) {
      for (const auto& request : group) request->result = fail(id.error());
      return {};
    }
    by_id[*id] = &row;
  }
  for (const auto& request : group) {
    auto found = by_id.find(request->chunk_id);
    if (found == by_id.end()) {
      request->result = fail(database::sql::Error::record_not_updated());
      continue;
    }
    request->result = read_validated(*found->second, *request->validated);
  }
  return {};
}

std::shared_ptr<ChunkValidations> chunk_validations(KelvorDatabase database,
                                                    Compression compression, std::int64_t nar_id) {
  return std::make_shared<ChunkValidations>(
      database,
      [compression, nar_id](database::sql::Link& link, const ChunkValidations::Group& group) {
        return validate_group(link, group, compression, nar_id);
      },
      [compression, nar_id](database::sql::Link& link,
                            ValidationRequest& request) -> Result<void, database::sql::Error> {
        // The request alone, as a group of one that does not own it.
        const ChunkValidations::Group one{
            std::shared_ptr<ValidationRequest>(std::shared_ptr<void>(), &request)};
        auto ran = validate_group(link, one, compression, nar_id);
        if (!ran) return ran;
        return request.result;
      });
}
// What the lookup of a chunk found: a valid row (held), or the pending row it registered.
struct ChunkLookup {
  std::optional<chunk::Model> found;
  std::int64_t pending_id = 0;
};

// Looks the chunk up and, when no valid row matches and `pending_row` is given, registers
// it, in one commit where the engine allows.
Result<void, database::sql::Error> lookup_statements(
    database::sql::Link& link, const KelvorDatabase& database, const Hash& hash,
    Compression compression, HoldBatch holds, const std::optional<chunk::ActiveModel>& pending_row,
    const std::shared_ptr<ChunkLookup>& lookup) {
  lookup->found.reset();
  lookup->pending_id = 0;
  if (!pending_row) {
    auto found = database.find_and_lock_chunk_in(link, hash, compression, holds);
    if (!found) return fail(std::move(found).error());
    if (found->has_value()) lookup->found = std::move(**found);
    return {};
  }
  auto done =
      database.find_and_lock_chunk_or_insert_in(link, hash, compression, holds, *pending_row);
  if (!done) return fail(std::move(done).error());
  lookup->found = std::move(done->found);
  lookup->pending_id = done->inserted_id;
  return {};
}

// The lookup of one chunk of an upload that registers it when no valid row matches.
struct LookupRequest : GroupedRequest {
  Hash hash;
  chunk::ActiveModel pending_row;
  std::shared_ptr<ChunkLookup> lookup;
};

// The lookups of one upload's chunks on PostgreSQL, several in one statement: for each chunk
// the statement locks one valid row of its hash and compression that no other transaction
// holds locked, raises its holders_count and records the upload's hold on it, or, when it
// locked none, inserts the chunk's pending row. The upload's chunks have distinct hashes.
Result<void, database::sql::Error> lookup_group(
    database::sql::Link& link, const std::vector<std::shared_ptr<LookupRequest>>& group,
    HoldBatch holds, Compression compression) {
  std::vector<Value> params;
  params.emplace_back(std::string(database::entity::state_code(database::ChunkState::Valid)));
  params.emplace_back(std::string(narinfo::compression_name(compression)));
  std::string columns;
  std::string rows;
  for (std::size_t i = 0; i < group.size(); ++i) {
    LookupRequest& request = *group[i];
    request.lookup->found.reset();
    request.lookup->pending_id = 0;
    params.emplace_back(static_cast<std::int64_t>(i));
    const std::size_t n = params.size();
    auto [names, placeholders] = insert_columns(request.pending_row.values(), params);
    if (i == 0) columns = names;
    if (names != columns)
      return fail(database::sql::Error::other("pending rows differ in columns"));
    rows += fmt::format("{}(${}, {})", i == 0 ? "" : ", ", n, placeholders);
  }
  std::string selected;
  for (std::string_view rest = columns; !rest.empty();) {
    const std::size_t comma = rest.find(", ");
    const std::string_view name = rest.substr(0, comma);
    if (!selected.empty()) selected += ", ";
    selected += fmt::format("\"input\".{}", name);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
  }
  auto held = holds.hold_clause(chunk::kTable, "locked", params);
  if (!held) return fail(std::move(held).error());
  const std::string sql = fmt::format(
      "WITH \"input\" (\"kelvor_n\", {0}) AS (VALUES {1}), \"picked\" AS (SELECT "
      "\"input\".\"kelvor_n\", (SELECT \"chunk\".\"id\" FROM \"chunk\" WHERE "
      "\"chunk\".\"chunk_hash\" = \"input\".\"chunk_hash\" AND \"chunk\".\"state\" = $1 AND "
      "\"chunk\".\"compression\" = $2 LIMIT 1 FOR UPDATE SKIP LOCKED) AS \"id\" FROM \"input\"), "
      "\"locked\" AS (UPDATE \"chunk\" SET \"holders_count\" = \"chunk\".\"holders_count\" + 1 "
      "FROM \"picked\" WHERE \"chunk\".\"id\" = \"picked\".\"id\" RETURNING "
      "\"picked\".\"kelvor_n\" "
      "AS \"kelvor_locked_n\", \"chunk\".*), {2}, \"inserted\" AS (INSERT INTO \"chunk\" ({0}) "
      "SELECT {3} FROM \"input\" WHERE NOT EXISTS (SELECT 1 FROM \"locked\" WHERE "
      "\"locked\".\"kelvor_locked_n\" = \"input\".\"kelvor_n\") RETURNING \"chunk\".\"id\", "
      "\"chunk\".\"chunk_hash\") SELECT \"input\".\"kelvor_n\", \"locked\".*, "
      "\"inserted\".\"id\" AS \"kelvor_inserted_id\" FROM \"input\" LEFT JOIN \"locked\" ON "
      "\"locked\".\"kelvor_locked_n\" = \"input\".\"kelvor_n\" LEFT JOIN \"inserted\" ON "
      "\"inserted\".\"chunk_hash\" = \"input\".\"chunk_hash\"",
      columns, rows, *held, selected);
  auto found = link.query(sql, params);
  if (!found) {
    holds.held(chunk::kTable, fail(found.error()));
    return fail(std::move(found).error());
  }
  auto read = [&](const database::sql::Row& row) -> Result<void, database::sql::Error> {
    auto n = row.get<std::int64_t>("kelvor_n");
    if (!n) return fail(std::move(n).error());
    if (*n < 0 || static_cast<std::size_t>(*n) >= group.size()) {
      return fail(database::sql::Error::other("a lookup answered for no chunk"));
    }
    LookupRequest& request = *group[static_cast<std::size_t>(*n)];
    auto id = row.get<std::optional<std::int64_t>>("id");
    if (!id) return fail(std::move(id).error());
    if (*id) {
      holds.held(chunk::kTable, true);
      auto model = chunk::Model::from_query_result(row, "");
      if (!model) return fail(std::move(model).error());
      request.lookup->found = std::move(*model);
      return {};
    }
    auto inserted = row.get<std::optional<std::int64_t>>("kelvor_inserted_id");
    if (!inserted) return fail(std::move(inserted).error());
    if (!*inserted) return fail(database::sql::Error::other("the insert returned no row"));
    request.lookup->pending_id = **inserted;
    return {};
  };
  std::vector<bool> answered(group.size(), false);
  for (const database::sql::Row& row : *found) {
    auto done = read(row);
    if (!done) {
      // The statement committed: what it did is kept, and the chunks fail.
      for (const auto& request : group) request->result = fail(done.error());
      return {};
    }
    answered[static_cast<std::size_t>(*row.get<std::int64_t>("kelvor_n"))] = true;
  }
  for (std::size_t i = 0; i < group.size(); ++i) {
    group[i]->result = answered[i]
                           ? Result<void, database::sql::Error>{}
                           : fail(database::sql::Error::other("the lookup returned no row"));
  }
  return {};
}

std::shared_ptr<ChunkLookups> chunk_lookups(KelvorDatabase database, HoldBatch holds,
                                            Compression compression) {
  return std::make_shared<ChunkLookups>(
      database,
      [holds, compression](database::sql::Link& link, const ChunkLookups::Group& group) {
        return lookup_group(link, group, holds, compression);
      },
      [database, holds, compression](database::sql::Link& link, LookupRequest& request) {
        return lookup_statements(link, database, request.hash, compression, holds,
                                 request.pending_row, request.lookup);
      });
}

// The reference row of one chunk of an upload, numbered by its place in the NAR.
struct ReferenceRequest : GroupedRequest {
  std::int32_t seq = 0;
  std::int64_t chunk_id = 0;
  std::string chunk_hash;
};

// The reference rows of one upload's chunks on PostgreSQL, several in one statement. The rows
// go in by ascending chunk id, so that their foreign-key checks lock the chunk rows in the
// order in which a final transaction that releases holds locks them.
Result<void, database::sql::Error> insert_reference_rows(database::sql::Link& link,
                                                         std::vector<ReferenceRequest*> group,
                                                         std::int64_t nar_id,
                                                         const std::string& compression) {
  std::sort(group.begin(), group.end(), [](const ReferenceRequest* a, const ReferenceRequest* b) {
    return a->chunk_id < b->chunk_id;
  });
  std::vector<Value> params;
  params.emplace_back(nar_id);
  params.emplace_back(compression);
  params.emplace_back(array_literal(group, [](const auto& r) { return std::to_string(r.seq); }));
  params.emplace_back(
      array_literal(group, [](const auto& r) { return std::to_string(r.chunk_id); }));
  params.emplace_back(array_literal(group, [](const auto& r) { return quoted(r.chunk_hash); }));
  auto inserted = link.execute(
      "INSERT INTO \"chunkref\" (\"nar_id\", \"seq\", \"chunk_id\", \"chunk_hash\", "
      "\"compression\") SELECT $1, \"input\".\"seq\", \"input\".\"chunk_id\", "
      "\"input\".\"chunk_hash\", $2 FROM UNNEST(CAST($3 AS INTEGER[]), CAST($4 AS BIGINT[]), "
      "CAST($5 AS TEXT[])) AS \"input\"(\"seq\", \"chunk_id\", \"chunk_hash\")",
      params);
  if (!inserted) return fail(std::move(inserted).error());
  if (inserted->rows_affected != group.size()) {
    return fail(database::sql::Error::other("the reference rows were not all inserted"));
  }
  for (ReferenceRequest* request : group) request->result = {};
  return {};
}

std::shared_ptr<ChunkReferenceWrites> chunk_reference_writes(KelvorDatabase database,
                                                             std::int64_t nar_id,
                                                             Compression compression) {
  std::string compression_text(narinfo::compression_name(compression));
  return std::make_shared<ChunkReferenceWrites>(
      database,
      [nar_id, compression_text](database::sql::Link& link,
                                 const ChunkReferenceWrites::Group& group) {
        std::vector<ReferenceRequest*> requests;
        requests.reserve(group.size());
        for (const auto& request : group) requests.push_back(request.get());
        return insert_reference_rows(link, requests, nar_id, compression_text);
      },
      [nar_id, compression_text](database::sql::Link& link, ReferenceRequest& request) {
        return insert_reference_rows(link, {&request}, nar_id, compression_text);
      });
}

asio::awaitable<Result<void, database::sql::Error>> write_reference(ChunkReferenceWrites& writes,
                                                                    std::size_t seq,
                                                                    const StoredChunk& chunk) {
  auto request = std::make_shared<ReferenceRequest>();
  request->seq = static_cast<std::int32_t>(seq);  // in range: the chunk's task checked it
  request->chunk_id = chunk.id;
  request->chunk_hash = chunk.hash.to_typed_base16();
  co_return co_await writes.run(std::move(request));
}

// What a new chunk needs before any byte of it is stored.
struct NewChunkPlan {
  std::string file_name;
  StorageHandle backend;
  chunk::ActiveModel pending_row;
};

asio::awaitable<ServerResult<NewChunkPlan>> plan_new_chunk(Hash hash, std::uint64_t size,
                                                           Compression compression,
                                                           std::shared_ptr<StateInner> state) {
  Result<std::string, std::string> file_name = new_chunk_file_name();
  if (!file_name) {
    KELVOR_ERROR(kLogTarget, "Cannot name the chunk file: {}", file_name.error());
    co_return fail(ServerError(ErrorKind::InternalServerError));
  }
  ServerResult<StorageHandle> backend = co_await state->storage();
  if (!backend) co_return fail(std::move(backend).error());
  ServerResult<storage::RemoteFile> remote_file =
      co_await (*backend)->make_db_reference(*file_name);
  if (!remote_file) co_return fail(std::move(remote_file).error());
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    co_return fail(ServerError::request_error(std::string(kConversionError)));
  }
  co_return NewChunkPlan{std::move(*file_name), std::move(*backend),
                         pending_chunk_row(hash, size, compression, std::move(*remote_file))};
}

// The whole output of an encoder for an input of `input_size` bytes, read into memory.
asio::awaitable<IoResult<Bytes>> read_encoded(AsyncRead& reader, std::uint64_t input_size) {
  // Room for what the codecs make of incompressible input, so that one read pass suffices.
  const std::size_t room = static_cast<std::size_t>(input_size + input_size / 64 + 1024);
  IoResult<Bytes> first = co_await read_chunk_async(reader, room);
  if (!first) co_return first;
  if (first->size() < room) {
    if (first->size() >= room / 2) co_return first;
    // A well compressed chunk waits for its file in a buffer of its own size.
    co_return Bytes(std::vector<std::uint8_t>(first->data(), first->data() + first->size()));
  }
  std::vector<std::uint8_t> whole(first->data(), first->data() + first->size());
  for (;;) {
    IoResult<Bytes> more = co_await read_chunk_async(reader, room);
    if (!more) co_return fail(std::move(more).error());
    whole.insert(whole.end(), more->data(), more->data() + more->size());
    if (more->size() < room) break;
  }
  co_return Bytes(std::move(whole));
}

// upload_chunk once the payload's hash is known: for in-memory bytes the SHA-256 of those
// bytes (given_hash), for a stream its declared hash. What a new chunk needs is made before the
// lookup, so that the lookup and the registration of a new chunk share a commit; a failure
// to make it counts only when no valid chunk matches.
asio::awaitable<ServerResult<UploadChunkResult>> store_hashed_chunk(
    ChunkData data, Hash hash, CompressionType compression_type, CompressionLevel compression_level,
    KelvorDatabase database, std::shared_ptr<StateInner> state, bool require_proof_of_possession,
    HoldBatch holds, ChunkStages* stages, ChunkFollowUp* follow_up) {
  const Compression compression = compression::stored_compression(compression_type);
  const std::uint64_t size = data.size();
  ServerResult<NewChunkPlan> plan = co_await plan_new_chunk(hash, size, compression, state);
  ServerResult<void> prepared = co_await holds.prepare();
  if (!prepared) co_return fail(std::move(prepared).error());
  auto lookup = std::make_shared<ChunkLookup>();
  std::optional<chunk::ActiveModel> pending_row;
  if (plan) pending_row = plan->pending_row;
  database::CommitJob lookup_job = [database, hash, compression, holds, pending_row,
                                    lookup](database::sql::Link& link) {
    return lookup_statements(link, database, hash, compression, holds, pending_row, lookup);
  };
  Result<void, database::sql::Error> looked_up;
  if (stages != nullptr && stages->lookups && pending_row) {
    auto request = std::make_shared<LookupRequest>();
    request->hash = hash;
    request->pending_row = *pending_row;
    request->lookup = lookup;
    looked_up = co_await stages->lookups->run(std::move(request));
  } else {
    looked_up = co_await database.commit_groups().run(database, std::move(lookup_job),
                                                      database::Atomicity::Separately);
  }
  if (!looked_up) co_return fail(database_error(looked_up.error()));
  if (lookup->found) {
    co_return co_await reuse_chunk(std::move(data), ChunkGuard(holds, std::move(*lookup->found)),
                                   require_proof_of_possession);
  }
  if (!plan) co_return fail(std::move(plan).error());
  const std::int64_t chunk_id = lookup->pending_id;
  Finally cleanup(cleanup_chunk(database, chunk_id, plan->backend, plan->file_name),
                  std::string(kLogTarget));
  std::optional<SemaphorePermit> compressing;
  if (stages != nullptr) {
    // The place among the storing chunks is taken first, so that no chunk holds a
    // compressing permit while it waits for the file system.
    SemaphorePermit storing = co_await stages->syncing->acquire();
    *stages->storing = std::move(storing);
    SemaphorePermit permit = co_await stages->compressing->acquire();
    compressing.emplace(std::move(permit));
    stages->looking_up->release();
  }

  std::optional<HashAndSize> data_digest;
  std::optional<HashAndSize> file_digest;
  {
    // The hash of in-memory bytes was computed from them (given_hash) before the lookup: they
    // are not hashed a second time on their way through the encoder.
    const bool hashed_bytes = data.is_bytes();
    compression::CompressorFn compressor =
        compression::get_compressor_fn(compression_type, compression_level);
    auto make_stream = [&]() {
      return hashed_bytes ? compression::CompressionStream::create_with_input_digest(
                                std::move(data).into_async_read(), std::move(compressor),
                                HashAndSize{hash, size})
                          : compression::CompressionStream::create(
                                std::move(data).into_async_read(), std::move(compressor));
    };
    ServerResult<storage::RemoteFile> uploaded{storage::RemoteFile(storage::LocalRemoteFile{})};
    if (stages != nullptr) {
      // The chunk is encoded under its compressing permit; the file is written and synced
      // after it has been given back, so waits on the file system hold no compression slot.
      IoResult<Bytes> encoded{Bytes()};
      {
        compression::CompressionStream stream = make_stream();
        std::optional<Encoding> counted(std::in_place, stages->encoding);
        encoded = co_await read_encoded(stream.stream(), size);
        counted.reset();
        if (!encoded) co_return fail(ServerError::storage_error(encoded.error()));
        // The output was read to its end: both digests are complete.
        data_digest = stream.data_hash_and_size();
        file_digest = stream.file_hash_and_size();
      }  // the encoder's buffers go before the file is written: only the encoded bytes wait
      compressing.reset();
      AsyncReadPtr file = ChunkData::from_bytes(std::move(*encoded)).into_async_read();
      uploaded = co_await plan->backend->upload_file(plan->file_name, *file);
      if (!uploaded) co_return fail(ServerError::storage_error(std::move(uploaded).error()));
    } else {
      compression::CompressionStream stream = make_stream();
      uploaded = co_await plan->backend->upload_file(plan->file_name, stream.stream());
      if (!uploaded) co_return fail(ServerError::storage_error(std::move(uploaded).error()));
      data_digest = stream.data_hash_and_size();
      file_digest = stream.file_hash_and_size();
    }
  }  // the chunk's bytes and its compressor go here
  if (!data_digest || !file_digest || data_digest->hash != hash || data_digest->size != size) {
    co_return fail(ServerError::request_error(std::string(kBadChunkHashOrSize)));
  }
  if (file_digest->size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    co_return fail(ServerError::request_error(std::string(kConversionError)));
  }
  auto validated = std::make_shared<ValidatedChunk>();
  const HashAndSize data_done = *data_digest;
  const HashAndSize file_done = *file_digest;
  database::CommitJob validate_job;
  database::Atomicity atomicity = database::Atomicity::Together;
  if (follow_up != nullptr && follow_up->in_one_statement &&
      database.engine() == database::sql::Engine::Postgres && !holds.holds_any()) {
    validate_job = [chunk_id, data_done, file_done, validated,
                    one = follow_up->in_one_statement](database::sql::Link& link) {
      return one(link, chunk_id, data_done, file_done, validated);
    };
    atomicity = database::Atomicity::Separately;
  } else if (follow_up != nullptr) {
    validate_job =
        [chunk_id, data_done, file_done, compression, holds, validated, before = follow_up->before,
         after = follow_up->after](database::sql::Link& txn) -> Result<void, database::sql::Error> {
      // Holds end first: every transaction that lowers counts locks hold rows before nar and
      // chunk rows.
      auto ended = before(txn);
      if (!ended) return ended;
      auto valid = validate_statements(txn, chunk_id, data_done, file_done, compression, holds,
                                       false, validated);
      if (!valid) return valid;
      return after(txn, *validated->row);
    };
  } else if (stages != nullptr && stages->validations) {
    validate_job = {};
  } else {
    validate_job = [chunk_id, data_done, file_done, compression, holds,
                    validated](database::sql::Link& txn) {
      return validate_statements(txn, chunk_id, data_done, file_done, compression, holds, true,
                                 validated);
    };
    // On PostgreSQL its one statement needs no transaction around it.
    if (database.engine() == database::sql::Engine::Postgres) {
      atomicity = database::Atomicity::Separately;
    }
  }
  Result<void, database::sql::Error> committed;
  if (validate_job) {
    committed = co_await database.commit_groups().run(database, std::move(validate_job), atomicity);
  } else {
    auto request = std::make_shared<ValidationRequest>();
    request->chunk_id = chunk_id;
    request->data = data_done;
    request->file = file_done;
    request->seq = stages->seq;
    request->validated = validated;
    committed = co_await stages->validations->run(std::move(request));
  }
  if (follow_up != nullptr) {
    follow_up->committed = committed.has_value();
    follow_up->settled(committed.has_value());
  }
  if (!committed) co_return fail(database_error(committed.error()));
  cleanup.disarm();
  KELVOR_DEBUG(kLogTarget, "Repaired {} chunkrefs", validated->repaired);
  co_return UploadChunkResult{ChunkGuard(holds, std::move(*validated->row)), false};
}

}  // namespace

std::size_t peak_chunks_compressing_for_test() { return peak_encoding.load(); }
void reset_peak_chunks_compressing_for_test() { peak_encoding = 0; }

Result<std::uint64_t, std::string> parse_preamble_size(std::string_view value) {
  if (!is_printable_or_tab(value)) {
    return fail(std::string("X-Kelvor-Nar-Info-Preamble-Size has invalid encoding"));
  }
  const std::string invalid = "X-Kelvor-Nar-Info-Preamble-Size must be a valid unsigned integer";
  std::string_view digits = value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail(invalid);
  std::uint64_t result = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail(invalid);
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (result > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return fail(invalid);
    result = result * 10 + digit;
  }
  return result;
}

Result<void, std::string> check_nar_info_text(const UploadPathNarInfo& nar_info) {
  auto refused = [](std::string_view field) {
    return fail(fmt::format("{} must not contain control characters", field));
  };
  if (nix_manifest::has_control_character(nar_info.store_path)) return refused("store_path");
  for (const std::string& reference : nar_info.references) {
    if (nix_manifest::has_control_character(reference)) return refused("references");
  }
  if (nar_info.system && nix_manifest::has_control_character(*nar_info.system)) {
    return refused("system");
  }
  if (nar_info.deriver && nix_manifest::has_control_character(*nar_info.deriver)) {
    return refused("deriver");
  }
  for (const std::string& signature : nar_info.sigs) {
    if (nix_manifest::has_control_character(signature)) return refused("sigs");
  }
  if (nar_info.ca && nix_manifest::has_control_character(*nar_info.ca)) return refused("ca");

  for (const std::string& reference : nar_info.references) {
    if (!is_store_path_base_name(reference)) {
      return fail(std::string(
          "references must be store path names: 32 base-32 characters, \"-\" and a name"));
    }
  }
  if (nar_info.deriver && !is_store_path_base_name(*nar_info.deriver)) {
    return fail(
        std::string("deriver must be a store path name: 32 base-32 characters, \"-\" and a name"));
  }
  return {};
}

Result<void, std::string> check_store_path(const UploadPathNarInfo& nar_info,
                                           std::string_view store_dir) {
  std::string_view path = nar_info.store_path;
  const bool in_store_dir = path.size() > store_dir.size() && path.starts_with(store_dir) &&
                            path[store_dir.size()] == '/';
  const std::string_view base_name =
      in_store_dir ? path.substr(store_dir.size() + 1) : std::string_view();
  if (!in_store_dir || !is_store_path_base_name(base_name) ||
      !base_name.starts_with(nar_info.store_path_hash.as_str())) {
    return fail(std::string(
        "store_path must be the cache's store directory, \"/\" and a store path name that "
        "begins with store_path_hash"));
  }
  return {};
}

Result<std::string, std::string> new_chunk_file_name() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return fail(std::string("the random number generator failed"));
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  name.reserve(42);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) name.push_back('-');
    name.push_back(kHex[bytes[i] >> 4]);
    name.push_back(kHex[bytes[i] & 0x0f]);
  }
  name += ".chunk";
  return name;
}

object::ActiveModel to_active_model(const UploadPathNarInfo& nar_info) {
  object::ActiveModel model;
  model.store_path_hash = nar_info.store_path_hash.to_string();
  model.store_path = nar_info.store_path;
  model.references = database::Json<std::vector<std::string>>{nar_info.references};
  model.deriver = nar_info.deriver;
  model.sigs = database::Json<std::vector<std::string>>{nar_info.sigs};
  model.ca = nar_info.ca;
  return model;
}

asio::awaitable<ServerResult<UploadChunkResult>> upload_chunk(
    ChunkData data, CompressionType compression_type, CompressionLevel compression_level,
    KelvorDatabase database, std::shared_ptr<StateInner> state, bool require_proof_of_possession) {
  // A batch of its own, released when the returned guard goes.
  HoldBatch holds(database);
  co_return co_await upload_chunk(std::move(data), compression_type, compression_level,
                                  std::move(database), std::move(state),
                                  require_proof_of_possession, holds);
}

asio::awaitable<ServerResult<UploadChunkResult>> upload_chunk(
    ChunkData data, CompressionType compression_type, CompressionLevel compression_level,
    KelvorDatabase database, std::shared_ptr<StateInner> state, bool require_proof_of_possession,
    HoldBatch& holds) {
  const Hash hash = co_await given_hash(data);
  co_return co_await store_hashed_chunk(std::move(data), hash, compression_type, compression_level,
                                        std::move(database), std::move(state),
                                        require_proof_of_possession, holds, nullptr);
}

bool stores_chunked(const Config& config, std::uint64_t nar_size) {
  // Every chunk is compressed on its own. Concatenated zstd frames and xz streams decode as
  // one, concatenated Brotli streams do not: a Brotli NAR is kept whole.
  if (config.compression.type == CompressionType::Brotli) return false;
  return is_chunked(config.chunking.nar_size_threshold, nar_size);
}

asio::awaitable<ServerResult<UploadPathResult>> upload_path_new(
    std::optional<std::string> username, cache::Model cache, UploadPathNarInfo nar_info,
    AsyncReadPtr stream, KelvorDatabase database, std::shared_ptr<StateInner> state) {
  HoldBatch holds(database);
  ServerResult<UploadPathResult> result =
      co_await upload_path_new(std::move(username), std::move(cache), std::move(nar_info),
                               std::move(stream), std::move(database), std::move(state), holds);
  co_await holds.release();
  co_return result;
}

asio::awaitable<ServerResult<UploadPathResult>> upload_path_new(
    std::optional<std::string> username, cache::Model cache, UploadPathNarInfo nar_info,
    AsyncReadPtr stream, KelvorDatabase database, std::shared_ptr<StateInner> state,
    HoldBatch& holds) {
  if (stores_chunked(state->config, nar_info.nar_size)) {
    co_return co_await upload_path_new_chunked(std::move(username), std::move(cache),
                                               std::move(nar_info), std::move(stream),
                                               std::move(database), std::move(state), holds);
  }
  co_return co_await upload_path_new_unchunked(std::move(username), std::move(cache),
                                               std::move(nar_info), std::move(stream),
                                               std::move(database), std::move(state), holds);
}

namespace {

// The NAR hashes that uploads of this process are looking up or storing anew, each with a
// gate of one permit. An upload of the same NAR waits at the gate and then finds the stored
// NAR, so parallel pushes of one NAR store it once. Uploads in other processes are not seen.
class NarsInFlight {
 public:
  struct Gate {
    ~Gate() { owner->forget(hash); }
    NarsInFlight* owner = nullptr;
    std::string hash;
    std::shared_ptr<Semaphore> semaphore = Semaphore::create(1);
  };

  // The gate of this NAR hash; the same one for every upload of the hash while any holds it.
  std::shared_ptr<Gate> gate(const std::string& hash) {
    std::lock_guard lock(mutex_);
    std::weak_ptr<Gate>& slot = gates_[hash];
    std::shared_ptr<Gate> gate = slot.lock();
    if (!gate) {
      gate = std::make_shared<Gate>();
      gate->owner = this;
      gate->hash = hash;
      slot = gate;
    }
    return gate;
  }

 private:
  void forget(const std::string& hash) {
    std::lock_guard lock(mutex_);
    auto found = gates_.find(hash);
    if (found != gates_.end() && found->second.expired()) gates_.erase(found);
  }

  std::mutex mutex_;
  std::unordered_map<std::string, std::weak_ptr<Gate>> gates_;
};

NarsInFlight& nars_in_flight() {
  static NarsInFlight* nars = new NarsInFlight();  // lives as long as the process
  return *nars;
}

// find_and_lock_nar, waiting a little while the only valid row is locked. On PostgreSQL a
// row locked by another transaction is skipped; within this process such a lock is another
// upload of the same NAR ending (its holds being released, or its object committed), held
// for milliseconds, and a skip would store the NAR a second time.
asio::awaitable<ServerResult<std::optional<NarGuard>>> find_held_nar(KelvorDatabase database,
                                                                     const Hash& nar_hash,
                                                                     HoldBatch& holds) {
  constexpr int kAttempts = 50;
  constexpr auto kPause = std::chrono::milliseconds(20);
  for (int attempt = 1;; ++attempt) {
    bool locked_elsewhere = false;
    ServerResult<std::optional<NarGuard>> found =
        co_await database.find_and_lock_nar(nar_hash, holds, locked_elsewhere);
    if (!found || found->has_value() || !locked_elsewhere || attempt == kAttempts) {
      co_return found;
    }
    asio::steady_timer pause(co_await asio::this_coro::executor, kPause);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// `storing` is this upload's permit of the NAR hash's gate; it is given back as soon as the
// upload takes the deduplication road.
asio::awaitable<ServerResult<UploadPathResult>> link_or_store(
    std::optional<std::string> username, cache::Model cache, UploadPathNarInfo nar_info,
    AsyncReadPtr stream, KelvorDatabase database, std::shared_ptr<StateInner> state,
    HoldBatch& holds, std::optional<SemaphorePermit>& storing) {
  ServerResult<std::optional<NarGuard>> existing =
      co_await find_held_nar(database, nar_info.nar_hash, holds);
  if (!existing) co_return fail(std::move(existing).error());
  if (!existing->has_value()) {
    co_return co_await upload_path_new(std::move(username), std::move(cache), std::move(nar_info),
                                       std::move(stream), std::move(database), std::move(state),
                                       holds);
  }
  NarGuard held = std::move(**existing);
  ServerResult<bool> incomplete = co_await nar_is_incomplete(database, held->id);
  if (!incomplete) co_return fail(std::move(incomplete).error());
  if (*incomplete) {
    // The old row stays held (in `holds`) until the new upload has ended.
    co_return co_await upload_path_new(std::move(username), std::move(cache), std::move(nar_info),
                                       std::move(stream), std::move(database), std::move(state),
                                       holds);
  }
  // Nothing is stored anew: other uploads of the NAR need not wait for this one.
  storing.reset();
  co_return co_await upload_path_dedup(std::move(username), std::move(cache), std::move(nar_info),
                                       std::move(stream), std::move(database), std::move(state),
                                       std::move(held), holds);
}

// The roads after the NAR info has been read and the permission checked. Every hold the
// upload takes (the existing NAR, each chunk) is in one batch, released together once the
// upload has ended, whatever its outcome; an abandoned upload releases it when its last
// chunk task ends.
//
// While another upload of this process stores this NAR, this one waits until that upload
// has ended and released its holds; then it looks for the NAR (the other may have failed,
// and then this upload stores the NAR itself). The lookup runs with the gate's permit, so
// only one upload at a time can decide to store anew.
asio::awaitable<ServerResult<UploadPathResult>> store_or_link(
    std::optional<std::string> username, cache::Model cache, UploadPathNarInfo nar_info,
    AsyncReadPtr stream, KelvorDatabase database, std::shared_ptr<StateInner> state) {
  std::shared_ptr<NarsInFlight::Gate> gate =
      nars_in_flight().gate(nar_info.nar_hash.to_typed_base16());
  std::optional<SemaphorePermit> storing = gate->semaphore->try_acquire();
  if (!storing) {
    SemaphorePermit turn = co_await gate->semaphore->acquire();
    storing.emplace(std::move(turn));
  }
  HoldBatch holds(database);
  ServerResult<UploadPathResult> result = co_await link_or_store(
      std::move(username), std::move(cache), std::move(nar_info), std::move(stream),
      std::move(database), std::move(state), holds, storing);
  co_await holds.release();
  co_return result;
}

}  // namespace

asio::awaitable<ServerResult<http::Response>> upload_path(http::Request& request) {
  const log::SpanRef span = handler_span();
  log::SpanScope entered(span);
  std::shared_ptr<StateInner> state = state_of(request);
  std::shared_ptr<RequestStateInner> request_state = request_state_of(request);
  AsyncReadPtr body = request.take_body();

  // A preamble is held in memory before the caller is known: its bytes come out of the
  // server's budget for buffered bodies, and it must arrive within their time limit.
  std::optional<std::string> preamble_size = header_text(request, kNarInfoPreambleSizeHeader);
  const bool has_preamble = preamble_size.has_value();
  http::BudgetLease preamble_hold;
  if (has_preamble) {
    preamble_hold = http::begin_buffering(request);
    Result<std::uint64_t, std::string> size = parse_preamble_size(*preamble_size);
    if (size && *size <= kMaxNarInfoPreambleSize && !preamble_hold.grow_to(*size)) {
      co_return json_rejection_buffer(http::BodyError{http::BodyError::Kind::Busy, {}});
    }
  }
  Result<UploadPathNarInfo, std::string> nar_info =
      co_await read_nar_info(std::move(preamble_size), header_text(request, kNarInfoHeader), *body);
  if (has_preamble) {
    http::end_buffering(request);
    preamble_hold = http::BudgetLease();
  }
  if (!nar_info) co_return fail(request_error_in(span, std::move(nar_info).error()));
  // Refused text is refused before anything is stored, so no object can be written that its
  // narinfo cannot describe.
  Result<void, std::string> text_checked = check_nar_info_text(*nar_info);
  if (!text_checked) co_return fail(request_error_in(span, std::move(text_checked).error()));

  ServerResult<KelvorDatabase> database = co_await state->database();
  if (!database) co_return fail(std::move(database).error());

  ServerResult<cache::Model> cache =
      co_await access::auth_cache(request_state->auth, *database, nar_info->cache, require_push);
  if (!cache) co_return fail(std::move(cache).error());
  Result<void, std::string> path_checked = check_store_path(*nar_info, cache->store_dir);
  if (!path_checked) co_return fail(request_error_in(span, std::move(path_checked).error()));

  ServerResult<UploadPathResult> result =
      co_await store_or_link(uploader_name(*request_state), std::move(*cache), std::move(*nar_info),
                             std::move(body), *database, state);
  if (!result) co_return fail(std::move(result).error());
  co_return json_response(*result);
}

}  // namespace kelvor::server::api::v1::upload_path
