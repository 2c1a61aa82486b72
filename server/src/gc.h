// The garbage collector: the periodic loop, one collection run, and its three stages (expiry
// of objects past their cache's retention period, then the reaping of orphan NARs and of
// orphan chunks with their stored files). Thread-safety: every function may run on any
// executor; runs share nothing with each other or with the API server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config.h"
#include "database/mod.h"
#include "database/sql/value.h"
#include "kelvor/core/general_error.h"
#include "kelvor/core/result.h"
#include "lib.h"
#include "storage/storage.h"

namespace kelvor::server::gc {

// Log target of every span and event of the collector.
inline constexpr std::string_view kTarget = "kelvor_server::gc";

// File deletions in flight at most during one orphan-chunk stage.
inline constexpr std::size_t kMaxDeletionsInFlight = 20;

// Chunk ids bound in one row-deletion statement; longer lists are split so that no statement
// exceeds the engines' parameter limits.
inline constexpr std::size_t kDeleteBatchSize = 500;

// The longest pause the loop sleeps in one go: about 100 years. Longer intervals are
// clamped so that the timer's deadline cannot overflow.
inline constexpr std::chrono::seconds kMaxSleepInterval{100LL * 366 * 24 * 3600};

// A cache that time-based expiry looks at, with its effective retention period in seconds
// (carried in 64 bits so that a long configured default fits).
struct CacheIdAndRetentionPeriod {
  std::int64_t id = 0;
  std::string name;
  std::int64_t retention_period = 0;
};

// Pending NAR and chunk rows older than this belong to no live upload (no upload lasts a
// day) and are reclaimed with their files.
inline constexpr std::chrono::microseconds kStaleUploadAge = std::chrono::hours(24);

// The age in force: kStaleUploadAge, or the number of seconds in the environment variable
// KELVOR_SERVER_STALE_UPLOAD_AGE_FOR_TEST, or the last value set for a test.
std::chrono::microseconds stale_upload_age();
void set_stale_upload_age_for_test(std::chrono::microseconds age);

// The periodic collector. Returns at once, without a run, when the interval is zero;
// otherwise runs `run_garbage_collection_once` with a fresh copy of `config` at once and then
// again after sleeping the interval from the end of each run, for ever. A failed run is
// logged as WARN "Garbage collection failed: {}" and the loop goes on.
boost::asio::awaitable<void> run_garbage_collection(Config config);

// One collection run on a state of its own: expiry, what stopped uploads left, orphan NARs,
// orphan chunks, in this order. Stops at the first failing stage and returns its error (the
// failure's display text as the message); later stages do not run.
boost::asio::awaitable<Result<void, GeneralError>> run_garbage_collection_once(Config config);

// Stage 1: deletes the objects of every cache with a non-zero effective retention period
// that were created, and last downloaded if ever, strictly before now minus that period.
boost::asio::awaitable<Result<void, GeneralError>> run_time_based_garbage_collection(
    std::shared_ptr<StateInner> state);

// Stage 2: reclaims what uploads of stopped servers left: clears the holds of servers whose
// heartbeat is older than the liveness timeout (database::reclaim_stopped_holders), deletes
// pending NARs older than stale_upload_age(), and deletes pending chunks of that age with
// their files (a file never written counts as deleted; a failed deletion is logged and
// retried by the next run). Logs a line for each kind of row it reclaimed.
boost::asio::awaitable<Result<void, GeneralError>> run_reclaim_stale_uploads(
    std::shared_ptr<StateInner> state);

// The work of stage 2 on an open database and a built backend.
boost::asio::awaitable<Result<void, GeneralError>> reclaim_stale_uploads(
    database::KelvorDatabase database, std::shared_ptr<storage::StorageBackend> storage);

// Stage 3: deletes valid NARs that no object references and no holder uses.
boost::asio::awaitable<Result<void, GeneralError>> run_reap_orphan_nars(
    std::shared_ptr<StateInner> state);

// Stage 4: marks unreferenced, unheld valid chunks deleted, deletes the files of every
// deleted chunk through the storage backend (at most 20 at once), then the rows of the
// chunks whose files are gone. A failed file deletion is logged and its row kept for the
// next run.
boost::asio::awaitable<Result<void, GeneralError>> run_reap_orphan_chunks(
    std::shared_ptr<StateInner> state);

// The work of stage 1 on an open database, with the default period in whole seconds and the
// one `now` every cutoff is computed from.
boost::asio::awaitable<Result<void, GeneralError>> expire_objects(
    database::KelvorDatabase database, std::uint64_t default_retention_period,
    database::sql::Timestamp now);

// The work of stage 2 on an open database.
boost::asio::awaitable<Result<void, GeneralError>> reap_orphan_nars(
    database::KelvorDatabase database);

// The work of stage 3 on an open database and a built backend.
boost::asio::awaitable<Result<void, GeneralError>> reap_orphan_chunks(
    database::KelvorDatabase database, std::shared_ptr<storage::StorageBackend> storage);

// The pause of the loop for `interval`: its exact length, clamped to kMaxSleepInterval.
std::chrono::steady_clock::duration sleep_interval(const Duration& interval);

}  // namespace kelvor::server::gc
