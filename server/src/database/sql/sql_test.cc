#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <map>
#include <thread>

#include "database/sql/connection.h"
#include "database/sql/executor.h"
#include "database/sql/pool.h"
#include "database/sql/value.h"
#include "database/test_support.h"
#include "kelvor/core/runtime.h"

namespace kelvor::server::database::sql {
namespace {

using namespace std::chrono_literals;
using testing::EngineTest;
using testing::run;
using testing::run_on_io_thread;
using testing::settle_for;

TEST(database_Timestamp, FormatIsFixedWidthUtcWithMicroseconds) {
  Timestamp t = std::chrono::sys_days{std::chrono::year{2026} / 12 / 21} + 20h + 5s + 7us;
  EXPECT_EQ(format_timestamp(t), "2026-12-21 20:00:05.000007");
  EXPECT_EQ(format_timestamp(Timestamp{}), "1970-01-01 00:00:00.000000");
  EXPECT_EQ(parse_timestamp(format_timestamp(t)), t);
  // Text order is time order.
  EXPECT_LT(format_timestamp(t), format_timestamp(t + 1us));
  EXPECT_LT(format_timestamp(t + 999999us), format_timestamp(t + 1s));
}

TEST(database_Timestamp, ParsesEngineForms) {
  Timestamp base = std::chrono::sys_days{std::chrono::year{2026} / 12 / 21} + 20h;
  struct Case {
    const char* text;
    std::optional<Timestamp> expected;
  } cases[] = {
      {"2026-12-21 20:00:00", base},
      {"2026-12-21 20:00:00.5+00", base + 500000us},
      {"2026-12-21 21:00:00.123456+01", base + 123456us},
      {"2026-12-21T19:30:00-00:30", base},
      {"2026-12-21 20:00:00.1234569Z", base + 123456us},
      {"2026-12-21", std::nullopt},
      {"2026-12-21 20:00:00.", std::nullopt},
      {"2026-13-01 00:00:00", std::nullopt},
      {"2026-12-21 20:00:00 junk", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_timestamp(c.text), c.expected) << c.text;
}

TEST(database_Url, SchemeSelectsDriver) {
  EXPECT_EQ(engine_for_url("sqlite:///tmp/x.db"), Engine::Sqlite);
  EXPECT_EQ(engine_for_url("postgres://h/db"), Engine::Postgres);
  EXPECT_EQ(engine_for_url("postgresql://h/db"), Engine::Postgres);
  auto mysql = engine_for_url("mysql://localhost/kelvor");
  ASSERT_FALSE(mysql);
  EXPECT_EQ(mysql.error().to_string(),
            "The connection string 'mysql://localhost/kelvor' has no supporting driver.");
  // A password never appears in the message.
  auto secret = engine_for_url("mysql://user:hunter2@localhost/kelvor");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().to_string(),
            "The connection string 'mysql://user:***@localhost/kelvor' has no supporting driver.");
}

TEST(database_SqliteOpen, MissingFileIsNotCreated) {
  auto path = std::filesystem::temp_directory_path() / "kelvor-db-test-missing.db";
  std::filesystem::remove(path);
  auto connection = open_sqlite("sqlite://" + path.string());
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().kind, Error::Kind::Connection);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(database_Statement, PlaceholdersAndEmptyInLists) {
  SqliteStatementText text = to_sqlite_placeholders("SELECT $1, '$2', \"$3\", $10, $1, $2x");
  EXPECT_EQ(text.sql, "SELECT ?, '$2', \"$3\", ?, ?, ?x");
  EXPECT_EQ(text.params, (std::vector<std::size_t>{1, 10, 1, 2}));
  std::vector<Value> params;
  params.emplace_back(std::int64_t{7});
  EXPECT_EQ(in_list("\"t\".\"x\"", {Value(std::string("a")), Value(std::string("b"))}, params),
            "\"t\".\"x\" IN ($2, $3)");
  EXPECT_EQ(params.size(), 3u);
  EXPECT_EQ(in_list("\"t\".\"x\"", {}, params), "(1 = 0)");
  EXPECT_EQ(in_list("\"t\".\"x\"", {}, params, true), "(1 = 1)");
  EXPECT_EQ(params.size(), 3u);
  EXPECT_EQ(quote_ident("a\"b"), "\"a\"\"b\"");
}

class SqlEngineTest : public EngineTest {
 protected:
  // A scratch table with a unique, a not-null and a foreign-key column.
  KelvorDatabase with_tables() {
    KelvorDatabase db = open();
    std::string key = engine() == Engine::Postgres ? "bigserial NOT NULL PRIMARY KEY"
                                                   : "integer NOT NULL PRIMARY KEY AUTOINCREMENT";
    EXPECT_TRUE(run(db.execute("CREATE TABLE \"parent\" (\"id\" " + key + ")")));
    EXPECT_TRUE(
        run(db.execute("CREATE TABLE \"item\" (\"id\" " + key +
                       ", \"name\" text NOT NULL UNIQUE, \"parent_id\" bigint REFERENCES "
                       "\"parent\" (\"id\"), \"at\" " +
                       (engine() == Engine::Postgres ? "timestamp with time zone" : "text") +
                       ", \"flag\" boolean)")));
    return db;
  }
  std::int64_t count(KelvorDatabase& db, const std::string& table) {
    auto row = run(db.query_one("SELECT COUNT(*) AS \"n\" FROM \"" + table + "\""));
    EXPECT_TRUE(row && *row);
    return *(*row)->get<std::int64_t>("n");
  }
};

TEST_P(SqlEngineTest, ValuesRoundTrip) {
  KelvorDatabase db = with_tables();
  Timestamp at = now_utc();
  auto id = run(db.insert_row(
      "item", {{"name", Value(std::string("a'b"))}, {"at", Value(at)}, {"flag", Value(true)}}));
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_GT(*id, 0);
  std::vector<Value> params;
  params.emplace_back(*id);
  auto row = run(db.query_one(
      "SELECT \"item\".\"name\" AS \"Name\", \"item\".\"at\" AS \"At\", \"item\".\"flag\" AS "
      "\"flag\", \"item\".\"parent_id\" AS \"parent_id\" FROM \"item\" WHERE \"item\".\"id\" = $1",
      std::move(params)));
  ASSERT_TRUE(row && *row);
  // Mixed-case aliases come back exactly as written.
  EXPECT_EQ((*row)->get<std::string>("Name"), "a'b");
  EXPECT_EQ((*row)->get<Timestamp>("At"), at);
  EXPECT_EQ((*row)->get<bool>("flag"), true);
  EXPECT_EQ((*row)->get<std::optional<std::int64_t>>("parent_id"), std::nullopt);
  auto null_read = (*row)->get<std::int64_t>("parent_id");
  ASSERT_FALSE(null_read);
  EXPECT_EQ(null_read.error().to_string(),
            "error occurred while decoding column \"parent_id\": unexpected null");
  auto missing = (*row)->get<std::string>("name");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Error::Kind::ColumnNotFound);
}

TEST_P(SqlEngineTest, ConstraintErrorsAreClassified) {
  KelvorDatabase db = with_tables();
  ASSERT_TRUE(run(db.insert_row("item", {{"name", Value(std::string("a"))}})));
  auto unique = run(db.insert_row("item", {{"name", Value(std::string("a"))}}));
  ASSERT_FALSE(unique);
  EXPECT_TRUE(unique.error().is_unique_violation());
  EXPECT_EQ(unique.error().code, engine() == Engine::Postgres ? "23505" : "2067");
  // The message names no bound value.
  EXPECT_EQ(unique.error().to_string().find("\"a\""), std::string::npos);

  auto not_null = run(db.execute("INSERT INTO \"item\" (\"name\") VALUES (NULL)"));
  ASSERT_FALSE(not_null);
  EXPECT_EQ(not_null.error().constraint, Error::Constraint::NotNull);

  auto foreign = run(db.insert_row(
      "item", {{"name", Value(std::string("b"))}, {"parent_id", Value(std::int64_t{42})}}));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().constraint, Error::Constraint::ForeignKey);

  auto syntax = run(db.execute("SELEC 1"));
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().kind, Error::Kind::Database);
  EXPECT_EQ(syntax.error().constraint, Error::Constraint::None);

  EXPECT_EQ(run(db.insert_row_on_conflict_do_nothing("item", {{"name", Value(std::string("a"))}},
                                                     "name")),
            0u);
  EXPECT_EQ(run(db.insert_row_on_conflict_do_nothing("item", {{"name", Value(std::string("c"))}},
                                                     "name")),
            1u);
}

TEST_P(SqlEngineTest, UpdatesAndCounts) {
  KelvorDatabase db = with_tables();
  auto id = run(db.insert_row("item", {{"name", Value(std::string("a"))}}));
  ASSERT_TRUE(id);
  ASSERT_TRUE(run(db.insert_row("item", {{"name", Value(std::string("b"))}})));
  auto updated = run(db.update_row_by_id("item", *id, {{"flag", Value(false)}}));
  ASSERT_TRUE(updated) << updated.error().to_string();
  EXPECT_EQ(updated->get<std::string>("name"), "a");
  EXPECT_EQ(updated->get<bool>("flag"), false);
  auto gone = run(db.update_row_by_id("item", 9999, {{"flag", Value(false)}}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, Error::Kind::RecordNotUpdated);
  auto result = run(db.execute("UPDATE \"item\" SET \"flag\" = $1", {Value(true)}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->rows_affected, 2u);

  // An empty IN list is a constant condition, accepted by both engines.
  std::vector<Value> params;
  std::string condition = in_list("\"item\".\"name\"", {}, params);
  auto none = run(db.query_all("SELECT \"id\" FROM \"item\" WHERE " + condition, params));
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_TRUE(none->empty());
  std::string negated = in_list("\"item\".\"name\"", {}, params, true);
  auto all = run(db.execute("DELETE FROM \"item\" WHERE " + negated, params));
  ASSERT_TRUE(all) << all.error().to_string();
  EXPECT_EQ(all->rows_affected, 2u);
}

TEST_P(SqlEngineTest, PlaceholdersBindByNumberInAnyOrder) {
  KelvorDatabase db = open();
  std::vector<Value> params;
  params.emplace_back(std::string("one"));
  params.emplace_back(std::string("two"));
  params.emplace_back(std::int64_t{3});
  auto row = run(
      db.query_one("SELECT CAST($3 AS BIGINT) AS \"c\", $2 AS \"b\", $1 AS \"a\", $2 AS \"b2\"; ",
                   std::move(params)));
  ASSERT_TRUE(row && *row) << (row ? "no row" : row.error().to_string());
  EXPECT_EQ((*row)->get<std::int64_t>("c"), 3);
  EXPECT_EQ((*row)->get<std::string>("a"), "one");
  EXPECT_EQ((*row)->get<std::string>("b"), "two");
  EXPECT_EQ((*row)->get<std::string>("b2"), "two");

  // A long IN list, as the missing-paths query sends.
  std::vector<Value> many;
  std::vector<Value> values;
  for (int i = 0; i < 20000; ++i) values.emplace_back(std::to_string(i));
  std::string condition = in_list("\"t\".\"v\"", std::move(values), many);
  auto matched = run(db.query_all(
      "SELECT \"t\".\"v\" AS \"v\" FROM (SELECT '19999' AS \"v\" UNION ALL SELECT 'x') AS "
      "\"t\" WHERE " +
          condition,
      std::move(many)));
  ASSERT_TRUE(matched) << matched.error().to_string();
  ASSERT_EQ(matched->size(), 1u);
  EXPECT_EQ((*matched)[0].get<std::string>("v"), "19999");
}

// Braced lists cannot appear inside g++ 12 coroutine bodies: build them out here.
ColumnValues name_is(std::string name) {
  ColumnValues values;
  values.emplace_back("name", Value(std::move(name)));
  return values;
}

asio::awaitable<Result<void, Error>> insert_in_transaction(KelvorDatabase db, bool commit) {
  auto txn = co_await db.begin();
  if (!txn) co_return unexpected(std::move(txn).error());
  auto inserted = co_await txn->insert_row("item", name_is("t"));
  if (!inserted) co_return unexpected(std::move(inserted).error());
  if (commit) co_return co_await txn->commit();
  co_return Result<void, Error>();  // dropped uncommitted
}

TEST_P(SqlEngineTest, TransactionRollsBackUnlessCommitted) {
  KelvorDatabase db = with_tables();
  ASSERT_TRUE(run(insert_in_transaction(db, false)));
  // The rollback runs in a detached task before the connection is reused.
  EXPECT_EQ(count(db, "item"), 0);
  ASSERT_TRUE(run(insert_in_transaction(db, true)));
  EXPECT_EQ(count(db, "item"), 1);
}

asio::awaitable<Result<void, Error>> nested(KelvorDatabase db) {
  auto outer = co_await db.begin();
  if (!outer) co_return unexpected(std::move(outer).error());
  KELVOR_CO_TRY(co_await outer->insert_row("item", name_is("outer")));
  {
    auto dropped = co_await outer->begin();
    if (!dropped) co_return unexpected(std::move(dropped).error());
    EXPECT_EQ(dropped->depth(), 1);
    KELVOR_CO_TRY(co_await dropped->insert_row("item", name_is("lost")));
  }
  {
    auto kept = co_await outer->begin();
    if (!kept) co_return unexpected(std::move(kept).error());
    KELVOR_CO_TRY(co_await kept->insert_row("item", name_is("kept")));
    KELVOR_CO_TRY(co_await kept->commit());
  }
  // A failing statement inside a savepoint leaves the outer transaction usable.
  {
    auto failing = co_await outer->begin();
    if (!failing) co_return unexpected(std::move(failing).error());
    auto duplicate = co_await failing->insert_row("item", name_is("kept"));
    EXPECT_FALSE(duplicate);
  }
  co_return co_await outer->commit();
}

TEST_P(SqlEngineTest, SavepointsNestInsideTransactions) {
  KelvorDatabase db = with_tables();
  auto result = run(nested(db));
  ASSERT_TRUE(result) << result.error().to_string();
  auto rows = run(db.query_all("SELECT \"name\" FROM \"item\" ORDER BY \"name\""));
  ASSERT_TRUE(rows);
  std::vector<std::string> names;
  for (const Row& row : *rows) names.push_back(*row.get<std::string>("name"));
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "outer"}));
}

TEST_P(SqlEngineTest, StatementsAreLoggedWithoutValues) {
  KelvorDatabase db = with_tables();
  testing::LogCapture capture;
  ASSERT_TRUE(run(db.insert_row("item", {{"name", Value(std::string("secret-value"))}})));
  bool logged = false;
  for (const auto& record : capture.subscriber().records()) {
    if (record.target != kStatementLogTarget) continue;
    EXPECT_EQ(record.level, log::Level::Info);
    EXPECT_EQ(record.message.find("secret-value"), std::string::npos) << record.message;
    if (record.message.starts_with("INSERT INTO \"item\"")) logged = true;
  }
  EXPECT_TRUE(logged);
}

TEST_P(SqlEngineTest, EveryConnectionGetsItsSettings) {
  PoolOptions options = default_pool_options(engine());
  // Every released connection is retired, so each statement runs on a replacement.
  options.max_lifetime = 0s;
  std::string url_copy = url();
  auto pool = run(Pool::open(
      engine(), [url_copy] { return open_connection(url_copy); }, options));
  ASSERT_TRUE(pool) << pool.error().to_string();
  KelvorDatabase db(*pool);
  for (int i = 0; i < 3; ++i) {
    if (engine() == Engine::Sqlite) {
      auto fk = run(db.query_one("PRAGMA foreign_keys"));
      ASSERT_TRUE(fk && *fk);
      EXPECT_EQ(std::get<std::int64_t>((*fk)->values().front()), 1);
      auto busy = run(db.query_one("PRAGMA busy_timeout"));
      ASSERT_TRUE(busy && *busy);
      EXPECT_EQ(std::get<std::int64_t>((*busy)->values().front()), 5000);
      // A file database runs on a write-ahead log, synced at every commit (FULL = 2).
      auto journal = run(db.query_one("PRAGMA journal_mode"));
      ASSERT_TRUE(journal && *journal);
      EXPECT_EQ(std::get<std::string>((*journal)->values().front()), "wal");
      auto synchronous = run(db.query_one("PRAGMA synchronous"));
      ASSERT_TRUE(synchronous && *synchronous);
      EXPECT_EQ(std::get<std::int64_t>((*synchronous)->values().front()), 2);
    } else {
      auto level = run(db.query_one("SHOW client_min_messages"));
      ASSERT_TRUE(level && *level);
      EXPECT_EQ((*level)->get<std::string>("client_min_messages"), "warning");
    }
  }
}

asio::awaitable<std::vector<int>> two_users(std::shared_ptr<Pool> pool) {
  std::vector<int> order;
  auto first = co_await pool->acquire();
  EXPECT_TRUE(first);
  auto executor = co_await asio::this_coro::executor;
  auto waiter = [](std::shared_ptr<Pool> p, std::vector<int>* out) -> asio::awaitable<void> {
    auto second = co_await p->acquire();
    EXPECT_TRUE(second);
    out->push_back(2);
  };
  asio::co_spawn(executor, waiter(pool, &order), asio::detached);
  asio::steady_timer timer(executor, 50ms);
  co_await timer.async_wait(asio::use_awaitable);
  // The single connection is still leased: the second user waits.
  order.push_back(1);
  *first = PooledConnection();
  timer.expires_after(50ms);
  co_await timer.async_wait(asio::use_awaitable);
  co_return order;
}

TEST_P(SqlEngineTest, PoolBoundsConnections) {
  PoolOptions options = default_pool_options(engine());
  EXPECT_EQ(options.max_connections, engine() == Engine::Sqlite ? 1u : 10u);
  EXPECT_EQ(options.acquire_timeout, 30s);
  EXPECT_EQ(options.idle_timeout, 10min);
  EXPECT_EQ(options.max_lifetime, 30min);
  options.max_connections = 1;
  options.acquire_timeout = 200ms;
  std::string url_copy = url();
  auto pool = run(Pool::open(
      engine(), [url_copy] { return open_connection(url_copy); }, options));
  ASSERT_TRUE(pool);
  // The first connection was opened eagerly and went back to the pool.
  EXPECT_EQ((*pool)->size(), 1u);
  EXPECT_EQ((*pool)->idle_count(), 1u);
  EXPECT_EQ(run(two_users(*pool)), (std::vector<int>{1, 2}));
  EXPECT_EQ((*pool)->size(), 1u);

  auto held = run((*pool)->acquire());
  ASSERT_TRUE(held);
  auto timed_out = run((*pool)->acquire());
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, Error::Kind::PoolTimedOut);
}

TEST_P(SqlEngineTest, IdleConnectionsAreClosed) {
  PoolOptions options = default_pool_options(engine());
  options.idle_timeout = 20ms;
  std::string url_copy = url();
  auto pool = run(Pool::open(
      engine(), [url_copy] { return open_connection(url_copy); }, options));
  ASSERT_TRUE(pool);
  EXPECT_TRUE(testing::eventually([&] { return (*pool)->size() == 0; }));
  EXPECT_EQ((*pool)->idle_count(), 0u);
  // The next user opens a fresh connection.
  KelvorDatabase db(*pool);
  EXPECT_TRUE(run(db.execute("SELECT 'heartbeat';")));
}

// ---- units of work ----

std::shared_ptr<Pool> open_single_pool(Engine engine, const std::string& url,
                                       std::chrono::milliseconds acquire_timeout = 30000ms) {
  PoolOptions options = default_pool_options(engine);
  options.max_connections = 1;
  options.acquire_timeout = acquire_timeout;
  auto pool = run(Pool::open(
      engine, [url] { return open_connection(url); }, options));
  EXPECT_TRUE(pool) << pool.error().to_string();
  return pool ? *pool : nullptr;
}

struct UnitLog {
  std::vector<std::string> done;         // in the order the callers resumed
  std::vector<std::thread::id> threads;  // where each unit ran
  int remaining = 0;
};

asio::awaitable<void> insert_in_unit(KelvorDatabase db, int n, UnitLog* log) {
  auto unit = [n, log](Link& link) -> Result<void, Error> {
    log->threads.push_back(std::this_thread::get_id());
    std::vector<Value> params{Value(std::to_string(n))};
    auto inserted = link.execute("INSERT INTO \"item\" (\"name\") VALUES ($1)", params);
    if (!inserted) return unexpected(std::move(inserted).error());
    return {};
  };
  auto result = co_await db.run(unit);
  EXPECT_TRUE(result) << result.error().to_string();
  log->done.push_back("unit " + std::to_string(n));
  --log->remaining;
}

asio::awaitable<void> lease_user(std::shared_ptr<Pool> pool, UnitLog* log) {
  auto lease = co_await pool->acquire();
  EXPECT_TRUE(lease);
  log->done.push_back("lease");
  --log->remaining;
}

asio::awaitable<bool> queue_behind_a_lease(KelvorDatabase db, UnitLog* log) {
  auto held = co_await db.pool()->acquire();
  EXPECT_TRUE(held);
  auto executor = co_await asio::this_coro::executor;
  log->remaining = 6;
  for (int n = 0; n < 5; ++n) {
    asio::co_spawn(executor, insert_in_unit(db, n, log), asio::detached);
    if (n == 2) asio::co_spawn(executor, lease_user(db.pool(), log), asio::detached);
  }
  co_await settle_for(50ms);
  EXPECT_EQ(log->remaining, 6);  // all wait for the held connection
  *held = PooledConnection();
  for (int i = 0; i < 1000 && log->remaining > 0; ++i) co_await settle_for(5ms);
  co_return log->remaining == 0;
}

// Units queued behind a held connection run in the order they came, on the connection's own
// thread; a lease request queued among them gets the connection in its turn.
TEST_P(SqlEngineTest, QueuedUnitsRunInOrderOnTheConnectionsThread) {
  with_tables();
  auto pool = open_single_pool(engine(), url());
  ASSERT_TRUE(pool);
  KelvorDatabase db(pool);
  UnitLog log;
  ASSERT_TRUE(run(queue_behind_a_lease(db, &log)));
  EXPECT_EQ(log.done,
            (std::vector<std::string>{"unit 0", "unit 1", "unit 2", "lease", "unit 3", "unit 4"}));
  ASSERT_EQ(log.threads.size(), 5u);
  for (const std::thread::id& id : log.threads) {
    EXPECT_EQ(id, log.threads.front());
    EXPECT_NE(id, std::this_thread::get_id());
  }
  auto rows =
      run(db.query_all("SELECT \"item\".\"name\" AS \"name\" FROM \"item\" ORDER BY "
                       "\"item\".\"id\""));
  ASSERT_TRUE(rows);
  std::vector<std::string> names;
  for (const Row& row : *rows) names.push_back(*row.get<std::string>("name"));
  EXPECT_EQ(names, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_EQ(pool->size(), 1u);
}

asio::awaitable<Result<void, Error>> unit_behind(std::shared_ptr<Pool> pool) {
  auto held = co_await pool->acquire();
  EXPECT_TRUE(held);
  KelvorDatabase db(pool);
  auto result = co_await db.execute("SELECT 1");
  if (!result) co_return unexpected(std::move(result).error());
  co_return Result<void, Error>();
}

TEST_P(SqlEngineTest, AQueuedUnitWaitsAtMostTheAcquireTimeOut) {
  auto pool = open_single_pool(engine(), url(), 200ms);
  ASSERT_TRUE(pool);
  auto timed_out = run(unit_behind(pool));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, Error::Kind::PoolTimedOut);
  // The pool goes on serving its one connection.
  KelvorDatabase db(pool);
  EXPECT_TRUE(run(db.execute("SELECT 1")));
  EXPECT_EQ(pool->size(), 1u);
}

TEST_P(SqlEngineTest, AUnitRunsAGroupOfStatementsOrATransaction) {
  KelvorDatabase db = with_tables();
  auto insert = [](Link& link, const char* name) {
    std::vector<Value> params{Value(std::string(name))};
    return link.execute("INSERT INTO \"item\" (\"name\") VALUES ($1)", params);
  };
  // A failed transaction leaves nothing behind, and its error is the unit's.
  auto failed = run(db.run([&](Link& link) -> Result<std::int64_t, Error> {
    return link.transaction([&](Link& txn) -> Result<std::int64_t, Error> {
      auto inserted = insert(txn, "dropped");
      if (!inserted) return unexpected(std::move(inserted).error());
      return unexpected(Error::other("stop here"));
    });
  }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "stop here");
  // A committed one, and statements after it in the same unit see its rows.
  auto counted = run(db.run([&](Link& link) -> Result<std::int64_t, Error> {
    auto committed = link.transaction([&](Link& txn) -> Result<void, Error> {
      for (const char* name : {"a", "b"}) {
        auto inserted = insert(txn, name);
        if (!inserted) return unexpected(std::move(inserted).error());
      }
      return {};
    });
    if (!committed) return unexpected(std::move(committed).error());
    auto row = link.query_one("SELECT COUNT(*) AS \"n\" FROM \"item\"");
    if (!row) return unexpected(std::move(row).error());
    return (*row)->get<std::int64_t>("n");
  }));
  ASSERT_TRUE(counted) << counted.error().to_string();
  EXPECT_EQ(*counted, 2);
  // A constraint failure inside a transaction rolls it back as a whole.
  auto duplicate = run(db.run([&](Link& link) -> Result<void, Error> {
    return link.transaction([&](Link& txn) -> Result<void, Error> {
      if (auto c = insert(txn, "c"); !c) return unexpected(std::move(c).error());
      if (auto a = insert(txn, "a"); !a) return unexpected(std::move(a).error());
      return {};
    });
  }));
  ASSERT_FALSE(duplicate);
  EXPECT_TRUE(duplicate.error().is_unique_violation());
  EXPECT_EQ(count(db, "item"), 2);
}

struct CountLog {
  std::vector<std::int64_t> seen;  // counts read, in queue order
  int remaining = 0;
};

asio::awaitable<void> count_in_queue(KelvorDatabase db, std::size_t slot, CountLog* log) {
  auto row = co_await db.query_one("SELECT COUNT(*) AS \"n\" FROM \"item\"");
  EXPECT_TRUE(row && *row);
  if (row && *row) log->seen[slot] = *(*row)->get<std::int64_t>("n");
  --log->remaining;
}

asio::awaitable<void> insert_in_queue(KelvorDatabase db, CountLog* log) {
  std::vector<Value> params{Value(std::string("written"))};
  auto inserted =
      co_await db.execute("INSERT INTO \"item\" (\"name\") VALUES ($1)", std::move(params));
  EXPECT_TRUE(inserted) << inserted.error().to_string();
  --log->remaining;
}

asio::awaitable<bool> reads_around_a_write(KelvorDatabase db, CountLog* log) {
  auto held = co_await db.pool()->acquire();
  auto executor = co_await asio::this_coro::executor;
  log->seen.assign(20, -1);
  log->remaining = 21;
  for (std::size_t i = 0; i < 20; ++i) {
    if (i == 10) asio::co_spawn(executor, insert_in_queue(db, log), asio::detached);
    asio::co_spawn(executor, count_in_queue(db, i, log), asio::detached);
  }
  co_await settle_for(20ms);
  *held = PooledConnection();
  for (int i = 0; i < 1000 && log->remaining > 0; ++i) co_await settle_for(5ms);
  co_return log->remaining == 0;
}

// Reads queued together share one read transaction, but a write queued among them is not
// part of it: the reads after the write see it, and the write is committed for others.
TEST_P(SqlEngineTest, ReadsQueuedTogetherAroundAWrite) {
  with_tables();
  auto pool = open_single_pool(engine(), url());
  ASSERT_TRUE(pool);
  KelvorDatabase db(pool);
  CountLog log;
  ASSERT_TRUE(run(reads_around_a_write(db, &log)));
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(log.seen[i], i < 10 ? 0 : 1) << i;
  // No read lock is left behind: another connection writes and commits at once.
  auto other = open_connection(url());
  ASSERT_TRUE(other) << other.error().to_string();
  if (engine() == Engine::Sqlite) {
    ASSERT_TRUE((*other)->execute("PRAGMA busy_timeout = 0", {}));
  }
  std::vector<Value> params{Value(std::string("other"))};
  ASSERT_TRUE((*other)->execute("BEGIN", {}));
  ASSERT_TRUE((*other)->execute("INSERT INTO \"item\" (\"name\") VALUES ($1)", params));
  auto committed = (*other)->execute("COMMIT", {});
  EXPECT_TRUE(committed) << committed.error().to_string();
  EXPECT_EQ(count(db, "item"), 2);
}

// Reads that run beside a held writing connection (SQLite's reading connections).
asio::awaitable<Result<std::int64_t, Error>> count_beside_held_writer(KelvorDatabase db) {
  auto held = co_await db.pool()->acquire();
  if (!held) co_return unexpected(std::move(held).error());
  auto row = co_await db.query_one("SELECT COUNT(*) AS \"n\" FROM \"item\"");
  if (!row) co_return unexpected(std::move(row).error());
  co_return *(*row)->get<std::int64_t>("n");
}

// On SQLite the server's pool reads on connections of their own, which never write and see
// every commit made before a read starts: by this process's writing connection and by any
// other connection to the file.
TEST_P(SqlEngineTest, ReadingConnectionsSeeEveryEarlierCommit) {
  if (engine() != Engine::Sqlite) GTEST_SKIP() << "only SQLite keeps reading connections";
  KelvorDatabase db = with_tables();
  ASSERT_TRUE(db.pool()->readers());
  EXPECT_EQ(db.pool()->options().max_connections, 1u);
  auto insert = [&](const std::string& name) {
    std::vector<Value> params{Value(name)};
    auto inserted = run(db.execute("INSERT INTO \"item\" (\"name\") VALUES ($1)", params));
    EXPECT_TRUE(inserted) << inserted.error().to_string();
  };
  for (int i = 0; i < 3; ++i) {
    insert("ours " + std::to_string(i));
    EXPECT_EQ(count(db, "item"), 2 * i + 1);
    auto other = open_connection(url());
    ASSERT_TRUE(other) << other.error().to_string();
    std::vector<Value> params{Value("theirs " + std::to_string(i))};
    ASSERT_TRUE((*other)->execute("INSERT INTO \"item\" (\"name\") VALUES ($1)", params));
    EXPECT_EQ(count(db, "item"), 2 * i + 2);
  }
  // A read does not wait for the writing connection, which is leased out meanwhile.
  auto beside = run(count_beside_held_writer(db));
  ASSERT_TRUE(beside) << beside.error().to_string();
  EXPECT_EQ(*beside, 6);
  // A reading connection refuses writes.
  auto refused = run(db.pool()->readers()->run([](Link& link) {
    return link.execute("INSERT INTO \"item\" (\"name\") VALUES ('sneaked')", {});
  }));
  EXPECT_FALSE(refused);
  EXPECT_EQ(count(db, "item"), 6);
}

// A memory database is private to its connection: it gets no reading connections, and reads
// see what its one connection wrote.
TEST(database_ReadingConnections, NoneForAMemoryDatabase) {
  auto db = run(KelvorDatabase::connect("sqlite::memory:"));
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_FALSE(db->pool()->readers());
  ASSERT_TRUE(run(db->execute("CREATE TABLE \"t\" (\"x\" bigint)")));
  ASSERT_TRUE(run(db->execute("INSERT INTO \"t\" (\"x\") VALUES (7)")));
  auto row = run(db->query_one("SELECT \"x\" FROM \"t\""));
  ASSERT_TRUE(row && *row) << (row ? "no row" : row.error().to_string());
  EXPECT_EQ((*row)->get<std::int64_t>("x"), 7);
}

struct Gate {
  std::promise<void> opening;
  std::shared_future<void> opened = opening.get_future().share();
  void open() { opening.set_value(); }
};

struct StaleLog {
  std::atomic<bool> blocker_running{false};
  std::atomic<bool> first_read{false};
  std::map<std::string, std::int64_t> seen;
  int remaining = 0;
};

// A read-only unit on `pool` that counts the items, waiting on `before` first and on `after`
// once it has counted (either may be null).
asio::awaitable<void> gated_count(std::shared_ptr<Pool> pool, std::string name,
                                  std::shared_ptr<Gate> before, std::shared_ptr<Gate> after,
                                  StaleLog* log) {
  auto unit = [before, after, log, name](Link& link) -> Result<std::int64_t, Error> {
    if (before) {
      log->blocker_running = true;
      before->opened.wait();
    }
    auto row = link.query_one("SELECT COUNT(*) AS \"n\" FROM \"item\"");
    if (!row) return unexpected(std::move(row).error());
    if (after) {
      log->first_read = true;
      after->opened.wait();
    }
    return *(*row)->get<std::int64_t>("n");
  };
  auto counted = co_await pool->run(std::move(unit), UnitAccess::ReadOnly);
  EXPECT_TRUE(counted) << name << ": " << counted.error().to_string();
  log->seen[name] = counted ? *counted : -1;
  --log->remaining;
}

asio::awaitable<bool> read_queued_after_a_commit(std::shared_ptr<Pool> pool, std::string url,
                                                 StaleLog* log) {
  auto executor = co_await asio::this_coro::executor;
  auto blocker = std::make_shared<Gate>();
  auto holder = std::make_shared<Gate>();
  log->remaining = 4;
  asio::co_spawn(executor, gated_count(pool, "blocker", blocker, nullptr, log), asio::detached);
  for (int i = 0; i < 1000 && !log->blocker_running; ++i) co_await settle_for(2ms);
  // Queued behind the blocker: the first opens a read transaction for both.
  asio::co_spawn(executor, gated_count(pool, "first", nullptr, holder, log), asio::detached);
  asio::co_spawn(executor, gated_count(pool, "queued", nullptr, nullptr, log), asio::detached);
  co_await settle_for(20ms);
  blocker->open();
  for (int i = 0; i < 1000 && !log->first_read; ++i) co_await settle_for(2ms);
  // Another process commits while that read transaction is open; a read asked for after
  // the commit must not run inside it.
  auto other = open_connection(url);
  EXPECT_TRUE(other) << other.error().to_string();
  if (!other) co_return false;
  EXPECT_TRUE((*other)->execute("INSERT INTO \"item\" (\"name\") VALUES ('later')", {}));
  asio::co_spawn(executor, gated_count(pool, "after", nullptr, nullptr, log), asio::detached);
  co_await settle_for(20ms);
  holder->open();
  for (int i = 0; i < 1000 && log->remaining > 0; ++i) co_await settle_for(5ms);
  co_return log->remaining == 0;
}

// Reads queued together share one read transaction only when they were asked for before it
// began: a read asked for after a commit sees that commit even when it queued behind reads
// whose transaction is older.
TEST_P(SqlEngineTest, ReadAskedForAfterACommitSeesIt) {
  if (engine() != Engine::Sqlite) GTEST_SKIP() << "SQLite shares read transactions";
  with_tables();
  auto writer = open_single_pool(engine(), url());
  ASSERT_TRUE(writer);
  PoolOptions options = default_pool_options(engine());
  options.max_connections = 1;
  auto readers = run(Pool::open(
      engine(), [url = url()] { return open_sqlite_reader(url); }, options));
  ASSERT_TRUE(readers) << readers.error().to_string();
  writer->set_readers(*readers);
  StaleLog log;
  ASSERT_TRUE(run(read_queued_after_a_commit(writer, url(), &log)));
  EXPECT_EQ(log.seen["blocker"], 0);
  EXPECT_EQ(log.seen["first"], 0);
  EXPECT_EQ(log.seen["queued"], 0);  // it shared the older transaction
  EXPECT_EQ(log.seen["after"], 1);
  // Through the writer's handle, read-only units go to the reading connection too.
  KelvorDatabase db(writer);
  EXPECT_EQ(count(db, "item"), 1);
}

// A LightWrite unit: one statement with the value bound as $1; no changed row is a failure.
struct LightUnit {
  std::string label;
  std::string sql;
  std::string value;
};

// What became of LightWrite units queued behind a held connection: how often each ran, its
// answer, and how many items another connection saw committed when that answer came.
struct LightWriteLog {
  std::map<std::string, int> runs;  // counted on the connection's thread
  std::map<std::string, Result<void, Error>> answers;
  std::map<std::string, std::int64_t> committed_at_answer;
  int remaining = 0;
};

asio::awaitable<void> light_write(KelvorDatabase db, std::string url, LightUnit unit,
                                  LightWriteLog* log) {
  auto work = [log, unit](Link& link) -> Result<void, Error> {
    ++log->runs[unit.label];
    std::vector<Value> params{Value(unit.value)};
    KELVOR_ASSIGN_OR_RETURN(ExecResult done, link.execute(unit.sql, params));
    if (done.rows_affected == 0) return unexpected(Error::record_not_updated());
    return {};
  };
  auto done = co_await db.pool()->run(std::move(work), UnitAccess::LightWrite);
  log->answers.emplace(unit.label, done);
  auto other = open_connection(url);
  EXPECT_TRUE(other) << other.error().to_string();
  if (other) {
    auto rows = (*other)->query("SELECT COUNT(*) AS \"n\" FROM \"item\"", {});
    EXPECT_TRUE(rows && rows->size() == 1);
    if (rows && rows->size() == 1) {
      log->committed_at_answer[unit.label] = *rows->front().get<std::int64_t>("n");
    }
  }
  --log->remaining;
}

asio::awaitable<bool> light_writes_behind_a_lease(KelvorDatabase db, std::string url,
                                                  std::vector<LightUnit> units,
                                                  LightWriteLog* log) {
  auto held = co_await db.pool()->acquire();
  EXPECT_TRUE(held);
  auto executor = co_await asio::this_coro::executor;
  log->remaining = static_cast<int>(units.size());
  for (const LightUnit& unit : units) {
    asio::co_spawn(executor, light_write(db, url, unit, log), asio::detached);
  }
  co_await settle_for(50ms);
  *held = PooledConnection();
  for (int i = 0; i < 1000 && log->remaining > 0; ++i) co_await settle_for(5ms);
  co_return log->remaining == 0;
}

// LightWrite units queued together (on SQLite in one transaction with one commit) each get
// the outcome of their own statements, and only once what they wrote is committed. When the
// shared commit fails, every unit runs again on its own, so a neighbour's failure stays its
// own. The connection's sync setting is back to FULL afterwards.
TEST_P(SqlEngineTest, LightWritesQueuedTogetherEachGetTheirOwnOutcome) {
  KelvorDatabase db = with_tables();
  std::string key = engine() == Engine::Postgres ? "bigserial NOT NULL PRIMARY KEY"
                                                 : "integer NOT NULL PRIMARY KEY AUTOINCREMENT";
  // Its reference is checked at commit, so a bad row fails the commit, not the insert.
  ASSERT_TRUE(run(db.execute("CREATE TABLE \"late\" (\"id\" " + key +
                             ", \"parent_id\" bigint REFERENCES \"parent\" (\"id\") DEFERRABLE "
                             "INITIALLY DEFERRED, \"name\" text)")));
  auto pool = open_single_pool(engine(), url());
  ASSERT_TRUE(pool);
  KelvorDatabase single(pool);
  const std::string insert = "INSERT INTO \"item\" (\"name\") VALUES ($1)";
  const std::string update = "UPDATE \"item\" SET \"flag\" = true WHERE \"name\" = $1";
  const std::string insert_late = "INSERT INTO \"late\" (\"parent_id\", \"name\") VALUES (999, $1)";
  using Kind = Error::Kind;
  struct Round {
    std::vector<LightUnit> units;
    std::map<std::string, Kind> failures;  // by label; any other unit succeeds
    std::int64_t items_after;
    int sqlite_runs;  // how often each unit ran on SQLite
  };
  const Round rounds[] = {
      // A refused statement and an update of no row beside inserts and an update that work.
      {{{"a", insert, "a"},
        {"duplicate", insert, "a"},
        {"no row", update, "nothing"},
        {"b", insert, "b"},
        {"update a", update, "a"}},
       {{"duplicate", Kind::Database}, {"no row", Kind::RecordNotUpdated}},
       2,
       1},
      // The shared commit fails on one unit's row: every unit runs again, one by one.
      {{{"c", insert, "c"}, {"late", insert_late, "late"}, {"d", insert, "d"}},
       {{"late", Kind::Database}},
       4,
       2},
  };
  for (const Round& round : rounds) {
    LightWriteLog log;
    ASSERT_TRUE(run(light_writes_behind_a_lease(single, url(), round.units, &log)));
    for (const LightUnit& unit : round.units) {
      SCOPED_TRACE(unit.label);
      ASSERT_TRUE(log.answers.contains(unit.label));
      const Result<void, Error>& answer = log.answers.at(unit.label);
      auto failure = round.failures.find(unit.label);
      if (failure == round.failures.end()) {
        EXPECT_TRUE(answer) << answer.error().to_string();
      } else {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind, failure->second);
      }
      if (engine() == Engine::Sqlite) {
        EXPECT_EQ(log.runs[unit.label], round.sqlite_runs);
        // Every answer of a group that committed waited for that commit.
        if (round.sqlite_runs == 1) {
          EXPECT_EQ(log.committed_at_answer[unit.label], round.items_after);
        }
      } else {
        EXPECT_EQ(log.runs[unit.label], 1);
      }
    }
    EXPECT_EQ(count(single, "item"), round.items_after);
    EXPECT_EQ(count(single, "late"), 0);
  }
  auto flagged = run(single.query_one("SELECT \"flag\" FROM \"item\" WHERE \"name\" = 'a'"));
  ASSERT_TRUE(flagged && *flagged);
  EXPECT_EQ((*flagged)->get<bool>("flag"), true);
  if (engine() == Engine::Sqlite) {
    auto synchronous = run(single.query_one("PRAGMA synchronous"));
    ASSERT_TRUE(synchronous && *synchronous);
    EXPECT_EQ(std::get<std::int64_t>((*synchronous)->values().front()), 2);
  }
}

// Statements kept prepared on a connection follow changes of the tables they read, made on
// the same connection or by another one.
TEST_P(SqlEngineTest, KeptStatementsFollowSchemaChanges) {
  KelvorDatabase db = with_tables();
  ASSERT_TRUE(run(db.insert_row("parent", {})));
  auto columns = [&] {
    auto row = run(db.query_one("SELECT * FROM \"parent\""));
    EXPECT_TRUE(row && *row) << (row ? "" : row.error().to_string());
    return row && *row ? (*row)->names() : std::vector<std::string>{};
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(columns(), std::vector<std::string>{"id"});
  ASSERT_TRUE(run(db.execute("ALTER TABLE \"parent\" ADD COLUMN \"extra\" bigint")));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(columns(), (std::vector<std::string>{"id", "extra"}));
  auto other = open_connection(url());
  ASSERT_TRUE(other) << other.error().to_string();
  ASSERT_TRUE((*other)->execute("ALTER TABLE \"parent\" ADD COLUMN \"more\" bigint", {}));
  other->reset();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(columns(), (std::vector<std::string>{"id", "extra", "more"}));
  }
}

// The same text run with parameters of other types is not taken for the same statement.
TEST_P(SqlEngineTest, KeptStatementsAreTheirParameterTypes) {
  KelvorDatabase db = open();
  for (int i = 0; i < 3; ++i) {
    std::vector<Value> number{Value(std::int64_t{41 + i})};
    auto row = run(db.query_one("SELECT $1 AS \"v\"", std::move(number)));
    ASSERT_TRUE(row && *row) << (row ? "" : row.error().to_string());
    EXPECT_EQ((*row)->get<std::int64_t>("v"), 41 + i);
  }
  std::vector<Value> text{Value(std::string("forty-two"))};
  auto row = run(db.query_one("SELECT $1 AS \"v\"", std::move(text)));
  ASSERT_TRUE(row && *row) << (row ? "" : row.error().to_string());
  EXPECT_EQ((*row)->get<std::string>("v"), "forty-two");
}

// Short texts run again are kept prepared; long ones (lists of thousands of values) are not,
// so that they hold no server memory after their one use.
TEST_P(SqlEngineTest, LongTextsAreNotKeptPrepared) {
  if (engine() != Engine::Postgres) GTEST_SKIP() << "only PostgreSQL lists kept statements";
  KelvorDatabase db = open();
  std::string long_text = "SELECT 1 AS \"v\" WHERE 1 IN (";
  std::vector<Value> values;
  for (std::int64_t i = 1; i <= 3000; ++i) {
    long_text += fmt::format("{}${}", i == 1 ? "" : ", ", i);
    values.emplace_back(i);
  }
  long_text += ")";
  ASSERT_GT(long_text.size(), 16u * 1024);
  auto kept = run(db.run([&](Link& link) -> Result<std::int64_t, Error> {
    for (int i = 0; i < 3; ++i) {
      auto row = link.query_one(long_text, values);
      if (!row) return unexpected(std::move(row).error());
      if (!*row) return unexpected(Error::other("the long text found no row"));
      auto short_row = link.query_one("SELECT 2 AS \"v\"");
      if (!short_row) return unexpected(std::move(short_row).error());
    }
    auto listed = link.query_one("SELECT COUNT(*) AS \"n\" FROM pg_prepared_statements");
    if (!listed) return unexpected(std::move(listed).error());
    return *(**listed).get<std::int64_t>("n");
  }));
  ASSERT_TRUE(kept) << kept.error().to_string();
  // The short text, and the count itself once it ran twice: not the long one.
  EXPECT_EQ(*kept, 1);
}

// One of a queue of read-only queries: its text and parameters, and the "v" texts of the
// rows it must return in order, or none when it must fail.
struct QueuedQuery {
  std::string_view sql;
  std::vector<Value> params;
  std::optional<std::vector<std::string>> rows;
  // Sent as a write (Pool::write) that may or may not run again, instead of a query.
  std::optional<Rerun> write = std::nullopt;
};

// The "v" texts of a query's rows, or its error.
using QueryOutcome = Result<std::vector<std::string>, Error>;

asio::awaitable<void> query_in_queue(std::shared_ptr<Pool> pool, const QueuedQuery* query,
                                     QueryOutcome* outcome, int* remaining) {
  // Each call made first, so that no temporary of it lives across the suspension.
  Result<CompactRows, Error> rows = CompactRows();
  if (query->write) {
    auto writing = pool->write(query->sql, query->params, *query->write);
    rows = co_await std::move(writing);
  } else {
    auto querying = pool->query(query->sql, query->params);
    rows = co_await std::move(querying);
  }
  if (!rows) {
    *outcome = unexpected(std::move(rows).error());
  } else {
    std::vector<std::string> texts;
    for (const Row& row : rows->to_rows()) {
      auto text = row.get<std::string>("v");
      texts.push_back(text ? *text : "<" + text.error().to_string() + ">");
    }
    *outcome = std::move(texts);
  }
  --*remaining;
}

// Queues every query behind the pool's one connection, held meanwhile, so that they reach it
// together; waits for every answer.
asio::awaitable<bool> queries_behind_a_lease(std::shared_ptr<Pool> pool,
                                             const std::vector<QueuedQuery>* queries,
                                             std::vector<QueryOutcome>* outcomes) {
  auto held = co_await pool->acquire();
  EXPECT_TRUE(held);
  auto executor = co_await asio::this_coro::executor;
  int remaining = static_cast<int>(queries->size());
  outcomes->assign(queries->size(), unexpected(Error::other("no answer")));
  for (std::size_t i = 0; i < queries->size(); ++i) {
    asio::co_spawn(executor, query_in_queue(pool, &(*queries)[i], &(*outcomes)[i], &remaining),
                   asio::detached);
  }
  co_await settle_for(20ms);
  EXPECT_EQ(remaining, static_cast<int>(queries->size()));  // all wait for the connection
  *held = PooledConnection();
  for (int i = 0; i < 2000 && remaining > 0; ++i) co_await settle_for(5ms);
  co_return remaining == 0;
}

void expect_outcomes(const std::vector<QueuedQuery>& queries,
                     const std::vector<QueryOutcome>& outcomes) {
  ASSERT_EQ(outcomes.size(), queries.size());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    if (queries[i].rows) {
      ASSERT_TRUE(outcomes[i]) << i << ": " << outcomes[i].error().to_string();
      EXPECT_EQ(*outcomes[i], *queries[i].rows) << i;
    } else {
      EXPECT_FALSE(outcomes[i]) << i << " should have failed";
    }
  }
}

// Read-only queries that reach a connection together each get their own rows, and a query
// that fails (when it is prepared, or when it runs) fails alone: those after it, with the
// same text or another, are answered as if it had not been there.
TEST_P(SqlEngineTest, QueriesQueuedTogetherEachGetTheirOwnAnswer) {
  KelvorDatabase db = with_tables();
  for (const char* name : {"y", "x"}) {
    std::vector<Value> params{Value(std::string(name))};
    ASSERT_TRUE(run(db.execute("INSERT INTO \"item\" (\"name\") VALUES ($1)", std::move(params))));
  }
  auto pool = open_single_pool(engine(), url());
  ASSERT_TRUE(pool);
  using Rows = std::vector<std::string>;
  auto text = [](const char* v) { return std::vector<Value>{Value(std::string(v))}; };
  const std::string_view echo = "SELECT $1 AS \"v\"";
  const std::string_view names =
      "SELECT \"item\".\"name\" AS \"v\" FROM \"item\" ORDER BY \"item\".\"name\"";
  const std::string_view named =
      "SELECT \"item\".\"name\" AS \"v\" FROM \"item\" WHERE \"item\".\"name\" = $1";
  const std::string_view missing = "SELECT \"nothing\".\"v\" AS \"v\" FROM \"nothing\"";
  std::vector<QueuedQuery> queries;
  queries.push_back({echo, text("a"), Rows{"a"}});
  queries.push_back({echo, text("b"), Rows{"b"}});
  queries.push_back({missing, {}, std::nullopt});
  queries.push_back({echo, text("c"), Rows{"c"}});
  queries.push_back({names, {}, Rows{"x", "y"}});
  queries.push_back({named, text("none"), Rows{}});
  queries.push_back({named, text("x"), Rows{"x"}});
  if (engine() == Engine::Postgres) {
    // Failures while running, one alone and two in a row, between queries that succeed.
    const std::string_view as_number = "SELECT CAST(CAST($1 AS integer) AS text) AS \"v\"";
    queries.push_back({as_number, text("seven"), std::nullopt});
    queries.push_back({echo, text("d"), Rows{"d"}});
    queries.push_back({as_number, text("7"), Rows{"7"}});
    queries.push_back({as_number, text("eight"), std::nullopt});
    queries.push_back({as_number, text("nine"), std::nullopt});
    queries.push_back({named, text("y"), Rows{"y"}});
  }
  queries.push_back({echo, text("e"), Rows{"e"}});
  std::vector<QueryOutcome> outcomes;
  // Twice: the first time the texts are new to the connection, the second time it kept them.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(run(queries_behind_a_lease(pool, &queries, &outcomes))) << round;
    expect_outcomes(queries, outcomes);
  }
  EXPECT_EQ(pool->size(), 1u);
}

// A query that ends its connection fails; the queries queued with it run on a new
// connection and get their answers.
TEST_P(SqlEngineTest, QueriesQueuedWithOneThatLosesTheConnectionStillRun) {
  if (engine() != Engine::Postgres) GTEST_SKIP() << "a SQLite connection cannot be lost";
  auto pool = open_single_pool(engine(), url());
  ASSERT_TRUE(pool);
  auto text = [](const char* v) { return std::vector<Value>{Value(std::string(v))}; };
  using Rows = std::vector<std::string>;
  const std::string_view echo = "SELECT $1 AS \"v\"";
  const std::string_view end =
      "SELECT CAST(pg_terminate_backend(pg_backend_pid()) AS text) AS \"v\"";
  std::vector<QueuedQuery> queries;
  queries.push_back({echo, text("a"), Rows{"a"}});
  queries.push_back({end, {}, std::nullopt});
  for (const char* v : {"b", "c", "d"}) queries.push_back({echo, text(v), Rows{v}});
  std::vector<QueryOutcome> outcomes;
  ASSERT_TRUE(run(queries_behind_a_lease(pool, &queries, &outcomes)));
  expect_outcomes(queries, outcomes);
  KelvorDatabase db(pool);
  EXPECT_TRUE(run(db.execute("SELECT 1")));
  EXPECT_EQ(pool->size(), 1u);
}

// ---- queries sent from an I/O thread ----

// Sends every query at once from the caller's thread and waits for every answer.
asio::awaitable<bool> queries_at_once(std::shared_ptr<Pool> pool,
                                      const std::vector<QueuedQuery>* queries,
                                      std::vector<QueryOutcome>* outcomes) {
  auto executor = co_await asio::this_coro::executor;
  int remaining = static_cast<int>(queries->size());
  outcomes->assign(queries->size(), unexpected(Error::other("no answer")));
  for (std::size_t i = 0; i < queries->size(); ++i) {
    asio::co_spawn(executor, query_in_queue(pool, &(*queries)[i], &(*outcomes)[i], &remaining),
                   asio::detached);
  }
  for (int i = 0; i < 2000 && remaining > 0; ++i) co_await settle_for(5ms);
  co_return remaining == 0;
}

std::shared_ptr<Pool> open_pool_of(Engine engine, const std::string& url, PoolOptions options) {
  auto pool = run(Pool::open(
      engine, [url] { return open_connection(url); }, options));
  EXPECT_TRUE(pool) << pool.error().to_string();
  return pool ? *pool : nullptr;
}

// Queries sent together from one I/O thread each get their own rows or error, a failing one
// (when prepared or when run) failing alone; on PostgreSQL they share one connection of the
// pool, which goes back to the pool once they are answered.
TEST_P(SqlEngineTest, QueriesOfAnIoThreadEachGetTheirOwnAnswer) {
  KelvorDatabase db = with_tables();
  for (const char* name : {"y", "x"}) {
    std::vector<Value> params{Value(std::string(name))};
    ASSERT_TRUE(run(db.execute("INSERT INTO \"item\" (\"name\") VALUES ($1)", std::move(params))));
  }
  auto pool = open_pool_of(engine(), url(), default_pool_options(engine()));
  ASSERT_TRUE(pool);
  Runtime runtime(2, 2);
  using Rows = std::vector<std::string>;
  auto text = [](const char* v) { return std::vector<Value>{Value(std::string(v))}; };
  const std::string_view echo = "SELECT $1 AS \"v\"";
  const std::string_view named =
      "SELECT \"item\".\"name\" AS \"v\" FROM \"item\" WHERE \"item\".\"name\" = $1";
  const std::string_view names =
      "SELECT \"item\".\"name\" AS \"v\" FROM \"item\" ORDER BY \"item\".\"name\"";
  const std::string_view missing = "SELECT \"nothing\".\"v\" AS \"v\" FROM \"nothing\"";
  std::vector<QueuedQuery> queries;
  queries.push_back({echo, text("a"), Rows{"a"}});
  queries.push_back({missing, {}, std::nullopt});
  queries.push_back({missing, {}, std::nullopt});
  queries.push_back({named, text("x"), Rows{"x"}});
  queries.push_back({names, {}, Rows{"x", "y"}});
  queries.push_back({named, text("none"), Rows{}});
  if (engine() == Engine::Postgres) {
    const std::string_view as_number = "SELECT CAST(CAST($1 AS integer) AS text) AS \"v\"";
    queries.push_back({as_number, text("seven"), std::nullopt});
    queries.push_back({as_number, text("7"), Rows{"7"}});
    queries.push_back({as_number, text("eight"), std::nullopt});
    queries.push_back({as_number, text("nine"), std::nullopt});
    queries.push_back({named, text("y"), Rows{"y"}});
  }
  queries.push_back({echo, text("e"), Rows{"e"}});
  std::vector<QueryOutcome> outcomes;
  // Twice: the first time the texts are new to the connection, the second time it kept them.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(run_on_io_thread(runtime, queries_at_once(pool, &queries, &outcomes))) << round;
    expect_outcomes(queries, outcomes);
    if (engine() == Engine::Postgres) {
      EXPECT_EQ(pool->size(), 1u) << round;
    }
    EXPECT_TRUE(testing::eventually([&] { return pool->idle_count() == pool->size(); }));
  }
  // The connection still runs units and leases after its pipelined use.
  KelvorDatabase again(pool);
  EXPECT_TRUE(run(again.execute("SELECT 1")));
}

// Queries in flight on a connection that one of them ends: that one fails, the others are
// answered (on a new connection), and the pool stays usable.
TEST_P(SqlEngineTest, QueriesOfAnIoThreadOutliveALostConnection) {
  if (engine() != Engine::Postgres) GTEST_SKIP() << "a SQLite connection cannot be lost";
  PoolOptions options = default_pool_options(engine());
  options.max_connections = 2;
  auto pool = open_pool_of(engine(), url(), options);
  ASSERT_TRUE(pool);
  Runtime runtime(2, 2);
  auto text = [](const char* v) { return std::vector<Value>{Value(std::string(v))}; };
  using Rows = std::vector<std::string>;
  const std::string_view echo = "SELECT $1 AS \"v\"";
  const std::string_view end =
      "SELECT CAST(pg_terminate_backend(pg_backend_pid()) AS text) AS \"v\"";
  std::vector<QueuedQuery> queries;
  queries.push_back({echo, text("a"), Rows{"a"}});
  queries.push_back({end, {}, std::nullopt});
  for (const char* v : {"b", "c", "d", "e", "f"}) queries.push_back({echo, text(v), Rows{v}});
  std::vector<QueryOutcome> outcomes;
  ASSERT_TRUE(run_on_io_thread(runtime, queries_at_once(pool, &queries, &outcomes)));
  expect_outcomes(queries, outcomes);
  queries.erase(queries.begin() + 1);
  ASSERT_TRUE(run_on_io_thread(runtime, queries_at_once(pool, &queries, &outcomes)));
  expect_outcomes(queries, outcomes);
  EXPECT_LE(pool->size(), 2u);
}

// Writes sent among queries from one I/O thread each get their own answer (their RETURNING
// rows, or their own failure), commit on their own, and are seen by the queries sent after
// them; on PostgreSQL they all share the thread's one connection.
TEST_P(SqlEngineTest, WritesOfAnIoThreadEachGetTheirOwnAnswerAmongQueries) {
  KelvorDatabase db = with_tables();
  ASSERT_TRUE(run(db.execute("INSERT INTO \"item\" (\"name\") VALUES ('x'), ('y')")));
  auto pool = open_pool_of(engine(), url(), default_pool_options(engine()));
  ASSERT_TRUE(pool);
  Runtime runtime(2, 2);
  using Rows = std::vector<std::string>;
  auto text = [](std::string v) { return std::vector<Value>{Value(std::move(v))}; };
  const std::string_view echo = "SELECT $1 AS \"v\"";
  const std::string_view insert =
      "INSERT INTO \"item\" (\"name\") VALUES ($1) RETURNING \"item\".\"name\" AS \"v\"";
  const std::string_view flag =
      "UPDATE \"item\" SET \"flag\" = TRUE WHERE \"item\".\"name\" = $1 RETURNING "
      "\"item\".\"name\" AS \"v\"";
  const std::string_view flagged =
      "SELECT \"item\".\"name\" AS \"v\" FROM \"item\" WHERE \"item\".\"flag\" = TRUE AND "
      "\"item\".\"name\" = $1";
  const std::string_view missing_table = "DELETE FROM \"nothing\" RETURNING 1 AS \"v\"";
  // Twice: the first time the texts are new to the connection, the second time it kept them.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string a = "a" + std::to_string(round);
    const std::string b = "b" + std::to_string(round);
    const std::string flagged_name = round == 0 ? "x" : "y";
    std::vector<QueuedQuery> queries;
    queries.push_back({echo, text("1"), Rows{"1"}});
    queries.push_back({insert, text(a), Rows{a}, Rerun::Never});
    queries.push_back({insert, text("x"), std::nullopt, Rerun::Never});  // a unique violation
    queries.push_back({flag, text(flagged_name), Rows{flagged_name}, Rerun::Safe});
    queries.push_back({missing_table, {}, std::nullopt, Rerun::Never});
    queries.push_back({flag, text("none"), Rows{}, Rerun::Safe});
    queries.push_back({insert, text(b), Rows{b}, Rerun::Never});
    queries.push_back({echo, text("2"), Rows{"2"}});
    std::vector<QueryOutcome> outcomes;
    ASSERT_TRUE(run_on_io_thread(runtime, queries_at_once(pool, &queries, &outcomes)));
    expect_outcomes(queries, outcomes);
    if (engine() == Engine::Postgres) {
      EXPECT_EQ(pool->size(), 1u);
    }
    // Each committed once, whatever failed beside it.
    EXPECT_EQ(count(db, "item"), 4 + 2 * round);
    auto seen = run(db.query_one(std::string(flagged), text(flagged_name)));
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->has_value());
  }
  EXPECT_TRUE(testing::eventually([&] { return pool->idle_count() == pool->size(); }));
}

// Writes in flight behind a statement that ends the connection: the server never ran them,
// but their answers are lost with the connection, so a write that must not run twice fails
// with the connection's error while one marked safe runs again (on another connection).
TEST_P(SqlEngineTest, AWriteOfAnIoThreadLostWithItsConnectionRunsAgainOnlyWhenSafe) {
  if (engine() != Engine::Postgres) GTEST_SKIP() << "a SQLite connection cannot be lost";
  KelvorDatabase db = with_tables();
  PoolOptions options = default_pool_options(engine());
  options.max_connections = 2;
  auto pool = open_pool_of(engine(), url(), options);
  ASSERT_TRUE(pool);
  Runtime runtime(2, 2);
  auto text = [](std::string v) { return std::vector<Value>{Value(std::move(v))}; };
  const std::string_view end =
      "SELECT CAST(pg_terminate_backend(pg_backend_pid()) AS text) AS \"v\"";
  const std::string_view insert =
      "INSERT INTO \"item\" (\"name\") VALUES ($1) RETURNING \"item\".\"name\" AS \"v\"";
  const std::string_view upsert =
      "INSERT INTO \"item\" (\"name\") VALUES ($1) ON CONFLICT (\"name\") DO UPDATE SET "
      "\"flag\" = TRUE RETURNING \"item\".\"name\" AS \"v\"";
  std::vector<QueuedQuery> queries;
  queries.push_back({end, {}, std::nullopt});
  queries.push_back({insert, text("never"), std::nullopt, Rerun::Never});
  queries.push_back({upsert, text("safe"), std::vector<std::string>{"safe"}, Rerun::Safe});
  std::vector<QueryOutcome> outcomes;
  ASSERT_TRUE(run_on_io_thread(runtime, queries_at_once(pool, &queries, &outcomes)));
  expect_outcomes(queries, outcomes);
  ASSERT_FALSE(outcomes[1]);
  EXPECT_EQ(outcomes[1].error().kind, Error::Kind::Connection);
  auto never = run(db.query_one("SELECT 1 AS \"n\" FROM \"item\" WHERE \"name\" = 'never'"));
  ASSERT_TRUE(never);
  EXPECT_FALSE(never->has_value());
  EXPECT_EQ(count(db, "item"), 1);
  // The pool goes on with its writes.
  queries.erase(queries.begin());
  queries[0] = QueuedQuery{insert, text("later"), std::vector<std::string>{"later"}, Rerun::Never};
  ASSERT_TRUE(run_on_io_thread(runtime, queries_at_once(pool, &queries, &outcomes)));
  expect_outcomes(queries, outcomes);
  EXPECT_LE(pool->size(), 2u);
}

// What a connection of LosingConnection saw: statements sent through its pipelined side and
// statements run on it as units.
struct LosingCounts {
  std::atomic<int> sent{0};
  std::atomic<int> units{0};
};

// A connection whose pipelined side runs every statement sent and then loses the connection
// before any answer is read: the case of a write that committed while its answer was lost.
// Its units succeed, without rows.
class LosingConnection final : public Connection, public PipelinedQueries {
 public:
  explicit LosingConnection(std::shared_ptr<LosingCounts> counts) : counts_(std::move(counts)) {}
  ~LosingConnection() override { close_pipe(); }

  Engine engine() const override { return Engine::Postgres; }
  Result<ExecResult, Error> execute(std::string_view, std::span<const Value>) override {
    ++counts_->units;
    return ExecResult{};
  }
  Result<std::vector<Row>, Error> query(std::string_view, std::span<const Value>) override {
    ++counts_->units;
    return std::vector<Row>();
  }
  PipelinedQueries* pipelined() override { return this; }

  Result<int, Error> begin() override {
    if (::pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0) return unexpected(Error::other("no pipe"));
    return pipe_[0];
  }
  void end() override {
    close_pipe();
    if (in_flight_ > 0) mark_broken();
    in_flight_ = 0;
  }
  Result<std::uint64_t, Error> send(BatchQuery) override {
    ++counts_->sent;
    ++in_flight_;
    return next_ticket_++;
  }
  Result<bool, Error> flush() override {
    // Everything sent has run; what comes back is the end of the connection.
    if (::write(pipe_[1], "x", 1) != 1) return unexpected(Error::connection("no pipe"));
    return false;
  }
  Result<void, Error> receive(std::vector<PipelinedAnswer>&) override {
    mark_broken();
    in_flight_ = 0;
    return unexpected(Error::connection("server closed the connection unexpectedly"));
  }
  std::size_t in_flight() const override { return in_flight_; }

 private:
  void close_pipe() {
    for (int& fd : pipe_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
  std::shared_ptr<LosingCounts> counts_;
  int pipe_[2] = {-1, -1};
  std::size_t in_flight_ = 0;
  std::uint64_t next_ticket_ = 1;
};

// Two writes sent together from an I/O thread whose answers are lost after they ran: the one
// that must not run twice fails with the connection's error and never runs again; the one
// that is safe to run again runs once more, as a unit.
TEST(database_PoolWrite, AWriteWhoseAnswerIsLostRunsAgainOnlyWhenSafe) {
  auto counts = std::make_shared<LosingCounts>();
  PoolOptions options;
  options.max_connections = 2;
  auto pool = run(Pool::open(
      Engine::Postgres,
      [counts]() -> Result<std::unique_ptr<Connection>, Error> {
        return std::unique_ptr<Connection>(std::make_unique<LosingConnection>(counts));
      },
      options));
  ASSERT_TRUE(pool) << pool.error().to_string();
  Runtime runtime(2, 2);
  std::vector<QueuedQuery> queries;
  queries.push_back({"INSERT INTO \"t\" DEFAULT VALUES", {}, std::nullopt, Rerun::Never});
  queries.push_back(
      {"UPDATE \"t\" SET \"at\" = now()", {}, std::vector<std::string>{}, Rerun::Safe});
  std::vector<QueryOutcome> outcomes;
  ASSERT_TRUE(run_on_io_thread(runtime, queries_at_once(*pool, &queries, &outcomes)));
  expect_outcomes(queries, outcomes);
  ASSERT_FALSE(outcomes[0]);
  EXPECT_EQ(outcomes[0].error().kind, Error::Kind::Connection);
  EXPECT_EQ(counts->sent.load(), 2);
  EXPECT_EQ(counts->units.load(), 1);
}

constexpr std::string_view kEcho = "SELECT $1 AS \"v\"";

// What the query streams of lease_among_queries share (all on one I/O thread).
struct Streams {
  bool stop = false;
  int asked = 0;
  int answered = 0;  // right
  int remaining = 0;
};

// Sends queries one after another until told to stop, counting those answered right.
asio::awaitable<void> query_stream(std::shared_ptr<Pool> pool, Streams* streams) {
  for (int i = 0; !streams->stop; ++i) {
    std::string value = std::to_string(i);
    std::vector<Value> params{Value(value)};
    ++streams->asked;
    auto rows = co_await pool->query(kEcho, std::move(params));
    if (rows && rows->size() == 1 && rows->to_rows()[0].get<std::string>("v") == value) {
      ++streams->answered;
    }
  }
  --streams->remaining;
}

asio::awaitable<Result<PooledConnection, Error>> acquire_from(std::shared_ptr<Pool> pool) {
  co_return co_await pool->acquire();
}

asio::awaitable<Result<bool, Error>> lease_among_queries(std::shared_ptr<Pool> pool) {
  auto executor = co_await asio::this_coro::executor;
  constexpr int kStreams = 8;
  Streams streams;
  streams.remaining = kStreams;
  for (int i = 0; i < kStreams; ++i) {
    asio::co_spawn(executor, query_stream(pool, &streams), asio::detached);
  }
  co_await settle_for(5ms);
  // From another I/O thread, while the queries keep coming. Made first, so that no
  // temporary of the call lives across the suspension.
  auto other = task_executor(Runtime::current()->context(1).get_executor());
  auto acquiring = asio::co_spawn(other, acquire_from(pool), asio::use_awaitable);
  auto lease = co_await std::move(acquiring);
  co_await asio::post(executor, asio::use_awaitable);
  if (!lease) {
    streams.stop = true;
    for (int i = 0; i < 2000 && streams.remaining > 0; ++i) co_await settle_for(5ms);
    co_return unexpected(std::move(lease).error());
  }
  // Held: the queries wait for it (those answered before it are counted by now).
  co_await asio::post(executor, asio::use_awaitable);
  int before = streams.answered;
  co_await settle_for(20ms);
  bool waited = streams.answered == before;
  *lease = PooledConnection();
  // Released: the queries go on.
  for (int i = 0; i < 2000 && streams.answered == before; ++i) co_await settle_for(5ms);
  bool resumed = streams.answered > before;
  streams.stop = true;
  for (int i = 0; i < 2000 && streams.remaining > 0; ++i) co_await settle_for(5ms);
  co_return waited&& resumed&& streams.remaining == 0 && streams.answered == streams.asked;
}

// A lease asked for while an I/O thread keeps its queries coming on the pool's one
// connection gets that connection within the acquire time-out; the queries that come
// meanwhile wait for it and are all answered.
TEST_P(SqlEngineTest, ALeaseGetsTheConnectionOfAnIoThreadsQueries) {
  auto pool = open_single_pool(engine(), url(), 2000ms);
  ASSERT_TRUE(pool);
  Runtime runtime(2, 2);
  auto outcome = run_on_io_thread(runtime, lease_among_queries(pool));
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_TRUE(*outcome);
  EXPECT_EQ(pool->size(), 1u);
}

asio::awaitable<bool> cancel_a_waiting_query(std::shared_ptr<Pool> pool) {
  auto executor = co_await asio::this_coro::executor;
  auto held = co_await pool->acquire();
  if (!held) co_return false;
  asio::cancellation_signal signal;
  std::optional<bool> ended_with_error;
  bool answered = false;
  asio::co_spawn(
      executor,
      [pool, &answered]() -> asio::awaitable<void> {
        std::vector<Value> params{Value(std::string("1"))};
        static_cast<void>(co_await pool->query(kEcho, std::move(params)));
        answered = true;
      },
      asio::bind_cancellation_slot(
          signal.slot(), [&](std::exception_ptr error) { ended_with_error = error != nullptr; }));
  co_await settle_for(10ms);
  bool waiting = !ended_with_error;
  signal.emit(asio::cancellation_type::terminal);
  for (int i = 0; i < 200 && !ended_with_error; ++i) co_await settle_for(5ms);
  *held = PooledConnection();
  // The cancelled query left the queue: the connection goes to the next query at once.
  std::vector<Value> params{Value(std::string("2"))};
  auto rows = co_await pool->query(kEcho, std::move(params));
  co_return waiting&& ended_with_error.value_or(false) && !answered && rows && rows->size() == 1;
}

// A query waiting in the queue of an I/O thread's pool is cancelled: its task ends without an
// answer, and the pool serves the next query.
TEST_P(SqlEngineTest, AQueryOfAnIoThreadCancelledWhileWaiting) {
  auto pool = open_single_pool(engine(), url());
  ASSERT_TRUE(pool);
  Runtime runtime(2, 2);
  EXPECT_TRUE(run_on_io_thread(runtime, cancel_a_waiting_query(pool)));
  EXPECT_TRUE(testing::eventually([&] { return pool->idle_count() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(database, SqlEngineTest,
                         ::testing::Values(Engine::Sqlite, Engine::Postgres), testing::engine_name);

}  // namespace
}  // namespace kelvor::server::database::sql
