#include "kelvor/core/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "kelvor/core/sync.h"

namespace kelvor {
namespace {

using namespace std::chrono_literals;

// A handler that throws does not stop its worker: later work on the same context still runs.
TEST(Runtime, WorkerSurvivesAnExceptionFromAHandler) {
  Runtime runtime(1, 1);
  asio::post(runtime.context(0), [] { throw std::length_error("field value too large"); });
  asio::post(runtime.context(0), [] { throw 42; });
  std::promise<void> ran;
  asio::post(runtime.context(0), [&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

// A blocking job that throws hands the exception to the coroutine that waits for it, and the
// blocking pool goes on serving.
TEST(Runtime, BlockingJobExceptionReachesItsCaller) {
  Runtime runtime(1, 1);
  auto task = []() -> asio::awaitable<std::string> {
    std::string caught;
    try {
      co_await spawn_blocking([]() -> int { throw std::bad_alloc(); });
    } catch (const std::bad_alloc&) {
      caught = "bad_alloc";
    }
    int after = co_await spawn_blocking([] { return 7; });
    co_return caught + " " + std::to_string(after);
  };
  auto result = asio::co_spawn(runtime.context(0), task(), asio::use_future);
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), "bad_alloc 7");
}

// A job run on an executor whose copies share a reference-counted state (a strand, or a
// task's executor as here) leaves the count as it found it: every copy the hop makes is
// destroyed once.
TEST(Runtime, JobOnACountingExecutorLeavesItsCountBalanced) {
  Runtime runtime(1, 1);
  auto state = std::make_shared<log::TaskContext>(nullptr);
  using Lane = TaskExecutor<asio::thread_pool::executor_type>;
  {
    Lane lane(runtime.compute_pool().get_executor(), state);
    auto task = [](Lane lane) -> asio::awaitable<int> {
      int sum = 0;
      for (int i = 1; i <= 3; ++i) sum += co_await internal::spawn_on(lane, [i] { return i; });
      co_return sum;
    };
    auto result = asio::co_spawn(runtime.context(0), task(lane), asio::use_future);
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), 6);
    // The finished hops may still be dropping their last copies on the pool's threads.
    for (int spin = 0; state.use_count() > 2 && spin < 5000; ++spin) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(state.use_count(), 2) << "the state and the test's own copy of the executor";
  }
  EXPECT_EQ(state.use_count(), 1);
}

// Sets its flag when destroyed: shows that the coroutine frame that holds it was destroyed.
struct FrameGone {
  explicit FrameGone(std::atomic<int>* count) : count(count) {}
  ~FrameGone() { ++*count; }
  std::atomic<int>* count;
};

// Tasks still parked when the runtime goes are destroyed with it, also when destroying one
// wakes a task of another worker: a permit held by a task parked on one worker passes, as its
// frame goes, to a task of every other worker in turn, each wake-up posted to that worker.
TEST(Runtime, TeardownDestroysTasksThatWakeOtherWorkers) {
  for (std::size_t holder = 0; holder < 3; ++holder) {
    SCOPED_TRACE(holder);
    std::atomic<int> destroyed{0};
    std::atomic<int> started{0};
    {
      Runtime runtime(3, 1);
      auto semaphore = Semaphore::create(1);
      auto hold = [](std::shared_ptr<Semaphore> semaphore, std::atomic<int>* destroyed,
                     std::atomic<int>* started) -> asio::awaitable<void> {
        FrameGone gone(destroyed);
        SemaphorePermit permit = co_await semaphore->acquire();
        ++*started;
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await timer.async_wait(asio::use_awaitable);
      };
      auto wait = [](std::shared_ptr<Semaphore> semaphore, std::atomic<int>* destroyed,
                     std::atomic<int>* started) -> asio::awaitable<void> {
        FrameGone gone(destroyed);
        ++*started;
        SemaphorePermit permit = co_await semaphore->acquire();
      };
      asio::co_spawn(runtime.context(holder), hold(semaphore, &destroyed, &started),
                     asio::detached);
      for (int spin = 0; started.load() < 1 && spin < 5000; ++spin)
        std::this_thread::sleep_for(1ms);
      ASSERT_EQ(started.load(), 1);
      for (std::size_t i = 0; i < 3; ++i) {
        if (i == holder) continue;
        asio::co_spawn(runtime.context(i), wait(semaphore, &destroyed, &started), asio::detached);
      }
      for (int spin = 0; started.load() < 3 && spin < 5000; ++spin)
        std::this_thread::sleep_for(1ms);
      ASSERT_EQ(started.load(), 3);
      // Give the waiters time to park on the semaphore.
      for (int spin = 0; spin < 50; ++spin) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(destroyed.load(), 3) << "every parked task's frame goes with the runtime";
  }
}

}  // namespace
}  // namespace kelvor
