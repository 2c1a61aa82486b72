// Attribution of holds to the server processes that took them, batched release, and the
// clearing of holds whose process has stopped.
//
// Every raised holders_count has one `hold` row naming its holder (one per process and
// database pool) and its batch (one per upload). A release deletes the batch's hold rows and
// lowers each row's count by the number of its deleted holds, in one transaction; clearing a
// stopped holder does the same for all its holds. Because a hold row is deleted by exactly one
// of them (PostgreSQL returns a concurrently deleted row to one DELETE only; SQLite runs one
// writer at a time), a count is never lowered twice for one hold.
//
// Lock order in every transaction that lowers counts: hold rows, then `nar` rows, then `chunk`
// rows, each in ascending id order (PostgreSQL), so that releases running at once cannot wait
// for each other in a cycle.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "database/mod.h"
#include "kelvor/core/log.h"
#include "kelvor/core/runtime.h"
#include "kelvor/core/sync.h"

namespace kelvor::server::database {

using sql::Engine;
using sql::Value;

namespace {

std::mutex timing_mutex;
std::optional<HolderTiming> timing_for_test;

HolderTiming timing_from_environment() {
  HolderTiming timing;
  const char* text = std::getenv("KELVOR_SERVER_HOLDER_TIMEOUT_FOR_TEST");
  if (text == nullptr || *text == '\0') return timing;
  char* end = nullptr;
  double seconds = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(seconds > 0)) return timing;
  timing.liveness_timeout =
      std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1'000'000));
  timing.heartbeat_interval = timing.liveness_timeout / 4;
  return timing;
}

}  // namespace

HolderTiming holder_timing() {
  std::lock_guard lock(timing_mutex);
  if (timing_for_test) return *timing_for_test;
  static const HolderTiming from_environment = timing_from_environment();
  return from_environment;
}

void set_holder_timing_for_test(HolderTiming timing) {
  std::lock_guard lock(timing_mutex);
  timing_for_test = timing;
}

namespace detail {

// The hold registration of one database pool: its holder row, kept alive by a heartbeat
// while the pool lives, and the releases that failed and wait for a retry.
struct HolderRegistry {
  std::mutex mutex;
  std::int64_t holder_id = 0;  // 0: no live registration
  std::int64_t next_batch = 1;
  bool heartbeat_running = false;
  std::vector<std::pair<std::int64_t, std::int64_t>> unreleased;  // (holder, batch)
  std::shared_ptr<Semaphore> gate = Semaphore::create(1);
};

// The shared state of one HoldBatch.
struct BatchState {
  BatchState(KelvorDatabase database, std::int64_t batch)
      : database(std::move(database)), batch(batch) {}
  ~BatchState();

  KelvorDatabase database;
  const std::int64_t batch;

  std::mutex mutex;
  std::int64_t holder_id = 0;  // bound by the first prepare()
  // Holds known to be recorded, and lock statements whose outcome is not known (still
  // running, or abandoned while running).
  std::size_t nar_holds = 0;
  std::size_t chunk_holds = 0;
  std::size_t uncertain = 0;

  bool needs_release() const { return nar_holds + chunk_holds + uncertain > 0; }
};

}  // namespace detail

namespace {

using detail::BatchState;
using detail::HolderRegistry;

template <class... T>
std::vector<Value> params_of(T... values) {
  std::vector<Value> params;
  params.reserve(sizeof...(T));
  (params.emplace_back(std::move(values)), ...);
  return params;
}

// The current time as the heartbeat columns take it: the database's clock on PostgreSQL
// (processes on several hosts share one clock), the process's clock on SQLite (one host).
std::string now_expression(Engine engine, std::vector<Value>& params) {
  if (engine == Engine::Postgres) return "CURRENT_TIMESTAMP";
  params.emplace_back(sql::now_utc());
  return fmt::format("${}", params.size());
}

// "heartbeat_at is older than the liveness timeout".
std::string stale_condition(Engine engine, std::vector<Value>& params) {
  const auto timeout = holder_timing().liveness_timeout;
  if (engine == Engine::Postgres) {
    params.emplace_back(static_cast<std::int64_t>(timeout.count()));
    return fmt::format(
        "\"holder\".\"heartbeat_at\" < CURRENT_TIMESTAMP - CAST(${} AS BIGINT) * INTERVAL '1 "
        "microsecond'",
        params.size());
  }
  params.emplace_back(sql::now_utc() - timeout);
  return fmt::format("\"holder\".\"heartbeat_at\" < ${}", params.size());
}

// The list bound as one parameter (an array on PostgreSQL, a JSON list on SQLite), so that
// a statement's size does not grow with the number of rows it touches.
std::string id_list(Engine engine, const std::map<std::int64_t, std::int64_t>& holds) {
  std::string list;
  for (const auto& entry : holds) {
    if (!list.empty()) list += ',';
    list += std::to_string(entry.first);
  }
  return engine == Engine::Postgres ? "{" + list + "}" : "[" + list + "]";
}

// Lowers holders_count of the rows of `table` by their number of released holds, in one
// statement (after one that locks them in id order, on PostgreSQL).
Result<void, sql::Error> lower_counts(sql::Link& txn, std::string_view table,
                                      const std::map<std::int64_t, std::int64_t>& holds) {
  if (holds.empty()) return {};
  const Engine engine = txn.engine();
  const std::string quoted = sql::quote_ident(table);
  if (holds.size() == 1) {
    // One row (a small upload's): a lookup by key, which needs no lock of its own first and
    // whose prepared plan stays an index lookup however the table grows.
    const auto& [id, count] = *holds.begin();
    auto lowered = txn.execute(
        fmt::format("UPDATE {0} SET \"holders_count\" = {0}.\"holders_count\" - $1 WHERE "
                    "{0}.\"id\" = $2",
                    quoted),
        params_of(count, id));
    if (!lowered) return unexpected(std::move(lowered).error());
    return {};
  }
  if (engine == Engine::Postgres) {
    auto locked = txn.query(
        fmt::format("SELECT {0}.\"id\" FROM {0} WHERE {0}.\"id\" = ANY(CAST($1 AS BIGINT[])) "
                    "ORDER BY {0}.\"id\" FOR UPDATE",
                    quoted),
        params_of(id_list(engine, holds)));
    if (!locked) return unexpected(std::move(locked).error());
    std::string counts;
    for (const auto& entry : holds) {
      if (!counts.empty()) counts += ',';
      counts += std::to_string(entry.second);
    }
    auto lowered = txn.execute(
        fmt::format("UPDATE {0} SET \"holders_count\" = {0}.\"holders_count\" - \"released\".\"n\" "
                    "FROM (SELECT UNNEST(CAST($1 AS BIGINT[])) AS \"id\", UNNEST(CAST($2 AS "
                    "BIGINT[])) AS \"n\") AS \"released\" WHERE {0}.\"id\" = \"released\".\"id\"",
                    quoted),
        params_of(id_list(engine, holds), "{" + counts + "}"));
    if (!lowered) return unexpected(std::move(lowered).error());
    return {};
  }
  std::string pairs;
  for (const auto& [id, count] : holds) {
    if (!pairs.empty()) pairs += ',';
    pairs += fmt::format("[{},{}]", id, count);
  }
  auto lowered = txn.execute(
      fmt::format("UPDATE {0} SET \"holders_count\" = {0}.\"holders_count\" - \"released\".\"n\" "
                  "FROM (SELECT json_extract(\"value\", '$[0]') AS \"id\", "
                  "json_extract(\"value\", '$[1]') AS \"n\" FROM json_each($1)) AS \"released\" "
                  "WHERE {0}.\"id\" = \"released\".\"id\"",
                  quoted),
      params_of("[" + pairs + "]"));
  if (!lowered) return unexpected(std::move(lowered).error());
  return {};
}

// Deletes the hold rows matching `condition` and lowers the counts they stood for. Returns
// the number of holds released.
Result<std::uint64_t, sql::Error> delete_holds(sql::Link& txn, const std::string& condition,
                                               const std::vector<Value>& params) {
  auto rows = txn.query(
      fmt::format("DELETE FROM \"hold\" WHERE {} RETURNING \"nar_id\", \"chunk_id\"", condition),
      params);
  if (!rows) return unexpected(std::move(rows).error());
  std::map<std::int64_t, std::int64_t> nars;
  std::map<std::int64_t, std::int64_t> chunks;
  for (const sql::Row& row : *rows) {
    auto nar_id = row.get<std::optional<std::int64_t>>("nar_id");
    if (!nar_id) return unexpected(std::move(nar_id).error());
    auto chunk_id = row.get<std::optional<std::int64_t>>("chunk_id");
    if (!chunk_id) return unexpected(std::move(chunk_id).error());
    if (*nar_id) ++nars[**nar_id];
    if (*chunk_id) ++chunks[**chunk_id];
  }
  auto lowered = lower_counts(txn, nar::kTable, nars);
  if (!lowered) return unexpected(std::move(lowered).error());
  lowered = lower_counts(txn, chunk::kTable, chunks);
  if (!lowered) return unexpected(std::move(lowered).error());
  return static_cast<std::uint64_t>(rows->size());
}

// The same on an executor (a transaction), in one trip to its connection.
asio::awaitable<Result<std::uint64_t, sql::Error>> delete_holds(sql::Executor& txn,
                                                                std::string condition,
                                                                std::vector<Value> params) {
  auto unit = [&condition, &params](sql::Link& link) {
    return delete_holds(link, condition, params);
  };
  co_return co_await txn.run(std::move(unit));
}

asio::awaitable<Result<std::uint64_t, sql::Error>> release_batch(KelvorDatabase database,
                                                                 std::int64_t holder_id,
                                                                 std::int64_t batch) {
  // One unit: the transaction goes to the connection's thread and back once.
  auto unit = [holder_id, batch](sql::Link& link) {
    return link.transaction([&](sql::Link& txn) {
      return delete_holds(txn, "\"hold\".\"holder_id\" = $1 AND \"hold\".\"batch\" = $2",
                          params_of(holder_id, batch));
    });
  };
  co_return co_await database.run(std::move(unit));
}

std::string release_message(std::size_t nar_holds, std::size_t chunk_holds) {
  if (nar_holds == 1 && chunk_holds == 0) return "Unlocking NAR";
  if (nar_holds == 0 && chunk_holds == 1) return "Unlocking chunk";
  return fmt::format("Unlocking {} NARs and {} chunks", nar_holds, chunk_holds);
}

// Releases one batch; a failure is logged and left for the heartbeat to retry.
asio::awaitable<void> release_or_defer(KelvorDatabase database,
                                       std::shared_ptr<HolderRegistry> registry,
                                       std::int64_t holder_id, std::int64_t batch,
                                       std::string message) {
  KELVOR_DEBUG(kLogTarget, "{}", message);
  auto released = co_await release_batch(database, holder_id, batch);
  if (released) co_return;
  KELVOR_WARN(kLogTarget, "Failed to decrement holders count: {}", released.error().to_string());
  std::lock_guard lock(registry->mutex);
  registry->unreleased.emplace_back(holder_id, batch);
}

asio::awaitable<Result<std::int64_t, sql::Error>> register_holder(KelvorDatabase& database) {
  const Engine engine = database.engine();
  std::vector<Value> params;
  std::string now = now_expression(engine, params);
  std::string sql = fmt::format(
      "INSERT INTO \"holder\" (\"created_at\", \"heartbeat_at\") VALUES ({0}, {0})", now);
  if (engine == Engine::Postgres) {
    auto row = co_await database.query_one(sql + " RETURNING \"id\"", std::move(params));
    if (!row) co_return unexpected(std::move(row).error());
    if (!*row) co_return unexpected(sql::Error::other("the insert returned no row"));
    co_return (*row)->get<std::int64_t>("id");
  }
  auto inserted = co_await database.execute(std::move(sql), std::move(params));
  if (!inserted) co_return unexpected(std::move(inserted).error());
  co_return inserted->last_insert_id;
}

// Refreshes the holder's heartbeat; false when its row is gone (it was taken for stopped).
asio::awaitable<Result<bool, sql::Error>> refresh_holder(KelvorDatabase& database,
                                                         std::int64_t holder_id) {
  std::vector<Value> params;
  params.emplace_back(holder_id);
  std::string now = now_expression(database.engine(), params);
  auto updated = co_await database.execute(
      fmt::format("UPDATE \"holder\" SET \"heartbeat_at\" = {} WHERE \"holder\".\"id\" = $1", now),
      std::move(params));
  if (!updated) co_return unexpected(std::move(updated).error());
  co_return updated->rows_affected > 0;
}

// One heartbeat: refreshes the registration (dropping it when the row is gone) and retries
// failed releases.
asio::awaitable<void> heartbeat_once(KelvorDatabase database,
                                     std::shared_ptr<HolderRegistry> registry) {
  std::int64_t holder_id = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> retry;
  {
    std::lock_guard lock(registry->mutex);
    holder_id = registry->holder_id;
    retry.swap(registry->unreleased);
  }
  if (holder_id != 0) {
    auto alive = co_await refresh_holder(database, holder_id);
    if (alive && !*alive) {
      KELVOR_WARN(kLogTarget,
                  "The holds of this server were cleared as those of a stopped server; "
                  "registering anew");
      std::lock_guard lock(registry->mutex);
      if (registry->holder_id == holder_id) registry->holder_id = 0;
    }
  }
  for (const auto& [holder, batch] : retry) {
    auto released = co_await release_batch(database, holder, batch);
    if (!released) {
      std::lock_guard lock(registry->mutex);
      registry->unreleased.emplace_back(holder, batch);
    }
  }
}

// Keeps the registration alive while its pool lives.
asio::awaitable<void> heartbeat_loop(std::weak_ptr<sql::Pool> weak_pool,
                                     std::weak_ptr<HolderRegistry> weak_registry) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(holder_timing().heartbeat_interval);
    auto waited = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(waited) == asio::error::operation_aborted) co_return;
    std::shared_ptr<sql::Pool> pool = weak_pool.lock();
    std::shared_ptr<HolderRegistry> registry = weak_registry.lock();
    if (!pool || !registry) co_return;
    co_await heartbeat_once(KelvorDatabase(std::move(pool), registry), registry);
  }
}

// The live holder id of this pool's registration, registering first when there is none.
asio::awaitable<Result<std::int64_t, sql::Error>> ensure_holder(
    KelvorDatabase database, const std::shared_ptr<HolderRegistry>& registry) {
  {
    std::lock_guard lock(registry->mutex);
    if (registry->holder_id != 0) co_return registry->holder_id;
  }
  SemaphorePermit permit = co_await registry->gate->acquire();
  {
    std::lock_guard lock(registry->mutex);
    if (registry->holder_id != 0) co_return registry->holder_id;
  }
  auto registered = co_await register_holder(database);
  if (!registered) co_return unexpected(std::move(registered).error());
  bool start_heartbeat = false;
  {
    std::lock_guard lock(registry->mutex);
    registry->holder_id = *registered;
    start_heartbeat = !registry->heartbeat_running;
    registry->heartbeat_running = true;
  }
  if (start_heartbeat) {
    // The heartbeat lives as long as the process's holder: it belongs to no request, even
    // when an upload registered the holder.
    log::SpanScope no_request(nullptr);
    spawn_detached(heartbeat_loop(database.pool(), registry), std::string(kLogTarget));
  }
  co_return *registered;
}

// Clears one stopped holder, unless it showed life since it was listed.
asio::awaitable<Result<std::optional<std::uint64_t>, sql::Error>> reclaim_holder(
    KelvorDatabase& database, std::int64_t holder_id) {
  const Engine engine = database.engine();
  auto txn = co_await database.begin();
  if (!txn) co_return unexpected(std::move(txn).error());
  std::vector<Value> params;
  params.emplace_back(holder_id);
  std::string stale = stale_condition(engine, params);
  auto still_stale = co_await txn->query_one(
      fmt::format("SELECT \"holder\".\"id\" FROM \"holder\" WHERE \"holder\".\"id\" = $1 AND "
                  "{}{}",
                  stale, engine == Engine::Postgres ? " FOR UPDATE" : ""),
      std::move(params));
  if (!still_stale) co_return unexpected(std::move(still_stale).error());
  if (!*still_stale) co_return std::optional<std::uint64_t>();
  auto released = co_await delete_holds(*txn, "\"hold\".\"holder_id\" = $1", params_of(holder_id));
  if (!released) co_return unexpected(std::move(released).error());
  auto removed = co_await txn->execute(
      std::string("DELETE FROM \"holder\" WHERE \"holder\".\"id\" = $1"), params_of(holder_id));
  if (!removed) co_return unexpected(std::move(removed).error());
  auto committed = co_await txn->commit();
  if (!committed) co_return unexpected(std::move(committed).error());
  co_return std::optional<std::uint64_t>(*released);
}

// A hold that cannot name its holder (the foreign key fails) means the holder row is gone:
// this process was taken for stopped. The next batch registers anew.
void forget_lost_holder(const std::shared_ptr<HolderRegistry>& registry, std::int64_t holder_id,
                        const sql::Error& error) {
  if (error.constraint != sql::Error::Constraint::ForeignKey) return;
  std::lock_guard lock(registry->mutex);
  if (registry->holder_id == holder_id) registry->holder_id = 0;
}

}  // namespace

namespace detail {

BatchState::~BatchState() {
  if (!needs_release() || holder_id == 0) return;
  spawn_detached(release_or_defer(database, database.holders(), holder_id, batch,
                                  release_message(nar_holds, chunk_holds)),
                 std::string(kLogTarget));
}

}  // namespace detail

KelvorDatabase::KelvorDatabase(std::shared_ptr<sql::Pool> pool)
    : pool_(std::move(pool)), holders_(std::make_shared<detail::HolderRegistry>()) {}

HoldBatch::HoldBatch(KelvorDatabase database) {
  std::int64_t batch = 0;
  {
    std::lock_guard lock(database.holders()->mutex);
    batch = database.holders()->next_batch++;
  }
  state_ = std::make_shared<BatchState>(std::move(database), batch);
}

const KelvorDatabase& HoldBatch::database() const { return state_->database; }

bool HoldBatch::holds_any() const {
  std::lock_guard lock(state_->mutex);
  return state_->needs_release();
}

asio::awaitable<ServerResult<void>> HoldBatch::prepare() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->holder_id != 0) co_return ServerResult<void>{};
  }
  auto holder = co_await ensure_holder(state_->database, state_->database.holders());
  if (!holder) co_return unexpected(database_error(holder.error()));
  std::lock_guard lock(state_->mutex);
  if (state_->holder_id == 0) state_->holder_id = *holder;
  co_return ServerResult<void>{};
}

Result<void, sql::Error> HoldBatch::record_in(sql::Link& txn, std::string_view table,
                                              std::int64_t id) {
  std::int64_t holder_id = 0;
  {
    std::lock_guard lock(state_->mutex);
    holder_id = state_->holder_id;
  }
  if (holder_id == 0) return unexpected(sql::Error::other("the hold batch is not prepared"));
  auto inserted = txn.execute(
      fmt::format("INSERT INTO \"hold\" (\"holder_id\", \"batch\", {}) VALUES ($1, $2, $3)",
                  sql::quote_ident(fmt::format("{}_id", table))),
      params_of(holder_id, state_->batch, id));
  if (!inserted) {
    forget_lost_holder(state_->database.holders(), holder_id, inserted.error());
    return unexpected(std::move(inserted).error());
  }
  std::lock_guard lock(state_->mutex);
  if (table == nar::kTable) {
    ++state_->nar_holds;
  } else {
    ++state_->chunk_holds;
  }
  return {};
}

Result<std::string, sql::Error> HoldBatch::hold_clause(std::string_view table,
                                                       std::string_view source,
                                                       std::vector<Value>& params) const {
  std::int64_t holder_id = 0;
  {
    std::lock_guard lock(state_->mutex);
    holder_id = state_->holder_id;
  }
  if (holder_id == 0) return unexpected(sql::Error::other("the hold batch is not prepared"));
  params.emplace_back(holder_id);
  params.emplace_back(state_->batch);
  const std::string quoted_source = sql::quote_ident(source);
  return fmt::format(
      "\"held\" AS (INSERT INTO \"hold\" (\"holder_id\", \"batch\", {}) SELECT ${}, ${}, "
      "{}.\"id\" FROM {})",
      sql::quote_ident(fmt::format("{}_id", table)), params.size() - 1, params.size(),
      quoted_source, quoted_source);
}

void HoldBatch::held(std::string_view table, const Result<bool, sql::Error>& outcome) {
  std::int64_t holder_id = 0;
  {
    std::lock_guard lock(state_->mutex);
    holder_id = state_->holder_id;
  }
  if (!outcome) {
    forget_lost_holder(state_->database.holders(), holder_id, outcome.error());
    // The statement may have committed before its answer was lost: the batch's release
    // then still runs, and releases what the hold rows say.
    std::lock_guard lock(state_->mutex);
    ++state_->uncertain;
    return;
  }
  if (!*outcome) return;
  std::lock_guard lock(state_->mutex);
  if (table == nar::kTable) {
    ++state_->nar_holds;
  } else {
    ++state_->chunk_holds;
  }
}

asio::awaitable<Result<void, sql::Error>> HoldBatch::record_in(sql::Executor& txn,
                                                               std::string_view table,
                                                               std::int64_t id) {
  auto unit = [batch = *this, table, id](sql::Link& link) mutable {
    return batch.record_in(link, table, id);
  };
  co_return co_await txn.run(std::move(unit));
}

Result<void, sql::Error> HoldBatch::verify_in(sql::Link& txn) {
  std::int64_t holder_id = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->needs_release()) return {};
    holder_id = state_->holder_id;
  }
  auto row = txn.query_one(
      fmt::format("SELECT \"holder\".\"id\" FROM \"holder\" WHERE \"holder\".\"id\" = $1{}",
                  txn.engine() == Engine::Postgres ? " FOR SHARE" : ""),
      params_of(holder_id));
  if (!row) return unexpected(std::move(row).error());
  if (!*row) {
    return unexpected(sql::Error::other(
        "the holds of this upload were cleared: this server was taken for stopped"));
  }
  return {};
}

asio::awaitable<Result<void, sql::Error>> HoldBatch::verify_in(sql::Executor& txn) {
  auto unit = [batch = *this](sql::Link& link) mutable { return batch.verify_in(link); };
  co_return co_await txn.run(std::move(unit));
}

asio::awaitable<void> HoldBatch::release() {
  std::int64_t holder_id = 0;
  std::size_t nar_holds = 0;
  std::size_t chunk_holds = 0;
  std::size_t uncertain = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->needs_release() || state_->holder_id == 0) co_return;
    holder_id = state_->holder_id;
    nar_holds = state_->nar_holds;
    chunk_holds = state_->chunk_holds;
    uncertain = state_->uncertain;
  }
  co_await release_or_defer(state_->database, state_->database.holders(), holder_id, state_->batch,
                            release_message(nar_holds, chunk_holds));
  // Counted as released only now: a release abandoned half-way is made again when the last
  // copy of the batch goes.
  std::lock_guard lock(state_->mutex);
  state_->nar_holds -= std::min(state_->nar_holds, nar_holds);
  state_->chunk_holds -= std::min(state_->chunk_holds, chunk_holds);
  state_->uncertain -= std::min(state_->uncertain, uncertain);
}

asio::awaitable<ServerResult<std::optional<sql::Row>>> KelvorDatabase::lock_row(
    std::string_view table, std::string conditions, std::vector<Value> params, HoldBatch& batch,
    bool* locked_elsewhere) {
  ServerResult<void> prepared = co_await batch.prepare();
  if (!prepared) co_return unexpected(std::move(prepared).error());
  // One unit: on PostgreSQL one statement raises the count and records the hold (and, when
  // asked after a miss, a second looks whether a matching row exists that another transaction
  // held locked); on SQLite both statements run in one transaction. The unit owns copies of
  // what it uses: once it runs it runs to its end.
  auto elsewhere = std::make_shared<bool>(false);
  auto unit = [self = *this, table, conditions = std::move(conditions), params = std::move(params),
               held = batch, elsewhere, look = locked_elsewhere != nullptr](
                  sql::Link& link) mutable -> Result<std::optional<sql::Row>, sql::Error> {
    if (link.engine() == Engine::Postgres) {
      if (!look) return self.lock_row_in(link, table, conditions, params, held);
      auto locked = self.lock_row_pg(link, table, conditions, params, held, LockExtra::Look);
      if (!locked) return unexpected(std::move(locked).error());
      *elsewhere = locked->locked_elsewhere;
      return std::move(locked->row);
    }
    return link.transaction(
        [&](sql::Link& txn) { return self.lock_row_in(txn, table, conditions, params, held); });
  };
  auto row = co_await run(std::move(unit));
  if (locked_elsewhere != nullptr) *locked_elsewhere = *elsewhere;
  // A failed commit rolled the hold back; releasing a batch releases only what its hold rows
  // say, so having counted it does no harm.
  if (!row) co_return unexpected(database_error(row.error()));
  co_return std::move(*row);
}

Result<KelvorDatabase::LockedRow, sql::Error> KelvorDatabase::lock_row_pg(
    sql::Link& link, std::string_view table, const std::string& conditions,
    std::vector<Value> params, HoldBatch& batch, LockExtra extra,
    sql::ColumnValues otherwise) const {
  BatchState& state = *batch.state_;
  std::int64_t holder_id = 0;
  {
    std::lock_guard lock(state.mutex);
    holder_id = state.holder_id;
  }
  if (holder_id == 0) return unexpected(sql::Error::other("the hold batch is not prepared"));
  const std::string quoted = sql::quote_ident(table);
  const std::string lock = fmt::format(
      "UPDATE {0} SET \"holders_count\" = \"holders_count\" + 1 WHERE {0}.\"id\" IN "
      "(SELECT \"id\" FROM {0} WHERE {1} LIMIT 1 FOR UPDATE SKIP LOCKED) RETURNING *",
      quoted, conditions);
  // The conditions' parameters come first, so that the look below can use them again.
  params.emplace_back(holder_id);
  params.emplace_back(state.batch);
  const std::size_t n = params.size();
  std::string sql = fmt::format(
      "WITH \"locked\" AS ({}), \"held\" AS (INSERT INTO \"hold\" (\"holder_id\", \"batch\", {}) "
      "SELECT ${}, ${}, \"locked\".\"id\" FROM \"locked\")",
      lock, sql::quote_ident(fmt::format("{}_id", table)), n - 1, n);
  switch (extra) {
    case LockExtra::None:
      sql += " SELECT * FROM \"locked\"";
      break;
    case LockExtra::Look:
      // One row whatever was locked: the locked row's columns (NULL after a miss) and whether
      // a matching row exists, which after a miss means another transaction held it locked.
      sql += fmt::format(
          " SELECT \"locked\".*, EXISTS (SELECT 1 FROM {} WHERE {}) AS \"kelvor_locked_elsewhere\" "
          "FROM (SELECT 1) AS \"one\" LEFT JOIN \"locked\" ON TRUE",
          quoted, conditions);
      break;
    case LockExtra::InsertOtherwise: {
      // After a miss the same statement inserts the new row.
      auto [columns, values] = sql::insert_columns(std::move(otherwise), params);
      sql += fmt::format(
          ", \"inserted\" AS (INSERT INTO {} ({}) SELECT {} WHERE NOT EXISTS (SELECT 1 FROM "
          "\"locked\") RETURNING \"id\") SELECT \"locked\".*, \"inserted\".\"id\" AS "
          "\"kelvor_inserted_id\" FROM (SELECT 1) AS \"one\" LEFT JOIN \"locked\" ON TRUE LEFT "
          "JOIN \"inserted\" ON TRUE",
          quoted, columns, values);
      break;
    }
  }
  auto row = link.query_one(sql, params);
  if (!row) {
    forget_lost_holder(holders_, holder_id, row.error());
    return unexpected(std::move(row).error());
  }
  LockedRow locked;
  if (!*row) return locked;
  if (extra != LockExtra::None) {
    auto id = (**row).get<std::optional<std::int64_t>>("id");
    if (!id) return unexpected(std::move(id).error());
    if (extra == LockExtra::Look) {
      auto elsewhere = (**row).get<bool>("kelvor_locked_elsewhere");
      if (!elsewhere) return unexpected(std::move(elsewhere).error());
      locked.locked_elsewhere = !*id && *elsewhere;
    } else {
      auto inserted = (**row).get<std::optional<std::int64_t>>("kelvor_inserted_id");
      if (!inserted) return unexpected(std::move(inserted).error());
      if (*inserted) locked.inserted_id = **inserted;
    }
    if (!*id) return locked;
  }
  {
    std::lock_guard guard(state.mutex);
    if (table == nar::kTable) {
      ++state.nar_holds;
    } else {
      ++state.chunk_holds;
    }
  }
  locked.row = std::move(*row);
  return locked;
}

Result<std::optional<sql::Row>, sql::Error> KelvorDatabase::lock_row_in(
    sql::Link& link, std::string_view table, const std::string& conditions,
    std::vector<Value> params, HoldBatch& batch) const {
  if (link.engine() == Engine::Postgres) {
    auto locked = lock_row_pg(link, table, conditions, std::move(params), batch, LockExtra::None);
    if (!locked) return unexpected(std::move(locked).error());
    return std::move(locked->row);
  }
  {
    std::lock_guard lock(batch.state_->mutex);
    if (batch.state_->holder_id == 0) {
      return unexpected(sql::Error::other("the hold batch is not prepared"));
    }
  }
  const std::string quoted = sql::quote_ident(table);
  const std::string lock = fmt::format(
      "UPDATE {0} SET \"holders_count\" = \"holders_count\" + 1 WHERE {0}.\"id\" IN "
      "(SELECT \"id\" FROM {0} WHERE {1} LIMIT 1) RETURNING *",
      quoted, conditions);
  // SQLite: the caller's transaction makes the two statements one.
  auto row = link.query_one(lock, params);
  if (!row) return unexpected(std::move(row).error());
  if (*row) {
    auto id = (**row).get<std::int64_t>("id");
    if (!id) return unexpected(std::move(id).error());
    auto recorded = batch.record_in(link, table, *id);
    if (!recorded) return unexpected(std::move(recorded).error());
  }
  return std::move(*row);
}

Result<HoldBatch::Release, sql::Error> HoldBatch::release_in(sql::Link& txn) {
  Release release;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->needs_release() || state_->holder_id == 0) return release;
    release.nar_holds = state_->nar_holds;
    release.chunk_holds = state_->chunk_holds;
    release.uncertain = state_->uncertain;
    release.holder_id = state_->holder_id;
  }
  auto released = delete_holds(txn, "\"hold\".\"holder_id\" = $1 AND \"hold\".\"batch\" = $2",
                               params_of(release.holder_id, state_->batch));
  if (!released) return unexpected(std::move(released).error());
  return release;
}

asio::awaitable<Result<HoldBatch::Release, sql::Error>> HoldBatch::release_in(sql::Executor& txn) {
  auto unit = [batch = *this](sql::Link& link) mutable { return batch.release_in(link); };
  co_return co_await txn.run(std::move(unit));
}

void HoldBatch::released(const Release& release) {
  if (release.holder_id == 0) return;
  KELVOR_DEBUG(kLogTarget, "{}", release_message(release.nar_holds, release.chunk_holds));
  std::lock_guard lock(state_->mutex);
  state_->nar_holds -= std::min(state_->nar_holds, release.nar_holds);
  state_->chunk_holds -= std::min(state_->chunk_holds, release.chunk_holds);
  state_->uncertain -= std::min(state_->uncertain, release.uncertain);
}

asio::awaitable<Result<ReclaimedHolds, sql::Error>> reclaim_stopped_holders(
    KelvorDatabase& database) {
  std::vector<Value> params;
  std::string stale = stale_condition(database.engine(), params);
  auto rows = co_await database.query_all(
      fmt::format("SELECT \"holder\".\"id\" FROM \"holder\" WHERE {}", stale), std::move(params));
  if (!rows) co_return unexpected(std::move(rows).error());
  ReclaimedHolds reclaimed;
  for (const sql::Row& row : *rows) {
    auto id = row.get<std::int64_t>("id");
    if (!id) co_return unexpected(std::move(id).error());
    auto released = co_await reclaim_holder(database, *id);
    if (!released) co_return unexpected(std::move(released).error());
    if (!*released) continue;
    ++reclaimed.holders;
    reclaimed.holds += **released;
  }
  co_return reclaimed;
}

}  // namespace kelvor::server::database
