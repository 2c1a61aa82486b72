#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "database/sql/connection.h"
#include "database/sql/executor.h"
#include "database/sql/pool.h"
#include "database/sql/value.h"
#include "database/test_support.h"

namespace kelvor::server::database::sql {
namespace {

using namespace std::chrono_literals;
using testing::EngineTest;
using testing::run;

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

INSTANTIATE_TEST_SUITE_P(database, SqlEngineTest,
                         ::testing::Values(Engine::Sqlite, Engine::Postgres), testing::engine_name);

}  // namespace
}  // namespace kelvor::server::database::sql
