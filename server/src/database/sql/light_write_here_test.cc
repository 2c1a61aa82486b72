// LightWrite units on a SQLite pool started from an I/O thread of the runtime: run on that
// thread while the writing connection is idle, and sent to the connection's own thread, without
// the I/O thread waiting, when the connection is leased, the database is locked by another
// connection or the commit fails.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/mod.h"
#include "database/sql/connection.h"
#include "database/sql/pool.h"
#include "database/test_support.h"
#include "kelvor/core/runtime.h"

namespace kelvor::server::database::sql {
namespace {

using namespace std::chrono_literals;
using testing::EngineTest;
using testing::run;
using testing::run_on_io_thread;
using testing::settle_for;

// What the runs of one unit saw: the threads they ran on.
struct Runs {
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  void add() {
    std::lock_guard lock(mutex);
    threads.push_back(std::this_thread::get_id());
  }
  std::vector<std::thread::id> seen() {
    std::lock_guard lock(mutex);
    return threads;
  }
};

// A LightWrite unit of one statement, noting each run.
struct Statement {
  std::string sql;
  std::vector<Value> params;
  std::shared_ptr<Runs> runs;
  Result<void, Error> operator()(Link& link) const {
    runs->add();
    KELVOR_ASSIGN_OR_RETURN(ExecResult result, link.execute(sql, params));
    if (result.rows_affected == 0) return unexpected(Error::record_not_updated());
    return {};
  }
};

// The unit's outcome and the thread the caller resumed on.
struct Answer {
  Result<void, Error> result = unexpected(Error::other("no answer"));
  std::thread::id io_thread;
};

asio::awaitable<Answer> light_write(std::shared_ptr<Pool> pool, Statement unit) {
  Answer answer;
  answer.io_thread = std::this_thread::get_id();
  answer.result = co_await pool->run(std::move(unit), UnitAccess::LightWrite);
  co_return answer;
}

class LightWriteHereTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    KelvorDatabase db = open();
    // Its reference is checked at commit, so a bad row fails the commit, not the insert.
    ASSERT_TRUE(
        run(db.execute("CREATE TABLE \"item\" (\"id\" integer NOT NULL PRIMARY KEY, \"name\" "
                       "text NOT NULL UNIQUE, \"n\" bigint NOT NULL DEFAULT 0)")));
    ASSERT_TRUE(run(
        db.execute("CREATE TABLE \"late\" (\"id\" integer NOT NULL PRIMARY KEY, \"item_id\" bigint "
                   "REFERENCES \"item\" (\"id\") DEFERRABLE INITIALLY DEFERRED)")));
    ASSERT_TRUE(run(db.execute("INSERT INTO \"item\" (\"id\", \"name\") VALUES (1, 'a')")));
    PoolOptions options = default_pool_options(engine());
    options.acquire_timeout = 20s;
    std::string address = url();
    auto opened = run(Pool::open(
        engine(), [address] { return open_connection(address); }, options));
    ASSERT_TRUE(opened) << opened.error().to_string();
    pool_ = *opened;
  }

  // A connection of its own to the test's database.
  std::unique_ptr<Connection> other() {
    auto connection = open_sqlite(url());
    EXPECT_TRUE(connection) << connection.error().to_string();
    return connection ? std::move(*connection) : nullptr;
  }

  std::int64_t number(const std::string& sql) {
    auto connection = other();
    auto rows = connection->query(sql, {});
    EXPECT_TRUE(rows && rows->size() == 1);
    return rows && rows->size() == 1 ? std::get<std::int64_t>(rows->front().values().front()) : -1;
  }

  std::shared_ptr<Pool> pool_;
};

const std::string kBump = "UPDATE \"item\" SET \"n\" = \"n\" + 1 WHERE \"name\" = $1";
const std::string kInsert = "INSERT INTO \"item\" (\"name\") VALUES ($1)";
const std::string kInsertLate = "INSERT INTO \"late\" (\"item_id\") VALUES (999)";

// With the connection idle, a unit runs on the I/O thread itself and answers its own outcome,
// committed before it answers; a unit whose commit fails is not answered from there but runs
// again on the connection's thread. Afterwards the connection is back in the pool with its
// settings.
TEST_P(LightWriteHereTest, OnTheIoThreadEachUnitGetsItsOwnOutcome) {
  Runtime runtime(2, 2);
  using Kind = Error::Kind;
  struct Case {
    const char* label;
    std::string sql;
    std::string param;
    std::optional<Kind> failure;
    bool here;                 // answered from its run on the I/O thread
    std::int64_t bumps_after;  // n of item 'a' once answered
    std::int64_t items_after;
  };
  const Case cases[] = {
      {"update", kBump, "a", std::nullopt, true, 1, 1},
      {"no row", kBump, "nothing", Kind::RecordNotUpdated, true, 1, 1},
      {"refused", kInsert, "a", Kind::Database, true, 1, 1},
      {"insert", kInsert, "b", std::nullopt, true, 1, 2},
      {"commit fails", kInsertLate, "", Kind::Database, false, 1, 2},
      {"update again", kBump, "a", std::nullopt, true, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Statement unit{c.sql, {}, std::make_shared<Runs>()};
    if (!c.param.empty()) unit.params.emplace_back(c.param);
    Answer answer = run_on_io_thread(runtime, light_write(pool_, unit));
    if (c.failure) {
      ASSERT_FALSE(answer.result);
      EXPECT_EQ(answer.result.error().kind, *c.failure);
    } else {
      EXPECT_TRUE(answer.result) << answer.result.error().to_string();
    }
    std::vector<std::thread::id> runs = unit.runs->seen();
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.front(), answer.io_thread);
    if (c.here) {
      EXPECT_EQ(runs.size(), 1u);
    } else {
      // Tried there, then on the connection's thread (which runs it once more on its own
      // after the shared commit failed).
      EXPECT_GE(runs.size(), 2u);
      EXPECT_NE(runs.back(), answer.io_thread);
    }
    // Seen by another connection at once: committed before the answer.
    EXPECT_EQ(number("SELECT \"n\" FROM \"item\" WHERE \"name\" = 'a'"), c.bumps_after);
    EXPECT_EQ(number("SELECT COUNT(*) FROM \"item\""), c.items_after);
    EXPECT_EQ(number("SELECT COUNT(*) FROM \"late\""), 0);
    EXPECT_TRUE(testing::eventually([&] { return pool_->idle_count() == 1; }));
  }
  EXPECT_EQ(pool_->size(), 1u);
  // Back to syncing every commit, and still taking other units.
  KelvorDatabase db(pool_);
  auto synchronous = run(db.query_one("PRAGMA synchronous"));
  ASSERT_TRUE(synchronous && *synchronous);
  EXPECT_EQ(std::get<std::int64_t>((*synchronous)->values().front()), 2);
}

// What waits_without_the_io_thread saw.
struct Waited {
  bool waiting = false;  // the unit was still waiting when the caller's timer fired
  bool done = false;     // it was answered after the release
  // From starting the unit to the caller's resumption after its 100 ms timer: far below the
  // busy time-out (5 s) unless the I/O thread waited for the lock itself.
  std::chrono::steady_clock::duration turned_after{};
};

// Starts a unit from the I/O thread while something keeps it from running, and checks that
// the thread goes on turning meanwhile (the caller resumes after a timer of its own) and that
// the unit is still waiting; `release` then lets it run.
asio::awaitable<Waited> waits_without_the_io_thread(std::shared_ptr<Pool> pool, Statement unit,
                                                    std::function<void()> release, Answer* answer) {
  auto executor = co_await asio::this_coro::executor;
  const auto started = std::chrono::steady_clock::now();
  std::atomic<bool> done{false};
  asio::co_spawn(
      executor,
      [pool, unit, answer, &done]() -> asio::awaitable<void> {
        *answer = co_await light_write(pool, unit);
        done = true;
      },
      asio::detached);
  co_await settle_for(100ms);
  Waited waited;
  waited.turned_after = std::chrono::steady_clock::now() - started;
  waited.waiting = !done;
  release();
  for (int i = 0; i < 2000 && !done; ++i) co_await settle_for(5ms);
  waited.done = done;
  co_return waited;
}

void expect_waited_off_the_io_thread(const Waited& waited) {
  EXPECT_TRUE(waited.waiting);
  EXPECT_TRUE(waited.done);
  EXPECT_LT(waited.turned_after, 2500ms);
}

// The connection leased (an upload's transaction open on it): the unit waits in the queue,
// not on the I/O thread, and runs on the connection's thread once the lease ends.
TEST_P(LightWriteHereTest, BehindALeaseTheUnitWaitsInTheQueue) {
  Runtime runtime(2, 2);
  auto lease = run(pool_->acquire());
  ASSERT_TRUE(lease);
  ASSERT_TRUE((*lease)->execute("BEGIN IMMEDIATE", {}));
  ASSERT_TRUE((*lease)->execute(kInsert, std::vector<Value>{Value(std::string("upload"))}));
  Statement unit{kBump, {Value(std::string("a"))}, std::make_shared<Runs>()};
  Answer answer;
  auto release = [&] {
    EXPECT_TRUE((*lease)->execute("COMMIT", {}));
    *lease = PooledConnection();
  };
  expect_waited_off_the_io_thread(
      run_on_io_thread(runtime, waits_without_the_io_thread(pool_, unit, release, &answer)));
  EXPECT_TRUE(answer.result) << answer.result.error().to_string();
  std::vector<std::thread::id> runs = unit.runs->seen();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(runs.front(), answer.io_thread);
  EXPECT_EQ(number("SELECT \"n\" FROM \"item\" WHERE \"name\" = 'a'"), 1);
  EXPECT_EQ(number("SELECT COUNT(*) FROM \"item\""), 2);
}

// The database locked by another connection's long transaction while the pool's connection is
// idle: the I/O thread does not wait for the lock; the unit goes to the connection's thread,
// which waits for it within the busy time-out and then runs the unit.
TEST_P(LightWriteHereTest, ADatabaseLockedElsewhereIsWaitedForOffTheIoThread) {
  Runtime runtime(2, 2);
  std::unique_ptr<Connection> holder = other();
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->execute("BEGIN IMMEDIATE", {}));
  ASSERT_TRUE(holder->execute(kBump, std::vector<Value>{Value(std::string("a"))}));
  Statement unit{kBump, {Value(std::string("a"))}, std::make_shared<Runs>()};
  Answer answer;
  auto release = [&] { EXPECT_TRUE(holder->execute("COMMIT", {})); };
  expect_waited_off_the_io_thread(
      run_on_io_thread(runtime, waits_without_the_io_thread(pool_, unit, release, &answer)));
  EXPECT_TRUE(answer.result) << answer.result.error().to_string();
  for (const std::thread::id& id : unit.runs->seen()) EXPECT_NE(id, answer.io_thread);
  EXPECT_FALSE(unit.runs->seen().empty());
  EXPECT_EQ(number("SELECT \"n\" FROM \"item\" WHERE \"name\" = 'a'"), 2);
  EXPECT_TRUE(testing::eventually([&] { return pool_->idle_count() == 1; }));
}

asio::awaitable<int> bump_many(std::shared_ptr<Pool> pool, int count) {
  int ok = 0;
  for (int i = 0; i < count; ++i) {
    Statement unit{kBump, {Value(std::string("a"))}, std::make_shared<Runs>()};
    Answer answer = co_await light_write(pool, std::move(unit));
    if (answer.result) ++ok;
  }
  co_return ok;
}

// A unit that holds its I/O thread until let go, then runs its statement.
struct HeldStatement {
  Statement statement;
  std::shared_ptr<std::promise<void>> started;
  std::shared_future<void> go;
  Result<void, Error> operator()(Link& link) const {
    if (started) {
      started->set_value();
      go.wait();
    }
    return statement(link);
  }
};

asio::awaitable<Answer> held_light_write(std::shared_ptr<Pool> pool, HeldStatement unit) {
  Answer answer;
  answer.io_thread = std::this_thread::get_id();
  answer.result = co_await pool->run(std::move(unit), UnitAccess::LightWrite);
  co_return answer;
}

// A unit that queues while another I/O thread runs one with the connection joins that one's
// transaction and is answered from there once it is committed; when that commit fails, it
// goes back to the queue and gets its own outcome from the connection's thread.
TEST_P(LightWriteHereTest, AUnitQueuedMeanwhileSharesTheCommitOnTheIoThread) {
  Runtime runtime(2, 2);
  struct Case {
    const char* label;
    std::string first;  // the statement of the unit that holds the connection
    bool first_ok;
    bool second_here;  // the queued unit answered from its run on the first one's thread
  };
  const Case cases[] = {
      {"shared commit", kBump, true, true},
      {"failed commit", kInsertLate, false, false},
  };
  std::int64_t bumps = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto started = std::make_shared<std::promise<void>>();
    std::promise<void> go;
    HeldStatement first{{c.first, {}, std::make_shared<Runs>()}, started, go.get_future().share()};
    if (c.first == kBump) first.statement.params.emplace_back(std::string("a"));
    std::promise<Answer> first_answer;
    auto first_done = first_answer.get_future();
    asio::co_spawn(task_executor(runtime.context(0).get_executor()), held_light_write(pool_, first),
                   [&first_answer](std::exception_ptr, Answer a) { first_answer.set_value(a); });
    started->get_future().wait();
    // The connection is taken: this one queues.
    Statement second{kBump, {Value(std::string("a"))}, std::make_shared<Runs>()};
    std::promise<Answer> second_answer;
    auto second_done = second_answer.get_future();
    asio::co_spawn(task_executor(runtime.context(1).get_executor()), light_write(pool_, second),
                   [&second_answer](std::exception_ptr, Answer a) { second_answer.set_value(a); });
    EXPECT_TRUE(testing::eventually([&] { return pool_->has_queued_for_test(); }));
    go.set_value();
    Answer a = first_done.get();
    Answer b = second_done.get();
    EXPECT_EQ(static_cast<bool>(a.result), c.first_ok);
    EXPECT_TRUE(b.result) << b.result.error().to_string();
    std::vector<std::thread::id> runs = second.runs->seen();
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.front(), a.io_thread);
    if (c.second_here) {
      EXPECT_EQ(runs.size(), 1u);
    } else {
      EXPECT_NE(runs.back(), a.io_thread);
      EXPECT_NE(runs.back(), b.io_thread);
    }
    bumps += (c.first == kBump ? 1 : 0) + 1;
    EXPECT_EQ(number("SELECT \"n\" FROM \"item\" WHERE \"name\" = 'a'"), bumps);
    EXPECT_EQ(number("SELECT COUNT(*) FROM \"late\""), 0);
    EXPECT_TRUE(testing::eventually([&] { return pool_->idle_count() == 1; }));
  }
}

// Units from two I/O threads at once, while another connection now and then holds the write
// lock: every unit is answered success and counted exactly once, whether it committed on an
// I/O thread or went to the connection's thread.
TEST_P(LightWriteHereTest, ConcurrentUnitsAreEachCommittedOnce) {
  Runtime runtime(2, 2);
  constexpr int kEach = 400;
  std::atomic<bool> stop{false};
  std::thread locker([&] {
    std::unique_ptr<Connection> holder = other();
    while (holder && !stop) {
      if (holder->execute("BEGIN IMMEDIATE", {})) {
        std::this_thread::sleep_for(1ms);
        static_cast<void>(holder->execute("COMMIT", {}));
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  std::promise<int> second;
  auto second_done = second.get_future();
  asio::co_spawn(task_executor(runtime.context(1).get_executor()), bump_many(pool_, kEach),
                 [&second](std::exception_ptr, int ok) { second.set_value(ok); });
  int first = run_on_io_thread(runtime, bump_many(pool_, kEach));
  int other_ok = second_done.get();
  stop = true;
  locker.join();
  EXPECT_EQ(first, kEach);
  EXPECT_EQ(other_ok, kEach);
  EXPECT_EQ(number("SELECT \"n\" FROM \"item\" WHERE \"name\" = 'a'"), 2 * kEach);
}

// Commits made on the I/O thread alone still keep the write-ahead log bounded: the checkpoint
// they leave runs on the connection's thread.
TEST_P(LightWriteHereTest, TheLogIsCheckpointedAfterCommitsOnTheIoThread) {
  Runtime runtime(2, 2);
  // Well past the log size at which a checkpoint is due (1000 pages of one commit each).
  constexpr int kCommits = 3500;
  EXPECT_EQ(run_on_io_thread(runtime, bump_many(pool_, kCommits)), kCommits);
  EXPECT_EQ(number("SELECT \"n\" FROM \"item\" WHERE \"name\" = 'a'"), kCommits);
  std::string file = url().substr(std::string("sqlite://").size());
  auto page_size = number("PRAGMA page_size");
  auto log_size = std::filesystem::file_size(file + "-wal");
  // Without checkpoints every commit would add a page to the log.
  EXPECT_LT(log_size, static_cast<std::uintmax_t>(page_size) * 2000) << log_size;
}

// Where the checkpoints of CheckpointingConnection ran.
struct CheckpointLog {
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  int on_own_thread = 0;  // of those, run on the connection's own thread
  std::size_t count() {
    std::lock_guard lock(mutex);
    return threads.size();
  }
};

// Answers every statement and, in the mode for a thread that must not wait, leaves a
// checkpoint due after each commit, as a SQLite connection does once its log is long enough.
class CheckpointingConnection final : public Connection {
 public:
  explicit CheckpointingConnection(std::shared_ptr<CheckpointLog> log) : log_(std::move(log)) {}
  Engine engine() const override { return Engine::Sqlite; }
  Result<ExecResult, Error> execute(std::string_view sql, std::span<const Value>) override {
    if (sql == "COMMIT" && without_waiting_) checkpoint_due_ = true;
    return ExecResult{1, 1};
  }
  Result<std::vector<Row>, Error> query(std::string_view, std::span<const Value>) override {
    return std::vector<Row>{};
  }
  bool begin_without_waiting() override {
    without_waiting_ = true;
    return true;
  }
  void end_without_waiting() override { without_waiting_ = false; }
  bool checkpoint_due() const override { return checkpoint_due_; }
  void run_due_checkpoint() override {
    if (!checkpoint_due_) return;
    checkpoint_due_ = false;
    std::lock_guard lock(log_->mutex);
    log_->threads.push_back(std::this_thread::get_id());
    if (thread() && thread()->is_current()) ++log_->on_own_thread;
  }

 private:
  std::shared_ptr<CheckpointLog> log_;
  bool without_waiting_ = false;
  bool checkpoint_due_ = false;
};

// A checkpoint left due by a commit made on the I/O thread runs on the connection's own
// thread, never on the I/O thread, and the connection goes back to the pool after it.
TEST(database_LightWriteHere, ACheckpointLeftDueRunsOnTheConnectionsThread) {
  auto log = std::make_shared<CheckpointLog>();
  PoolOptions options;
  options.max_connections = 1;
  options.acquire_timeout = 2s;
  auto connector = [log]() -> Result<std::unique_ptr<Connection>, Error> {
    return std::unique_ptr<Connection>(std::make_unique<CheckpointingConnection>(log));
  };
  auto opened = run(Pool::open(Engine::Sqlite, connector, options));
  ASSERT_TRUE(opened) << opened.error().to_string();
  std::shared_ptr<Pool> pool = *opened;
  ASSERT_TRUE(run(KelvorDatabase(pool).execute("SELECT 1")));
  ASSERT_TRUE(testing::eventually([&] { return pool->idle_count() == 1; }));
  Runtime runtime(2, 2);
  for (std::size_t i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    Statement unit{"UPDATE \"item\" SET \"n\" = 1", {}, std::make_shared<Runs>()};
    Answer answer = run_on_io_thread(runtime, light_write(pool, unit));
    ASSERT_TRUE(answer.result) << answer.result.error().to_string();
    // Run and committed on the I/O thread itself.
    ASSERT_EQ(unit.runs->seen(), std::vector<std::thread::id>{answer.io_thread});
    ASSERT_TRUE(testing::eventually([&] { return log->count() == i && pool->idle_count() == 1; }))
        << log->count();
    std::lock_guard lock(log->mutex);
    EXPECT_NE(log->threads.back(), answer.io_thread);
    EXPECT_EQ(log->on_own_thread, static_cast<int>(i));
  }
}

INSTANTIATE_TEST_SUITE_P(database, LightWriteHereTest, ::testing::Values(Engine::Sqlite),
                         testing::engine_name);

}  // namespace
}  // namespace kelvor::server::database::sql
