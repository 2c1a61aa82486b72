/*
 * Runs garbage collection over the server's database and its stored chunk files. A loop coroutine
 * starts one run after another, and each run builds its own state and takes it through four
 * stages: expiry of objects by age, reclaiming of unfinished uploads, deletion of NARs without
 * objects, and deletion of chunks without references. The order matters, since deletions in one
 * stage create the orphans a later one collects. Stage wrappers open the database, and the storage
 * where files are deleted, then call an inner coroutine that also serves callers with handles
 * already open. The first failing stage ends the run.
 */
#include "gc.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "database/changes.h"
#include "database/entity/chunk.h"
#include "database/entity/common.h"
#include "database/sql/executor.h"
#include "kelvor/core/log.h"
#include "kelvor/core/runtime.h"
#include "kelvor/core/sync.h"

namespace kelvor::server::gc {
namespace {

namespace asio = boost::asio;
namespace sql = database::sql;
namespace chunk = database::entity::chunk;
using database::entity::ChunkState;
using database::entity::NarState;
using database::entity::state_code;

using GcResult = Result<void, GeneralError>;

// ---- spans -----------------------------------------------------------------------------

// A child span of `parent` named `name`. Each stage enters its span for its whole run (the run
// is a task of its own), so the events and errors of the database and storage layers carry it.
log::SpanRef child_span(const log::SpanRef& parent, log::StaticText name) {
  return std::make_shared<const log::SpanNode>(log::Level::Info, log::StaticText(kTarget), name,
                                               parent);
}

// Emits an event of the collector inside `span`.
template <class... Args>
void log_in(const log::SpanRef& span, log::Level level, fmt::format_string<Args...> format,
            Args&&... args) {
  // Checked before formatting, so a disabled level costs neither the format call nor the string.
  if (!log::enabled(level, kTarget)) return;
  // Entered just for this one event, so it lands in the given span whatever span is current in the
  // caller.
  log::SpanScope scope(span);
  log::emit(level, kTarget, fmt::format(format, std::forward<Args>(args)...));
}

// ---- errors ------------------------------------------------------------------------------

GeneralError from_sql(const sql::Error& error) { return GeneralError{error.to_string(), {}}; }
GeneralError from_server(const ServerError& error) { return error.to_general_error(); }

// ---- stage 1: time-based expiry ----------------------------------------------------------

// The earliest cutoff bound to a statement: 0001-01-01T00:00:00Z. Both engines store it and
// SQLite's text order still matches time order there. No object is older, so a cutoff that
// would lie even earlier (a very long retention period) selects exactly the same rows, and
// such a period neither fails the run nor leaves the range PostgreSQL accepts.
constexpr sql::Timestamp kEarliestCutoff =
    std::chrono::sys_days{std::chrono::year{1} / std::chrono::January / 1};

// now - `period` seconds. Fails only when the result lies beyond the latest representable
// time, which a negative period could cause.
Result<sql::Timestamp, GeneralError> cutoff_for(sql::Timestamp now, std::int64_t period,
                                                const std::string& cache_name) {
  constexpr std::int64_t kMicrosPerSecond = 1'000'000;
  const std::int64_t now_us = now.time_since_epoch().count();
  const std::int64_t earliest_us = kEarliestCutoff.time_since_epoch().count();
  // Worked on in whole seconds to avoid multiplying a huge period. With now 10.5 s after the
  // earliest cutoff, the room is 10: a period of 10 gives a cutoff 0.5 s after the earliest one,
  // and a period of 11 gives the earliest one itself.
  if (period >= 0) {
    if (now_us <= earliest_us) return kEarliestCutoff;
    const std::int64_t room_seconds = (now_us - earliest_us) / kMicrosPerSecond;
    if (period > room_seconds) return kEarliestCutoff;
    return std::max(now - std::chrono::seconds(period), kEarliestCutoff);
  }
  // A negative period moves the cutoff into the future: -10 becomes -10,000,000 microseconds, and
  // subtracting it gives now plus 10 s. A period of -10^13 s would need -10^19 microseconds, which
  // does not fit in 64 bits, so the multiplication reports overflow and the error is returned.
  std::int64_t period_us = 0;
  std::int64_t cutoff_us = 0;
  if (__builtin_mul_overflow(period, kMicrosPerSecond, &period_us) ||
      __builtin_sub_overflow(now_us, period_us, &cutoff_us)) {
    return fail(GeneralError{
        fmt::format("Somehow subtracting retention period for cache {} underflowed", cache_name),
        {}});
  }
  return sql::Timestamp{std::chrono::microseconds(cutoff_us)};
}

// Selects the caches whose effective period is not zero. A NULL column takes the default, while a
// stored 0 switches expiry off for that cache even when the default is not zero. With a default of
// 0 and caches holding NULL, 0 and 3600, just the last is returned. The default appears as both $1
// and $2, so the caller must bind the same value twice.
std::string cache_select_sql(sql::Engine engine) {
  // The default is bound as a 64-bit value so that a configured default beyond the 32-bit
  // range of the column is used as it is.
  if (engine == sql::Engine::Postgres) {
    return "SELECT \"cache\".\"id\" AS \"id\", \"cache\".\"name\" AS \"name\", "
           "COALESCE(\"cache\".\"retention_period\", CAST($1 AS BIGINT)) AS "
           "\"retention_period\" FROM \"cache\" WHERE COALESCE(\"cache\".\"retention_period\", "
           "CAST($2 AS BIGINT)) <> 0";
  }
  return "SELECT \"cache\".\"id\" AS \"id\", \"cache\".\"name\" AS \"name\", "
         "IFNULL(\"cache\".\"retention_period\", $1) AS \"retention_period\" FROM \"cache\" "
         "WHERE IFNULL(\"cache\".\"retention_period\", $2) <> 0";
}

// The cutoff is bound twice, as $2 and $3, and both comparisons are strict. An object that was
// never accessed is judged by its creation time alone. With a period of 7 days, an object created
// 30 days ago but accessed yesterday stays.
constexpr std::string_view kDeleteExpiredObjectsSql =
    "DELETE FROM \"object\" WHERE \"object\".\"cache_id\" = $1 AND \"object\".\"created_at\" < "
    "$2 AND (\"object\".\"last_accessed_at\" IS NULL OR \"object\".\"last_accessed_at\" < $3)";

// Reads the columns by the aliases that cache_select_sql gives them, so the names must change in
// both places together. The first column that cannot be read ends the row with its error.
Result<CacheIdAndRetentionPeriod, GeneralError> read_cache_row(const sql::Row& row) {
  auto id = row.get<std::int64_t>("id");
  if (!id) return fail(from_sql(id.error()));
  auto name = row.get<std::string>("name");
  if (!name) return fail(from_sql(name.error()));
  auto period = row.get<std::int64_t>("retention_period");
  if (!period) return fail(from_sql(period.error()));
  return CacheIdAndRetentionPeriod{*id, std::move(*name), *period};
}

// One unreadable row fails the whole list, so the expiry stage then ends before it has deleted
// anything.
Result<std::vector<CacheIdAndRetentionPeriod>, GeneralError> read_cache_rows(
    const std::vector<sql::Row>& rows) {
  std::vector<CacheIdAndRetentionPeriod> caches;
  caches.reserve(rows.size());
  for (const sql::Row& row : rows) {
    KELVOR_ASSIGN_OR_RETURN(CacheIdAndRetentionPeriod cache, read_cache_row(row));
    caches.push_back(std::move(cache));
  }
  return caches;
}

// Deletes the expired objects of one cache; returns the number deleted.
asio::awaitable<Result<std::uint64_t, GeneralError>> expire_cache(
    database::KelvorDatabase& database, const CacheIdAndRetentionPeriod& cache,
    sql::Timestamp now) {
  // Computed for this cache from the shared `now`. A cutoff that cannot be represented ends the
  // call before any statement is sent.
  auto cutoff = cutoff_for(now, cache.retention_period, cache.name);
  if (!cutoff) co_return fail(std::move(cutoff).error());
  std::vector<sql::Value> params{sql::Value(cache.id), sql::Value(*cutoff), sql::Value(*cutoff)};
  auto deleted =
      co_await database.execute(std::string(kDeleteExpiredObjectsSql), std::move(params));
  // Answers kept about the deleted objects are not served again (a failed statement may
  // still have reached the database).
  if (!deleted || deleted->rows_affected > 0) database::changes::everything_changed();
  if (!deleted) co_return fail(from_sql(deleted.error()));
  co_return deleted->rows_affected;
}

// Loads the caches to expire, then deletes from each in turn. All cutoffs come from the same
// `now`, so the time spent on earlier caches does not shift the later ones.
asio::awaitable<GcResult> expire_objects_in(database::KelvorDatabase database,
                                            std::uint64_t default_retention_period,
                                            sql::Timestamp now, log::SpanRef span) {
  // Clamped before the cast, because a value above the signed maximum would turn negative and put
  // the cutoff in the future, expiring objects that are still new. For example, 2^64 - 1 would
  // become -1, but here it becomes 2^63 - 1, for which cutoff_for returns the earliest cutoff.
  const std::int64_t default_period = static_cast<std::int64_t>(
      std::min<std::uint64_t>(default_retention_period, std::numeric_limits<std::int64_t>::max()));
  std::vector<sql::Value> params{sql::Value(default_period), sql::Value(default_period)};
  auto rows = co_await database.query_all(cache_select_sql(database.engine()), std::move(params));
  if (!rows) co_return fail(from_sql(rows.error()));
  auto caches = read_cache_rows(*rows);
  if (!caches) co_return fail(std::move(caches).error());
  log_in(span, log::Level::Info, "Found {} caches subject to time-based garbage collection",
         caches->size());

  // One cache after the other; the first failure ends the stage.
  std::uint64_t total = 0;
  // Objects deleted from earlier caches stay deleted when a later cache fails, as nothing here
  // undoes them. The total is logged just when every cache succeeded.
  std::optional<GeneralError> failure;
  for (const CacheIdAndRetentionPeriod& cache : *caches) {
    auto deleted = co_await expire_cache(database, cache, now);
    if (!deleted) {
      failure = std::move(deleted).error();
      break;
    }
    log_in(span, log::Level::Info, "Deleted {} objects from {} (ID {})", *deleted, cache.name,
           cache.id);
    total += *deleted;
  }
  if (failure) co_return fail(std::move(*failure));
  log_in(span, log::Level::Info, "Deleted {} objects in total", total);
  co_return GcResult{};
}

// Takes the default period from the state's configuration and the time from the clock, then hands
// both to expire_objects_in. The time is read after the database is open, so a slow connection
// does not make the cutoffs older.
asio::awaitable<GcResult> time_based_stage(std::shared_ptr<StateInner> state, log::SpanRef parent) {
  log::SpanRef span = child_span(parent, "run_time_based_garbage_collection");
  log::SpanScope entered(span);
  auto database = co_await state->database();
  if (!database) co_return fail(from_server(database.error()));
  const sql::Timestamp now = sql::now_utc();
  // Whole seconds: a fraction of a second is dropped.
  const std::uint64_t default_period =
      state->config.garbage_collection.default_retention_period.secs;
  co_return co_await expire_objects_in(std::move(*database), default_period, now, span);
}

// ---- stage 3: orphan NARs ----------------------------------------------------------------

std::string orphan_nars_sql(sql::Engine engine) {
  // The LEFT JOIN with a NULL object id keeps the NARs that no object points to. The state test
  // leaves pending uploads to the stale-upload stage, and the holders_count test keeps NARs that
  // are in use although no object refers to them yet.
  std::string sql =
      "DELETE FROM \"nar\" WHERE \"nar\".\"id\" IN (SELECT \"nar\".\"id\" FROM \"nar\" LEFT "
      "JOIN \"object\" ON \"object\".\"nar_id\" = \"nar\".\"id\" WHERE \"object\".\"id\" IS "
      "NULL AND \"nar\".\"state\" = $1 AND \"nar\".\"holders_count\" = 0";
  // Rows locked by another transaction are passed over instead of waited for, and a later run can
  // take them. The lock names "nar" because PostgreSQL refuses FOR UPDATE on the nullable side of
  // an outer join, which "object" is here.
  if (engine == sql::Engine::Postgres) sql += " FOR UPDATE OF \"nar\" SKIP LOCKED";
  sql += ")";
  return sql;
}

// A single statement does the selection and the deletion, so a NAR is not first read here and then
// deleted by an id that may have gone out of date.
asio::awaitable<GcResult> reap_orphan_nars_in(database::KelvorDatabase database,
                                              log::SpanRef span) {
  std::vector<sql::Value> params{sql::Value(std::string(state_code(NarState::Valid)))};
  auto deleted = co_await database.execute(orphan_nars_sql(database.engine()), std::move(params));
  if (!deleted) co_return fail(from_sql(deleted.error()));
  log_in(span, log::Level::Info, "Deleted {} orphan NARs", deleted->rows_affected);
  co_return GcResult{};
}

asio::awaitable<GcResult> orphan_nars_stage(std::shared_ptr<StateInner> state,
                                            log::SpanRef parent) {
  log::SpanRef span = child_span(parent, "run_reap_orphan_nars");
  log::SpanScope entered(span);
  auto database = co_await state->database();
  if (!database) co_return fail(from_server(database.error()));
  co_return co_await reap_orphan_nars_in(std::move(*database), span);
}

// ---- stage 4: orphan chunks --------------------------------------------------------------

std::string mark_orphan_chunks_sql(sql::Engine engine) {
  // Finds orphans in the same way as orphan_nars_sql, with "chunkref" as the referring table, but
  // changes their state instead of deleting them. $1 is the new state and $2 the state a row must
  // have now, so the order of the bound values matters.
  std::string sql =
      "UPDATE \"chunk\" SET \"state\" = $1 WHERE \"chunk\".\"id\" IN (SELECT \"chunk\".\"id\" "
      "FROM \"chunk\" LEFT JOIN \"chunkref\" ON \"chunkref\".\"chunk_id\" = \"chunk\".\"id\" "
      "WHERE \"chunkref\".\"id\" IS NULL AND \"chunk\".\"state\" = $2 AND "
      "\"chunk\".\"holders_count\" = 0";
  if (engine == sql::Engine::Postgres) sql += " FOR UPDATE OF \"chunk\" SKIP LOCKED";
  sql += ")";
  return sql;
}

// Lists the columns by name from the entity's own table of names, each qualified with "chunk", so
// the result has what chunk::Model::from_query_result reads back in read_chunk_rows.
std::string select_deleted_chunks_sql() {
  std::string columns;
  for (std::string_view name : chunk::kColumnNames) {
    if (!columns.empty()) columns += ", ";
    columns += fmt::format("\"chunk\".\"{}\"", name);
  }
  return fmt::format("SELECT {} FROM \"chunk\" WHERE \"chunk\".\"state\" = $1", columns);
}

// Turns rows into models in the same order. The first row that cannot be read fails the whole
// list, so the callers delete no file on the strength of a partial read.
Result<std::vector<chunk::Model>, sql::Error> read_chunk_rows(const std::vector<sql::Row>& rows) {
  std::vector<chunk::Model> chunks;
  chunks.reserve(rows.size());
  for (const sql::Row& row : rows) {
    KELVOR_ASSIGN_OR_RETURN(chunk::Model model, chunk::Model::from_query_result(row, ""));
    chunks.push_back(std::move(model));
  }
  return chunks;
}

// What the deletion tasks of one stage share: their results in row order and the signal
// that the last one has ended.
struct Deletions {
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // The channel has room for one message, so the signal is kept even when the last task ends
  // before the stage starts to wait. A count of zero must not be used with a wait: no task would
  // call finish(), and the signal would never come.
  Deletions(asio::any_io_executor executor, std::size_t count)
      : results(count), remaining(count), done(std::move(executor), 1) {}

  // Records the result of task `index`; the last one to end signals `done`.
  void finish(std::size_t index, ServerResult<void> result) {
    bool last = false;
    {
      // Tasks may end on different threads, so the result and the counter change together under
      // the mutex. Taking `last` from the same decrement makes exactly one task see zero. Each
      // index must be finished once; a second call for it would bring the counter to zero while
      // another task is still running.
      std::lock_guard lock(mutex);
      results[index] = std::move(result);
      last = --remaining == 0;
    }
    // Sent after the lock is released, so the woken stage does not find the mutex still held by
    // this task when it collects the results.
    if (last) done.try_send(boost::system::error_code{});
  }

  std::mutex mutex;
  std::vector<std::optional<ServerResult<void>>> results;
  std::size_t remaining;
  Done done;
};

// Deletes one stored file and records the outcome under its index. An exception skips the call to
// finish() here, so whoever spawns this task must record a failure in the completion handler. The
// arguments are taken by value because the coroutine runs on its own after the spawning loop has
// moved on.
asio::awaitable<void> delete_chunk_file(std::shared_ptr<Semaphore> permits,
                                        std::shared_ptr<storage::StorageBackend> storage,
                                        storage::RemoteFile file,
                                        std::shared_ptr<Deletions> deletions, std::size_t index,
                                        bool missing_ok = false) {
  // Every task is started at once, but each waits here until a permit is free, which is what
  // limits the deletions running together.
  SemaphorePermit permit = co_await permits->acquire();
  // Two statements, not a conditional expression: g++ 12 mishandles co_await inside one.
  ServerResult<void> result;
  if (missing_ok) {
    result = co_await storage->delete_file_db_if_exists(std::move(file));
  } else {
    result = co_await storage->delete_file_db(std::move(file));
  }
  // Given back before the result is recorded, so a waiting task can start without waiting for the
  // mutex in finish().
  permit.release();
  deletions->finish(index, std::move(result));
}

// The row deletion of ids[start, end), the ids appended to `params`; with no id, a condition
// that is always false (PostgreSQL refuses an empty IN list).
std::string delete_chunks_sql(const std::vector<std::int64_t>& ids, std::size_t start,
                              std::size_t end, std::vector<sql::Value>& params) {
  // sql::in_list takes over this batch and adds its values to `params`, so the placeholders in the
  // text and the bound values come from the same call and stay in step.
  std::vector<sql::Value> batch;
  batch.reserve(end - start);
  for (std::size_t i = start; i < end; ++i) batch.emplace_back(ids[i]);
  return fmt::format("DELETE FROM \"chunk\" WHERE {}",
                     sql::in_list("\"chunk\".\"id\"", std::move(batch), params));
}

// Deletes the rows of `ids`, at most kDeleteBatchSize per statement; an empty list still runs
// one statement, whose condition is always false. Returns the number of rows deleted.
asio::awaitable<Result<std::uint64_t, sql::Error>> delete_chunk_rows(
    database::KelvorDatabase& database, const std::vector<std::int64_t>& ids) {
  // The ids go out in slices of kDeleteBatchSize. With 1200 ids the slices are [0, 500), [500,
  // 1000) and [1000, 1200). With none, `end` is 0, the body runs once and the loop test 0 < 0 ends
  // it. When a batch fails, the rows of earlier batches stay deleted, but their count is not
  // returned.
  std::uint64_t deleted = 0;
  std::optional<sql::Error> failure;
  std::size_t start = 0;
  do {
    const std::size_t end = std::min(ids.size(), start + kDeleteBatchSize);
    std::vector<sql::Value> params;
    std::string sql = delete_chunks_sql(ids, start, end, params);
    auto result = co_await database.execute(std::move(sql), std::move(params));
    if (!result) {
      failure = std::move(result).error();
      break;
    }
    deleted += result->rows_affected;
    start = end;
  } while (start < ids.size());
  if (failure) co_return fail(std::move(*failure));
  co_return deleted;
}

// Deletes the files of `chunks` (a file never written counts as deleted), at most 20 at
// once; returns the ids of the chunks whose files are gone, logging the failures.
asio::awaitable<std::vector<std::int64_t>> delete_pending_files(
    const std::vector<chunk::Model>& chunks, std::shared_ptr<storage::StorageBackend> storage,
    const log::SpanRef& span) {
  // `chunks` must not be empty, because the wait below ends when the last task signals, and
  // without tasks nothing would signal. The caller returns early in that case.
  auto executor = co_await asio::this_coro::executor;
  auto permits = Semaphore::create(kMaxDeletionsInFlight);
  auto deletions = std::make_shared<Deletions>(executor, chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    asio::co_spawn(task_executor(executor),
                   delete_chunk_file(permits, storage, chunks[i].remote_file.value, deletions, i,
                                     /*missing_ok=*/true),
                   [deletions, i](std::exception_ptr error) {
                     // A task that threw never reached its own finish(), so the failure is
                     // recorded for it here. Without this the counter would stay above zero and
                     // the stage would wait for ever.
                     if (error) {
                       deletions->finish(i, fail(ServerError::storage_error(
                                                std::string("The deletion task ended abruptly"))));
                     }
                   });
  }
  // as_tuple delivers an error of the wait as a value instead of an exception, so the code below
  // runs either way and goes by the recorded results.
  co_await deletions->done.async_receive(asio::as_tuple(asio::use_awaitable));
  std::vector<std::int64_t> gone;
  gone.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    std::optional<ServerResult<void>> result;
    {
      std::lock_guard lock(deletions->mutex);
      result = std::move(deletions->results[i]);
    }
    // There are three cases: a success yields the id, an error is logged, and an empty slot means
    // the task had not reported when the wait ended. In the last two the id is left out, so the
    // row survives and can be picked up by a later run.
    if (result && *result) {
      gone.push_back(chunks[i].id);
    } else if (result) {
      log_in(span, log::Level::Warn, "Deletion failed: {}", result->error().to_string());
    }
  }
  co_return gone;
}

// Marks, then deletes files, then deletes rows, and this order must stay. Marking first takes a
// chunk out of the valid state before its file goes, and deleting the row last keeps a record of
// each file still to be removed. A run that stops halfway leaves rows in the deleted state, which
// the next run selects again.
asio::awaitable<GcResult> reap_orphan_chunks_in(database::KelvorDatabase database,
                                                std::shared_ptr<storage::StorageBackend> storage,
                                                log::SpanRef span) {
  // Mark.
  std::vector<sql::Value> mark_params{sql::Value(std::string(state_code(ChunkState::Deleted))),
                                      sql::Value(std::string(state_code(ChunkState::Valid)))};
  auto marked =
      co_await database.execute(mark_orphan_chunks_sql(database.engine()), std::move(mark_params));
  if (!marked) co_return fail(from_sql(marked.error()));

  // Every row in Deleted, also those whose file deletion failed in earlier runs.
  std::vector<sql::Value> select_params{sql::Value(std::string(state_code(ChunkState::Deleted)))};
  auto rows = co_await database.query_all(select_deleted_chunks_sql(), std::move(select_params));
  if (!rows) co_return fail(from_sql(rows.error()));
  auto read = read_chunk_rows(*rows);
  if (!read) co_return fail(from_sql(read.error()));
  std::vector<chunk::Model> chunks = std::move(*read);
  // The raw rows are no longer needed once the models exist, so their memory is freed before the
  // long wait for the file deletions.
  rows->clear();
  // Needed for more than speed: with no tasks the `done` signal would never be sent and the wait
  // below would not end.
  if (chunks.empty()) co_return GcResult{};

  // Delete the files: one task per row, all started now, at most 20 running at once.
  auto executor = co_await asio::this_coro::executor;
  auto permits = Semaphore::create(kMaxDeletionsInFlight);
  auto deletions = std::make_shared<Deletions>(executor, chunks.size());
  // Follows the same pattern as delete_pending_files, but leaves `missing_ok` at false, so each
  // file goes through delete_file_db. The handler again records a failure for a task that threw,
  // so that the counter still reaches zero.
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    asio::co_spawn(task_executor(executor),
                   delete_chunk_file(permits, storage, chunks[i].remote_file.value, deletions, i),
                   [deletions, i](std::exception_ptr error) {
                     if (error) {
                       deletions->finish(i, fail(ServerError::storage_error(
                                                std::string("The deletion task ended abruptly"))));
                     }
                   });
  }
  co_await deletions->done.async_receive(asio::as_tuple(asio::use_awaitable));

  std::vector<std::int64_t> deleted_ids;
  deleted_ids.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    std::optional<ServerResult<void>> result;
    {
      std::lock_guard lock(deletions->mutex);
      result = std::move(deletions->results[i]);
    }
    // Just the chunks whose deletion succeeded go on to the row deletion. The others keep their
    // row in the deleted state, which brings them back in the next run's select.
    if (result && *result) {
      deleted_ids.push_back(chunks[i].id);
    } else if (result) {
      log_in(span, log::Level::Warn, "Deletion failed: {}", result->error().to_string());
    }
  }

  // Also called when every file deletion failed. The list is then empty, the one statement it
  // sends matches no row, and the log line reports 0.
  auto deleted = co_await delete_chunk_rows(database, deleted_ids);
  if (!deleted) co_return fail(from_sql(deleted.error()));
  log_in(span, log::Level::Info, "Deleted {} orphan chunks", *deleted);
  co_return GcResult{};
}

// Opens the database and then the storage backend before any chunk is marked, so a backend that
// cannot be built fails the stage with the table unchanged.
asio::awaitable<GcResult> orphan_chunks_stage(std::shared_ptr<StateInner> state,
                                              log::SpanRef parent) {
  log::SpanRef span = child_span(parent, "run_reap_orphan_chunks");
  log::SpanScope entered(span);
  auto database = co_await state->database();
  if (!database) co_return fail(from_server(database.error()));
  auto storage = co_await state->storage();
  if (!storage) co_return fail(from_server(storage.error()));
  co_return co_await reap_orphan_chunks_in(std::move(*database), std::move(*storage), span);
}

// ---- stage 2: what stopped uploads left (with the deletion helpers of stage 4) --------

std::mutex stale_age_mutex;
// Guarded by stale_age_mutex. Once set it takes precedence over the environment variable and the
// built-in age.
std::optional<std::chrono::microseconds> stale_age_for_test;

// Accepts a number of seconds, with a fraction if wanted: "1.5" gives 1,500,000 microseconds. Text
// such as "abc", "5s" or "-1" falls back to kStaleUploadAge. Zero is accepted and makes any
// pending row created before now count as stale.
std::chrono::microseconds stale_age_from_environment() {
  const char* text = std::getenv("KELVOR_SERVER_STALE_UPLOAD_AGE_FOR_TEST");
  if (text == nullptr || *text == '\0') return kStaleUploadAge;
  char* end = nullptr;
  double seconds = std::strtod(text, &end);
  // Written as a negated comparison so that NaN, which strtod can return, is refused as well; a
  // plain `seconds < 0` would let it through.
  if (end == text || *end != '\0' || !(seconds >= 0)) return kStaleUploadAge;
  return std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1'000'000));
}

// Pending rows created before this instant belong to no live upload.
sql::Timestamp stale_cutoff() { return sql::now_utc() - stale_upload_age(); }

std::string select_stale_chunks_sql() {
  std::string columns;
  for (std::string_view name : chunk::kColumnNames) {
    if (!columns.empty()) columns += ", ";
    columns += fmt::format("\"chunk\".\"{}\"", name);
  }
  return fmt::format(
      "SELECT {} FROM \"chunk\" WHERE \"chunk\".\"state\" = $1 AND \"chunk\".\"created_at\" < $2",
      columns);
}

// Clears holds, then deletes pending NARs, then pending chunks with their files. One cutoff serves
// both tables, so the time spent on the NARs does not make more chunks count as stale.
asio::awaitable<GcResult> reclaim_stale_uploads_in(database::KelvorDatabase database,
                                                   std::shared_ptr<storage::StorageBackend> storage,
                                                   log::SpanRef span) {
  // Holds of servers that stopped without releasing them.
  auto holds = co_await database::reclaim_stopped_holders(database);
  if (!holds) co_return fail(from_sql(holds.error()));
  if (holds->holders > 0) {
    log_in(span, log::Level::Info, "Released {} holds of {} stopped servers", holds->holds,
           holds->holders);
  }

  // NARs whose upload never finished; their chunk references go with them.
  const sql::Timestamp cutoff = stale_cutoff();
  std::vector<sql::Value> nar_params{sql::Value(std::string(state_code(NarState::PendingUpload))),
                                     sql::Value(cutoff)};
  auto nars = co_await database.execute(
      "DELETE FROM \"nar\" WHERE \"nar\".\"state\" = $1 AND \"nar\".\"created_at\" < $2",
      std::move(nar_params));
  if (!nars) co_return fail(from_sql(nars.error()));
  if (nars->rows_affected > 0) {
    log_in(span, log::Level::Info, "Deleted {} stale pending NARs", nars->rows_affected);
  }

  // Chunks whose upload never finished, with whatever part of their file was written.
  std::vector<sql::Value> chunk_params{
      sql::Value(std::string(state_code(ChunkState::PendingUpload))), sql::Value(cutoff)};
  auto rows = co_await database.query_all(select_stale_chunks_sql(), std::move(chunk_params));
  if (!rows) co_return fail(from_sql(rows.error()));
  auto read = read_chunk_rows(*rows);
  if (!read) co_return fail(from_sql(read.error()));
  rows->clear();
  // delete_pending_files must not be called with an empty list, since its wait would then never
  // end.
  if (read->empty()) co_return GcResult{};
  // Rows are deleted after their files and just for the ids returned here. A chunk whose file
  // could not be deleted stays pending with its old creation time, so the next run selects it
  // again.
  std::vector<std::int64_t> gone = co_await delete_pending_files(*read, storage, span);
  auto deleted = co_await delete_chunk_rows(database, gone);
  if (!deleted) co_return fail(from_sql(deleted.error()));
  log_in(span, log::Level::Info, "Deleted {} stale pending chunks", *deleted);
  co_return GcResult{};
}

asio::awaitable<GcResult> stale_uploads_stage(std::shared_ptr<StateInner> state,
                                              log::SpanRef parent) {
  log::SpanRef span = child_span(parent, "run_reclaim_stale_uploads");
  log::SpanScope entered(span);
  auto database = co_await state->database();
  if (!database) co_return fail(from_server(database.error()));
  auto storage = co_await state->storage();
  if (!storage) co_return fail(from_server(storage.error()));
  co_return co_await reclaim_stale_uploads_in(std::move(*database), std::move(*storage), span);
}

}  // namespace

// ---- public entry points -----------------------------------------------------------------

std::chrono::steady_clock::duration sleep_interval(const Duration& interval) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // Compared as unsigned before the cast below, so a value too large for a signed 64-bit number
  // cannot turn negative. The limit is 3,162,240,000 s, and at or above it the nanoseconds are
  // dropped. Below it both parts are added: 90 s and 500,000,000 ns give 90.5 s.
  if (interval.secs >= static_cast<std::uint64_t>(kMaxSleepInterval.count())) {
    return kMaxSleepInterval;
  }
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      seconds(static_cast<std::int64_t>(interval.secs)) + nanoseconds(interval.nanos));
}

asio::awaitable<void> run_garbage_collection(Config config) {
  const Duration interval = config.garbage_collection.interval;
  if (interval.is_zero()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool cancelled = false;
  while (!cancelled) {
    // A run takes its configuration by value and uses it up, so each one gets a clone and the
    // original stays whole for the next round.
    GcResult result = co_await run_garbage_collection_once(config.clone());
    if (!result) KELVOR_WARN(kTarget, "Garbage collection failed: {}", result.error().message);
    // Set after the run has ended, so runs never overlap: with an interval of 60 s and a run of 20
    // s, runs start 80 s apart.
    timer.expires_after(sleep_interval(interval));
    std::tuple<boost::system::error_code> waited =
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Only a cancellation from outside ends the loop.
    cancelled = std::get<0>(waited) == asio::error::operation_aborted;
  }
}

namespace {

// The body of one run, inside its span's task.
asio::awaitable<GcResult> collect_once(Config config, log::SpanRef span) {
  // Runs the stages one after another on a state created for this run. Expiry comes first because
  // it leaves NARs without objects, and both NAR deletions come before the chunk stage because
  // they leave chunks without references. In another order those leftovers would wait for the next
  // run.
  log_in(span, log::Level::Info, "Running garbage collection...");
  std::shared_ptr<StateInner> state = StateInner::create(std::move(config));
  GcResult result = co_await time_based_stage(state, span);
  if (!result) co_return result;
  result = co_await stale_uploads_stage(state, span);
  if (!result) co_return result;
  result = co_await orphan_nars_stage(state, span);
  if (!result) co_return result;
  co_return co_await orphan_chunks_stage(state, span);
}

}  // namespace

asio::awaitable<GcResult> run_garbage_collection_once(Config config) {
  // Takes the caller's current span as parent here, before the work moves to its own task.
  log::SpanRef span = child_span(log::current_span(), "run_garbage_collection_once");
  // A task of its own, so that the run's spans stay inside it also when the caller's task is
  // shared (in mode monolithic the collector loop and the API server are one task).
  co_return co_await run_in_span(span, collect_once(std::move(config), span));
}

asio::awaitable<GcResult> run_time_based_garbage_collection(std::shared_ptr<StateInner> state) {
  // Runs the stage directly in the caller's task, under the span current there, unlike a full run,
  // which gets a task of its own. The other entry points that take a state do the same.
  co_return co_await time_based_stage(std::move(state), log::current_span());
}

asio::awaitable<GcResult> run_reclaim_stale_uploads(std::shared_ptr<StateInner> state) {
  co_return co_await stale_uploads_stage(std::move(state), log::current_span());
}

// Enters a span with the same name as the stage wrapper's, so the log looks the same whichever way
// the work is started. The caller supplies both handles, and no state is needed.
asio::awaitable<GcResult> reclaim_stale_uploads(database::KelvorDatabase database,
                                                std::shared_ptr<storage::StorageBackend> storage) {
  log::SpanRef span = child_span(log::current_span(), "run_reclaim_stale_uploads");
  log::SpanScope entered(span);
  co_return co_await reclaim_stale_uploads_in(std::move(database), std::move(storage), span);
}

// The environment is read once, on the first call that finds no test value, and the result is kept
// for the life of the process. Changing the variable after that has no effect, while a value set
// for a test still wins at any time.
std::chrono::microseconds stale_upload_age() {
  std::lock_guard lock(stale_age_mutex);
  if (stale_age_for_test) return *stale_age_for_test;
  static const std::chrono::microseconds from_environment = stale_age_from_environment();
  return from_environment;
}

// The value stays in force for the whole process until another call replaces it, so one test's
// setting carries over into the next.
void set_stale_upload_age_for_test(std::chrono::microseconds age) {
  std::lock_guard lock(stale_age_mutex);
  stale_age_for_test = age;
}

asio::awaitable<GcResult> run_reap_orphan_nars(std::shared_ptr<StateInner> state) {
  co_return co_await orphan_nars_stage(std::move(state), log::current_span());
}

asio::awaitable<GcResult> run_reap_orphan_chunks(std::shared_ptr<StateInner> state) {
  co_return co_await orphan_chunks_stage(std::move(state), log::current_span());
}

// The caller chooses `now`, so the same data and the same time give the same cutoffs. A default
// period of 0 leaves out the caches that have no period of their own.
asio::awaitable<GcResult> expire_objects(database::KelvorDatabase database,
                                         std::uint64_t default_retention_period,
                                         database::sql::Timestamp now) {
  log::SpanRef span = child_span(log::current_span(), "run_time_based_garbage_collection");
  log::SpanScope entered(span);
  co_return co_await expire_objects_in(std::move(database), default_retention_period, now, span);
}

asio::awaitable<GcResult> reap_orphan_nars(database::KelvorDatabase database) {
  log::SpanRef span = child_span(log::current_span(), "run_reap_orphan_nars");
  log::SpanScope entered(span);
  co_return co_await reap_orphan_nars_in(std::move(database), span);
}

// Needs an open database and a built storage backend, and works on every chunk already in the
// deleted state as well as those it marks itself.
asio::awaitable<GcResult> reap_orphan_chunks(database::KelvorDatabase database,
                                             std::shared_ptr<storage::StorageBackend> storage) {
  log::SpanRef span = child_span(log::current_span(), "run_reap_orphan_chunks");
  log::SpanScope entered(span);
  co_return co_await reap_orphan_chunks_in(std::move(database), std::move(storage), span);
}

}  // namespace kelvor::server::gc
