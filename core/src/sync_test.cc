/*
 * Exercises the semaphore, the two cells and the blocking-call helper from real event loops. Tests
 * start coroutines on a Runtime and wait for their futures on the test thread; the
 * abandoned-waiter test instead drives its own io_context by hand, to decide exactly when a waiter
 * queues, is cancelled or is destroyed. Objects captured by reference outlive the coroutines
 * because the futures are collected before the test ends.
 */
#include "kelvor/core/sync.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "kelvor/core/runtime.h"

namespace kelvor {
namespace {

using namespace std::chrono_literals;

// Blocks the calling thread until the task finishes and rethrows what it threw. Call it from the
// test thread: on an event loop thread it could wait for work that this very thread has to run.
template <class T>
T run_on(Runtime& runtime, asio::awaitable<T> task) {
  return asio::co_spawn(runtime.next_context(), std::move(task), asio::use_future).get();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Runs 40 tasks against 3 permits. The sleep while holding a permit makes holders overlap, so the
// peak is expected to reach the limit as well as stay within it.
TEST(Semaphore, NeverExceedsItsPermitsAcrossThreads) {
  Runtime runtime(4);
  auto semaphore = Semaphore::create(3);
  std::atomic<int> in_flight{0};
  std::atomic<int> peak{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 40; ++i) {
    done.push_back(asio::co_spawn(
        runtime.next_context(),
        [&]() -> asio::awaitable<void> {
          SemaphorePermit permit = co_await semaphore->acquire();
          int now = ++in_flight;
          int seen = peak.load();
          // A failed exchange reloads seen, so the loop ends once peak is at least now. With now 2
          // and seen 1, if another thread stores 3 first, seen becomes 3 and nothing is
          // overwritten.
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
          co_await sleep_for(2ms);
          --in_flight;
        },
        asio::use_future));
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(peak.load(), 3);
  // A coroutine's locals are destroyed before its future becomes ready, so every permit is back by
  // this point.
  EXPECT_EQ(semaphore->available(), 3u);
}

TEST(Semaphore, WaitersAreServedInOrder) {
  Runtime runtime(1);
  auto semaphore = Semaphore::create(1);
  auto held = semaphore->try_acquire();
  ASSERT_TRUE(held.has_value());
  std::vector<int> order;
  std::mutex order_mutex;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 5; ++i) {
    done.push_back(asio::co_spawn(
        runtime.context(0),
        [&, i]() -> asio::awaitable<void> {
          SemaphorePermit permit = co_await semaphore->acquire();
          std::lock_guard lock(order_mutex);
          order.push_back(i);
        },
        asio::use_future));
    // Let each waiter queue before the next one starts.
    run_on(runtime, sleep_for(1ms));
  }
  // One release serves all five waiters: each coroutine drops its permit on finishing, which hands
  // it to the next in the queue.
  held->release();
  for (auto& f : done) f.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// A permit handed to a waiter comes back however the waiter ends: resumed after being
// cancelled while queued, or never resumed because its event loop was shut down first.
TEST(Semaphore, PermitHandedToAnAbandonedWaiterComesBack) {
  enum class End { CancelledWhileQueued, LoopDestroyedBeforeResuming };
  for (End end : {End::CancelledWhileQueued, End::LoopDestroyedBeforeResuming}) {
    SCOPED_TRACE(static_cast<int>(end));
    auto semaphore = Semaphore::create(1);
    auto held = semaphore->try_acquire();
    ASSERT_TRUE(held.has_value());
    bool resumed = false;
    {
      // The inner scope destroys the loop before the final checks. In the second case that
      // destroys the pending completion together with the permit it carries.
      asio::io_context context;
      asio::cancellation_signal signal;
      // The semaphore and the flag are passed as parameters, which live in the coroutine frame.
      // Captures would dangle, since the closure is gone before poll() first runs the body.
      asio::co_spawn(
          context,
          [](std::shared_ptr<Semaphore> s, bool* flag) -> asio::awaitable<void> {
            SemaphorePermit permit = co_await s->acquire();
            *flag = true;
            // Cancelled meanwhile: unwinds here, dropping the permit.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          }(semaphore, &resumed),
          asio::bind_cancellation_slot(signal.slot(), asio::detached));
      context.poll();  // queued behind the held permit
      if (end == End::CancelledWhileQueued) signal.emit(asio::cancellation_type::terminal);
      held->release();  // handed to the waiter
      // Zero shows that the permit went to the queued waiter, even a cancelled one, and not back
      // to the count.
      EXPECT_EQ(semaphore->available(), 0u);
      if (end == End::CancelledWhileQueued) {
        context.run();
        EXPECT_TRUE(resumed);
      }
    }
    EXPECT_EQ(semaphore->available(), 1u);
    EXPECT_TRUE(semaphore->try_acquire().has_value());
  }
}

// A failed fill leaves the cell empty, so a later call tries again. The count ends at 2: one
// failed attempt, then one fill shared by eight users.
TEST(OnceCell, OneFillForConcurrentUsersAndRetryAfterFailure) {
  Runtime runtime(4);
  OnceCell<std::string> cell;
  std::atomic<int> attempts{0};
  auto failing = [&]() -> asio::awaitable<Result<std::string, std::string>> {
    ++attempts;
    co_return unexpected(std::string("down"));
  };
  auto result = run_on(runtime, cell.get_or_try_init(failing));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "down");
  EXPECT_FALSE(cell.get().has_value());

  auto slow_fill = [&]() -> asio::awaitable<Result<std::string, std::string>> {
    ++attempts;
    // Keeps the fill in progress long enough for the other users to arrive while it runs.
    co_await sleep_for(10ms);
    co_return std::string("open");
  };
  std::vector<std::future<Result<std::string, std::string>>> users;
  for (int i = 0; i < 8; ++i) {
    users.push_back(
        asio::co_spawn(runtime.next_context(), cell.get_or_try_init(slow_fill), asio::use_future));
  }
  for (auto& user : users) EXPECT_EQ(user.get().value(), "open");
  EXPECT_EQ(attempts.load(), 2);
}

// A refused set() leaves the first value in place, and get() returns null until a value is set.
TEST(WriteOnceCell, SecondSetIsRefused) {
  WriteOnceCell<std::string> cell;
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_TRUE(cell.set("first"));
  EXPECT_FALSE(cell.set("second"));
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), "first");
}

TEST(SpawnBlocking, RunsOffTheIoThreadAndResumesOnIt) {
  Runtime runtime(1);
  auto result = run_on(runtime, []() -> asio::awaitable<std::pair<bool, bool>> {
    auto io_thread = std::this_thread::get_id();
    auto blocking_thread = co_await spawn_blocking([] { return std::this_thread::get_id(); });
    // The second id is read after the co_await, so it tells which thread the coroutine resumed on.
    co_return std::pair{blocking_thread != io_thread, std::this_thread::get_id() == io_thread};
  }());
  EXPECT_TRUE(result.first);
  EXPECT_TRUE(result.second);
}

}  // namespace
}  // namespace kelvor
