// The server's database: a handle on one connection pool (SQLite or PostgreSQL) with the
// lookups of caches, objects, NARs and chunks, the holder guards that pin NAR and chunk rows,
// and the generic statement services of sql::Executor. A KelvorDatabase is cheap to copy;
// copies share the pool. Thread-safety: safe for concurrent use from any task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "config.h"
#include "database/commit_group.h"
#include "database/entity/cache.h"
#include "database/entity/chunk.h"
#include "database/entity/chunkref.h"
#include "database/entity/nar.h"
#include "database/entity/object.h"
#include "database/sql/executor.h"
#include "database/sql/pool.h"
#include "error.h"
#include "kelvor/core/cache_name.h"
#include "kelvor/core/general_error.h"
#include "kelvor/core/hash.h"
#include "kelvor/core/result.h"
#include "narinfo/compression.h"

namespace kelvor::server::database {

namespace asio = boost::asio;

namespace cache = entity::cache;
namespace chunk = entity::chunk;
namespace chunkref = entity::chunkref;
namespace nar = entity::nar;
namespace object = entity::object;
using entity::ChunkState;
using entity::Json;
using entity::NarState;
using sql::Timestamp;

// The log target of the database subsystem.
inline constexpr std::string_view kLogTarget = "kelvor_server::database";

class NarGuard;
class ChunkGuard;
class HoldBatch;

namespace detail {
struct HolderRegistry;
struct BatchState;
class ChunkLists;
// The store of chunk lists that a handle and its copies share.
std::shared_ptr<ChunkLists> make_chunk_lists();
}  // namespace detail

// Tables of the hold attribution: `holder` has one row per server process (per database
// pool) that holds rows, with the time of its last sign of life; `hold` has one row per
// raised holders_count, naming the holder and the batch it belongs to.
inline constexpr std::string_view kHolderTable = "holder";
inline constexpr std::string_view kHoldTable = "hold";

// How a holder shows it is alive: it refreshes its `heartbeat_at` every heartbeat interval;
// a holder whose heartbeat is older than the liveness timeout is taken for stopped and its
// holds may be cleared by the collector of any process.
struct HolderTiming {
  std::chrono::microseconds heartbeat_interval{std::chrono::seconds(60)};
  std::chrono::microseconds liveness_timeout{std::chrono::minutes(10)};
};
// The timing in force: the defaults above, or, when the environment variable
// KELVOR_SERVER_HOLDER_TIMEOUT_FOR_TEST holds a number of seconds, that liveness timeout
// with a heartbeat four times as often; or the last value set for a test.
HolderTiming holder_timing();
void set_holder_timing_for_test(HolderTiming timing);

// The joined lookup's result: the object, its cache, its NAR and, when asked for, one entry
// per chunk in chunk order (absent where the chunk row is gone).
using ObjectLookup =
    std::tuple<object::Model, cache::Model, nar::Model, std::vector<std::optional<chunk::Model>>>;

// Whether the caller of a download may pull from the cache it names, if that cache is
// private and if it is public.
struct PullAccess {
  bool if_private = false;
  bool if_public = false;
};

// The chunk entries of a NAR in chunk order (absent where the chunk row is gone); shared, as
// one list may serve many downloads.
using ChunkList = std::shared_ptr<const std::vector<std::optional<chunk::Model>>>;

// A download's lookup and the outcome of the access time update made with it, if made. The
// chunk entries are in `chunks`; the list in `found` is left empty.
struct DownloadLookup {
  ObjectLookup found;
  ChunkList chunks;
  std::optional<ServerResult<void>> recorded;
};

class KelvorDatabase final : public sql::Executor {
 public:
  // A handle on `pool` with a hold registration of its own (made on the first hold).
  explicit KelvorDatabase(std::shared_ptr<sql::Pool> pool);
  KelvorDatabase(std::shared_ptr<sql::Pool> pool, std::shared_ptr<detail::HolderRegistry> holders)
      : pool_(std::move(pool)), holders_(std::move(holders)) {}

  // Opens a pool for `url`: the scheme picks the driver ("sqlite", "postgres",
  // "postgresql"); 1 SQLite or 10 PostgreSQL connections; the first connection is opened now.
  static asio::awaitable<Result<KelvorDatabase, sql::Error>> connect(std::string url);

  const std::shared_ptr<sql::Pool>& pool() const { return pool_; }
  // The hold registration shared by every copy of this handle.
  const std::shared_ptr<detail::HolderRegistry>& holders() const { return holders_; }
  // The commit groups shared by every copy of this handle.
  const CommitGroups& commit_groups() const { return commit_groups_; }

  // sql::Executor: each statement takes a pooled connection and commits on its own, in one
  // unit of work (one hop to the connection's thread and back).
  sql::Engine engine() const override { return pool_->engine(); }
  asio::awaitable<Result<sql::ExecResult, sql::Error>> execute(
      std::string sql, std::vector<sql::Value> params = {}) override;
  asio::awaitable<Result<std::vector<sql::Row>, sql::Error>> query_all(
      std::string sql, std::vector<sql::Value> params = {}) override;
  // A transaction on a connection of its own; rolled back unless committed.
  asio::awaitable<Result<sql::Transaction, sql::Error>> begin() override;
  // Exclusive use of one connection outside a transaction.
  asio::awaitable<Result<sql::Session, sql::Error>> session();

  // The SELECT of the joined lookup without conditions: object, cache and nar (and, with
  // chunks, chunkref and chunk ordered by seq), every column aliased by prefix.
  static std::string build_cache_object_nar_query(bool include_chunks);

  // The object with this store-path hash in the live cache of this name, with its cache and
  // Valid NAR. NoSuchObject when none; DatabaseError on failures, including a chunk count
  // other than the NAR's num_chunks.
  asio::awaitable<ServerResult<ObjectLookup>> find_object_and_chunks_by_store_path_hash(
      const CacheName& cache_name, const StorePathHash& store_path_hash, bool include_chunks);
  asio::awaitable<ServerResult<ObjectLookup>> find_object_and_chunks_by_store_path_hash(
      std::string cache_name, std::string store_path_hash, bool include_chunks);

  // The live cache of this name; NoSuchCache when none.
  asio::awaitable<ServerResult<cache::Model>> find_cache(const CacheName& name);
  asio::awaitable<ServerResult<cache::Model>> find_cache(std::string name);

  // Pins one Valid NAR with this hash (holders_count + 1 in one statement; rows locked by
  // another transaction are skipped on PostgreSQL). Absent when no free valid row exists.
  asio::awaitable<ServerResult<std::optional<NarGuard>>> find_and_lock_nar(const Hash& nar_hash);
  asio::awaitable<ServerResult<std::optional<NarGuard>>> find_and_lock_nar(
      std::string nar_hash_base16);
  // As above, the hold recorded in `batch` and released with it.
  asio::awaitable<ServerResult<std::optional<NarGuard>>> find_and_lock_nar(const Hash& nar_hash,
                                                                           HoldBatch& batch);
  // As above; when none is found, `locked_elsewhere` tells whether a valid row exists that
  // another transaction held locked (always false on SQLite), in the same trip.
  asio::awaitable<ServerResult<std::optional<NarGuard>>> find_and_lock_nar(const Hash& nar_hash,
                                                                           HoldBatch& batch,
                                                                           bool& locked_elsewhere);

  // As find_and_lock_nar for a Valid chunk with this hash and compression.
  asio::awaitable<ServerResult<std::optional<ChunkGuard>>> find_and_lock_chunk(
      const Hash& chunk_hash, Compression compression);
  asio::awaitable<ServerResult<std::optional<ChunkGuard>>> find_and_lock_chunk(
      std::string chunk_hash_base16, Compression compression);
  // As above, the hold recorded in `batch` and released with it.
  asio::awaitable<ServerResult<std::optional<ChunkGuard>>> find_and_lock_chunk(
      const Hash& chunk_hash, Compression compression, HoldBatch& batch);
  // As above on a connection in hand (on SQLite inside a transaction, whose commit takes the
  // hold); `batch` must be prepared. The row found, whose hold `batch` records.
  Result<std::optional<chunk::Model>, sql::Error> find_and_lock_chunk_in(sql::Link& link,
                                                                         const Hash& chunk_hash,
                                                                         Compression compression,
                                                                         HoldBatch& batch) const;
  // What find_and_lock_chunk_or_insert_in did: `found` the held valid row, or else the id of
  // the row it inserted.
  struct ChunkFoundOrInserted {
    std::optional<chunk::Model> found;
    std::int64_t inserted_id = 0;
  };
  // find_and_lock_chunk_in and, after a miss, the insert of `otherwise`: on PostgreSQL one
  // statement (outside a transaction it commits on its own), on SQLite two in the caller's
  // transaction.
  Result<ChunkFoundOrInserted, sql::Error> find_and_lock_chunk_or_insert_in(
      sql::Link& link, const Hash& chunk_hash, Compression compression, HoldBatch& batch,
      const chunk::ActiveModel& otherwise) const;

  // Sets last_accessed_at of the object to now. DatabaseError when no row has the id. The
  // commit does not wait for the disk (a lost access time only moves an expiry earlier).
  asio::awaitable<ServerResult<void>> bump_object_last_accessed(std::int64_t object_id);
  // The same update, telling a missing row apart: false when no row has the id (nothing was
  // written), DatabaseError for any other failure.
  asio::awaitable<ServerResult<bool>> bump_object_last_accessed_if_present(std::int64_t object_id);

  // The lookup with chunks of a NAR download and, in the same unit of work, the access time
  // update of bump_object_last_accessed when the download will go on to record it: the object
  // was found with the right number of chunk entries, none of them empty, and `access`
  // grants pull on its cache. The lookup fails as find_object_and_chunks_by_store_path_hash
  // does; `recorded` holds the update's outcome, or nothing when it was not made.
  // The complete chunk list of a Valid NAR of many chunks is kept for a few seconds (keyed by
  // the NAR's id, which the database never gives out again) and taken instead of reading the
  // chunk rows again: chunk files do not change while they are referenced, so a kept list
  // either names the NAR's files or names files that are gone, which cuts the download off
  // where that file would begin.
  asio::awaitable<ServerResult<DownloadLookup>> find_nar_and_bump_last_accessed(
      const CacheName& cache_name, const StorePathHash& store_path_hash, PullAccess access);

 private:
  friend class HoldBatch;
  // With `locked_elsewhere` (PostgreSQL), it tells after a miss whether a matching row exists
  // that another transaction held locked.
  asio::awaitable<ServerResult<std::optional<sql::Row>>> lock_row(std::string_view table,
                                                                  std::string conditions,
                                                                  std::vector<sql::Value> params,
                                                                  HoldBatch& batch,
                                                                  bool* locked_elsewhere = nullptr);
  // The lock statement(s) of lock_row on a connection in hand (on SQLite inside a
  // transaction); the batch must be prepared.
  Result<std::optional<sql::Row>, sql::Error> lock_row_in(sql::Link& link, std::string_view table,
                                                          const std::string& conditions,
                                                          std::vector<sql::Value> params,
                                                          HoldBatch& batch) const;
  // The PostgreSQL lock statement, with what else it does in the same statement: nothing,
  // looking whether a matching row exists after a miss, or inserting the `otherwise` row
  // after a miss.
  enum class LockExtra { None, Look, InsertOtherwise };
  struct LockedRow {
    std::optional<sql::Row> row;
    bool locked_elsewhere = false;
    std::int64_t inserted_id = 0;
  };
  Result<LockedRow, sql::Error> lock_row_pg(sql::Link& link, std::string_view table,
                                            const std::string& conditions,
                                            std::vector<sql::Value> params, HoldBatch& batch,
                                            LockExtra extra,
                                            sql::ColumnValues otherwise = {}) const;

  // Units of run() take a connection of the pool each.
  std::shared_ptr<sql::Pool> units_pool() const override { return pool_; }

  std::shared_ptr<sql::Pool> pool_;
  std::shared_ptr<detail::HolderRegistry> holders_;
  CommitGroups commit_groups_;
  std::shared_ptr<detail::ChunkLists> chunk_lists_ = detail::make_chunk_lists();
};

// A set of holds taken for one purpose (an upload) and released together, in a few
// statements whatever their number. Copies share the set. release() is awaited by an owner
// that ends normally; when the last copy goes while holds are still recorded (an abandoned
// request), one detached task releases them all. Holds are attributed to this process's
// holder row, so that the collector of any process can clear them once this process has
// stopped (see reclaim_stopped_holders). Thread-safety: safe for concurrent use.
class HoldBatch {
 public:
  explicit HoldBatch(KelvorDatabase database);

  const KelvorDatabase& database() const;
  // Whether the batch holds anything (or may: a lock statement whose outcome is not known).
  bool holds_any() const;

  // Makes sure this process has a live holder row and binds the batch to it; needed before
  // record_in. Idempotent.
  asio::awaitable<ServerResult<void>> prepare();
  // Records, inside the caller's transaction, one hold on the row `id` of `table` ("nar" or
  // "chunk") whose holders_count the same transaction raised. prepare() must have succeeded.
  asio::awaitable<Result<void, sql::Error>> record_in(sql::Executor& txn, std::string_view table,
                                                      std::int64_t id);
  Result<void, sql::Error> record_in(sql::Link& txn, std::string_view table, std::int64_t id);
  // Inside the caller's transaction, fails unless the holds of this batch are still in
  // force (the holder was not taken for stopped and cleared); on PostgreSQL the holder row
  // stays locked against clearing until the transaction ends. Succeeds when nothing is held.
  asio::awaitable<Result<void, sql::Error>> verify_in(sql::Executor& txn);
  Result<void, sql::Error> verify_in(sql::Link& txn);

  // For a PostgreSQL statement that raises the holders_count of one row of `table` ("nar" or
  // "chunk") itself and records the hold in the same statement: the WITH clause "held" that
  // inserts the hold row for the row returned by the statement's WITH clause `source` (by
  // its "id"), with its parameters appended to `params`. Once the statement has run, call
  // held() with its outcome (whether `source` returned the row): a success counts the hold,
  // a failure leaves the batch to be released (the statement may have committed).
  // prepare() must have succeeded.
  Result<std::string, sql::Error> hold_clause(std::string_view table, std::string_view source,
                                              std::vector<sql::Value>& params) const;
  void held(std::string_view table, const Result<bool, sql::Error>& outcome);

  // Releases every hold recorded so far: each held row's holders_count goes down by the
  // number of its holds in the batch. A failure is logged at WARN and retried later by the
  // holder's heartbeat; the batch then counts as released.
  asio::awaitable<void> release();

  // What release_in released, for released() once its transaction has committed.
  struct Release {
    std::int64_t holder_id = 0;
    std::size_t nar_holds = 0;
    std::size_t chunk_holds = 0;
    std::size_t uncertain = 0;
  };
  // Releases every hold recorded so far inside the caller's transaction, which must be the
  // batch's last use: a commit that makes the rows referenced also ends their holds, with
  // no moment between at which the collector could take them. Call released() after the
  // commit; without it (a failed commit) release() or the last copy releases them later.
  asio::awaitable<Result<Release, sql::Error>> release_in(sql::Executor& txn);
  Result<Release, sql::Error> release_in(sql::Link& txn);
  void released(const Release& release);

 private:
  friend class KelvorDatabase;
  std::shared_ptr<detail::BatchState> state_;
};

// What reclaim_stopped_holders cleared.
struct ReclaimedHolds {
  std::uint64_t holders = 0;
  std::uint64_t holds = 0;
};

// Clears the holds of every holder whose heartbeat is older than the liveness timeout
// (by the database's clock on PostgreSQL): lowers the counts it raised and deletes its
// hold and holder rows, one holder per transaction. A holder that shows life meanwhile is
// left alone.
asio::awaitable<Result<ReclaimedHolds, sql::Error>> reclaim_stopped_holders(
    KelvorDatabase& database);

// The DatabaseError of an access-layer failure.
ServerError database_error(const sql::Error& error);

// Holder of one pinned row of a `nar` or `chunk` table: its holders_count includes this
// guard. Move-only; a moved-from guard releases nothing. A guard made with a database (by
// find_and_lock_nar or find_and_lock_chunk without a batch, or directly from a row whose
// holders_count the maker already raised) releases its hold itself: dropping it lowers the
// count in a detached task, logged as "Unlocking NAR" or "Unlocking chunk". A guard whose
// hold is in a shared batch leaves the release to the batch. Needs a running runtime (or the
// fallback pool) when dropped.
template <typename Model>
class RowGuard {
 public:
  RowGuard(KelvorDatabase database, Model row)
      : database_(std::move(database)), row_(std::move(row)) {}
  // A hold recorded in `batch`: released with the batch, not by this guard.
  RowGuard(HoldBatch batch, Model row);
  RowGuard(RowGuard&& other) noexcept;
  RowGuard& operator=(RowGuard&& other) noexcept;
  RowGuard(const RowGuard&) = delete;
  RowGuard& operator=(const RowGuard&) = delete;
  ~RowGuard();

  const KelvorDatabase& database() const;
  const Model* operator->() const { return &row_; }

 protected:
  const Model& row() const { return row_; }

 private:
  void release();
  // Set for a hold the guard releases itself.
  std::optional<KelvorDatabase> database_;
  // Set for a hold recorded in a batch.
  std::optional<HoldBatch> batch_;
  Model row_;
};

class NarGuard : public RowGuard<nar::Model> {
 public:
  using RowGuard::RowGuard;
  const nar::Model& nar() const { return row(); }
};

class ChunkGuard : public RowGuard<chunk::Model> {
 public:
  using RowGuard::RowGuard;
  const chunk::Model& chunk() const { return row(); }
};

// Opens the database named by `config.url` (what StateInner::database fills its slot with).
// Any failure is a DatabaseError carrying the access layer's message.
asio::awaitable<ServerResult<KelvorDatabase>> open_database(const DatabaseConfig& config);

// Applies every pending migration (the run of the db-migrations and monolithic modes).
asio::awaitable<Result<void, GeneralError>> run_pending_migrations(KelvorDatabase& database);

}  // namespace kelvor::server::database
