// Cancelling pool users at every point where they wait: whatever place in the pool they held or
// were being handed (an idle connection, the right to open one, a connection passed on by a
// releasing user) must come back, so the pool keeps handing out connections.
#include "database/sql/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "database/mod.h"
#include "database/sql/connection.h"
#include "database/sql/executor.h"
#include "database/test_support.h"

namespace kelvor::server::database::sql {
namespace {

using namespace std::chrono_literals;
using testing::run;

// Counts the pool's blocking calls (connects, and the start of every statement batch) and, at
// the chosen one, cancels the operation under test. The cancellation is posted to the test's
// event loop before the call returns, so it is signalled while the operation waits for that
// call and met when the operation resumes.
class CancelPlan {
 public:
  explicit CancelPlan(asio::io_context& context, asio::cancellation_signal& signal)
      : context_(context), signal_(signal) {}

  void arm(int at) {
    std::lock_guard lock(mutex_);
    at_ = at;
    calls_ = 0;
  }
  void disarm() {
    std::lock_guard lock(mutex_);
    at_ = -1;
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  void on_blocking_call() {
    std::lock_guard lock(mutex_);
    if (calls_++ != at_) return;
    asio::cancellation_signal* signal = &signal_;
    asio::post(context_, [signal] { signal->emit(asio::cancellation_type::terminal); });
  }

 private:
  asio::io_context& context_;
  asio::cancellation_signal& signal_;
  mutable std::mutex mutex_;
  int at_ = -1;
  int calls_ = 0;
};

// Accepts every statement. It always has a statement pending, so every blocking call made on
// it (the pool's restore step and each statement) starts by running that marker, which tells
// the plan.
class FakeConnection final : public Connection {
 public:
  explicit FakeConnection(std::shared_ptr<CancelPlan> plan) : plan_(std::move(plan)) {
    add_pending(std::string(kMarker));
  }
  Engine engine() const override { return Engine::Sqlite; }
  Result<ExecResult, Error> execute(std::string_view sql, std::span<const Value>) override {
    if (sql == kMarker) {
      plan_->on_blocking_call();
      add_pending(std::string(kMarker));
    }
    return ExecResult{1, 1};
  }
  Result<std::vector<Row>, Error> query(std::string_view, std::span<const Value>) override {
    return std::vector<Row>{};
  }

 private:
  static constexpr std::string_view kMarker = "SELECT 'marker'";
  std::shared_ptr<CancelPlan> plan_;
};

using Operation = std::function<asio::awaitable<void>(KelvorDatabase)>;

asio::awaitable<void> execute_statement(KelvorDatabase db) {
  static_cast<void>(co_await db.execute("UPDATE t SET x = 1"));
}

asio::awaitable<void> insert_row(KelvorDatabase db) {
  ColumnValues values;
  values.emplace_back("x", Value(std::int64_t{1}));
  static_cast<void>(co_await db.insert_row("t", std::move(values)));
}

asio::awaitable<void> query_rows(KelvorDatabase db) {
  static_cast<void>(co_await db.query_all("SELECT 1"));
}

asio::awaitable<void> committed_transaction(KelvorDatabase db) {
  auto txn = co_await db.begin();
  if (!txn) co_return;
  static_cast<void>(co_await txn->execute("UPDATE t SET x = 1"));
  static_cast<void>(co_await txn->commit());
}

asio::awaitable<void> abandoned_transaction(KelvorDatabase db) {
  auto txn = co_await db.begin();
  if (!txn) co_return;
  static_cast<void>(co_await txn->execute("UPDATE t SET x = 1"));
}

asio::awaitable<void> savepoint(KelvorDatabase db) {
  auto txn = co_await db.begin();
  if (!txn) co_return;
  auto inner = co_await txn->begin();
  if (inner) static_cast<void>(co_await inner->execute("UPDATE t SET x = 1"));
  static_cast<void>(co_await txn->commit());
}

asio::awaitable<void> session_statements(KelvorDatabase db) {
  auto session = co_await db.session();
  if (!session) co_return;
  static_cast<void>(co_await session->execute("PRAGMA x = 1"));
  static_cast<void>(co_await session->execute("UPDATE t SET x = 1"));
}

struct NamedOperation {
  const char* name;
  Operation operation;
};

const std::vector<NamedOperation>& operations() {
  static const std::vector<NamedOperation> all = {
      {"execute", execute_statement},
      {"insert", insert_row},
      {"query", query_rows},
      {"committed transaction", committed_transaction},
      {"abandoned transaction", abandoned_transaction},
      {"savepoint", savepoint},
      {"session", session_statements},
  };
  return all;
}

// How the pool's connection is reached.
enum class Path {
  Idle,     // the pool's idle connection is reused
  Connect,  // every connection outlives its lifetime at once: each user opens a fresh one
};

// One operation run on a private event loop, cancellable through `signal`.
class Trial {
 public:
  Trial() : guard_(asio::make_work_guard(context_)) {}
  ~Trial() { guard_.reset(); }

  asio::io_context& context() { return context_; }
  asio::cancellation_signal& signal() { return signal_; }

  void start(asio::awaitable<void> operation) {
    asio::co_spawn(context_, std::move(operation),
                   asio::bind_cancellation_slot(signal_.slot(),
                                                [this](std::exception_ptr) { finished_ = true; }));
  }
  void cancel() { signal_.emit(asio::cancellation_type::terminal); }

  // Runs ready handlers only: the operation advances until it waits.
  void settle() {
    for (int i = 0; i < 20; ++i) context_.poll();
  }
  // Runs `action` after `turns` further turns of the event loop.
  void post_after(int turns, std::function<void()> action) {
    if (turns == 0) {
      asio::post(context_, std::move(action));
      return;
    }
    asio::post(context_, [this, turns, action = std::move(action)]() mutable {
      post_after(turns - 1, std::move(action));
    });
  }
  // Runs the loop until the operation has ended, normally or unwound (at most 10 s).
  bool finish() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!finished_ && std::chrono::steady_clock::now() < deadline) context_.run_one_for(10ms);
    return finished_;
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::cancellation_signal signal_;
  bool finished_ = false;
};

std::shared_ptr<Pool> open_pool(const std::shared_ptr<CancelPlan>& plan, Path path) {
  PoolOptions options;
  options.max_connections = 1;
  options.acquire_timeout = 2s;
  if (path == Path::Connect) options.max_lifetime = 0s;
  auto connector = [plan]() -> Result<std::unique_ptr<Connection>, Error> {
    plan->on_blocking_call();
    return std::unique_ptr<Connection>(std::make_unique<FakeConnection>(plan));
  };
  auto pool = run(Pool::open(Engine::Sqlite, connector, options));
  EXPECT_TRUE(pool);
  return pool ? *pool : nullptr;
}

// The pool still hands out its connection, and no more than one exists.
void expect_pool_serves(const std::shared_ptr<Pool>& pool) {
  auto lease = run(pool->acquire());
  ASSERT_TRUE(lease) << lease.error().to_string();
  EXPECT_LE(pool->size(), 1u);
}

// Cancels each operation at each of its blocking calls in turn, one call further each run,
// until a run ends before its chosen call.
TEST(database_PoolCancellation, CancelledAtEveryBlockingCallGivesTheConnectionBack) {
  for (Path path : {Path::Idle, Path::Connect}) {
    for (const NamedOperation& op : operations()) {
      int at = 0;
      for (;; ++at) {
        SCOPED_TRACE(::testing::Message() << op.name << (path == Path::Idle ? " idle" : " connect")
                                          << " cancelled at call " << at);
        Trial trial;
        auto plan = std::make_shared<CancelPlan>(trial.context(), trial.signal());
        std::shared_ptr<Pool> pool = open_pool(plan, path);
        ASSERT_TRUE(pool);
        plan->arm(at);
        trial.start(op.operation(KelvorDatabase(pool)));
        ASSERT_TRUE(trial.finish());
        bool reached = plan->calls() > at;
        plan->disarm();
        expect_pool_serves(pool);
        if (::testing::Test::HasFailure() || !reached) break;
      }
      // Each operation waits at least for taking the connection and for its statement.
      EXPECT_GE(at, 2) << op.name;
    }
  }
}

// A user waiting for the only connection is cancelled around the moment the connection is
// passed to it: before, together with, or some turns after the hand-over.
TEST(database_PoolCancellation, WaiterCancelledAroundTheHandOverGivesItBack) {
  enum class When { BeforeHandOver, AfterHandOver, Turns };
  struct Case {
    When when;
    int turns;
  };
  std::vector<Case> cases = {{When::BeforeHandOver, 0}, {When::AfterHandOver, 0}};
  for (int turns = 0; turns < 8; ++turns) cases.push_back({When::Turns, turns});
  for (Path path : {Path::Idle, Path::Connect}) {
    for (const NamedOperation& op : operations()) {
      for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << op.name << (path == Path::Idle ? " idle" : " connect") << " when "
                     << static_cast<int>(c.when) << " turns " << c.turns);
        Trial trial;
        auto plan = std::make_shared<CancelPlan>(trial.context(), trial.signal());
        std::shared_ptr<Pool> pool = open_pool(plan, path);
        ASSERT_TRUE(pool);
        auto held = std::make_shared<Result<PooledConnection, Error>>(run(pool->acquire()));
        ASSERT_TRUE(*held);
        trial.start(op.operation(KelvorDatabase(pool)));
        trial.settle();  // now queued behind the held connection
        auto hand_over = [held] { **held = PooledConnection(); };
        switch (c.when) {
          case When::BeforeHandOver:
            trial.post_after(0, [&trial, hand_over] {
              trial.cancel();
              hand_over();
            });
            break;
          case When::AfterHandOver:
            trial.post_after(0, [&trial, hand_over] {
              hand_over();
              trial.cancel();
            });
            break;
          case When::Turns:
            trial.post_after(0, hand_over);
            trial.post_after(c.turns, [&trial] { trial.cancel(); });
            break;
        }
        ASSERT_TRUE(trial.finish());
        expect_pool_serves(pool);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// A waiter cancelled while still queued leaves the queue: the connection released afterwards
// goes back to the idle list instead of to the abandoned waiter. The cancelled acquire (or
// unit of run()) unwinds like any cancelled wait; it never reports the cancellation as a pool
// time-out, which its caller would log and answer as an internal error.
TEST(database_PoolCancellation, QueuedWaiterCancelledLeavesTheQueue) {
  // What the waiter got back, as text; nothing when it unwound.
  using Outcome = std::shared_ptr<std::optional<std::string>>;
  struct Case {
    const char* name;
    asio::awaitable<void> (*wait)(std::shared_ptr<Pool>, Outcome);
  };
  const Case cases[] = {
      {"acquire",
       [](std::shared_ptr<Pool> p, Outcome out) -> asio::awaitable<void> {
         auto got = co_await p->acquire();
         out->emplace(got ? "a connection" : got.error().to_string());
       }},
      {"run",
       [](std::shared_ptr<Pool> p, Outcome out) -> asio::awaitable<void> {
         auto got = co_await p->run([](Link&) -> Result<int, Error> { return 1; });
         out->emplace(got ? "the unit's result" : got.error().to_string());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trial trial;
    auto plan = std::make_shared<CancelPlan>(trial.context(), trial.signal());
    std::shared_ptr<Pool> pool = open_pool(plan, Path::Idle);
    ASSERT_TRUE(pool);
    auto held = run(pool->acquire());
    ASSERT_TRUE(held);
    auto outcome = std::make_shared<std::optional<std::string>>();
    trial.start(c.wait(pool, outcome));
    trial.settle();
    trial.cancel();
    ASSERT_TRUE(trial.finish());
    EXPECT_FALSE(outcome->has_value()) << "a cancelled waiter returned " << **outcome;
    *held = PooledConnection();
    EXPECT_EQ(pool->idle_count(), 1u);
    expect_pool_serves(pool);
  }
}

}  // namespace
}  // namespace kelvor::server::database::sql
