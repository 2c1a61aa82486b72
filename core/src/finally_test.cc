/*
 * Checks that a Finally guard runs its coroutine when destroyed while armed, and drops it unrun
 * once disarmed. The action runs on a Runtime, so tests wait on a promise or poll a counter
 * instead of checking right after the scope ends. The runtime is declared outside the guard's
 * scope and so outlives it.
 */
#include "kelvor/core/finally.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "kelvor/core/result.h"

namespace kelvor {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> set_when_run(std::shared_ptr<std::promise<int>> ran, int value) {
  ran->set_value(value);
  co_return;
}

asio::awaitable<Result<int, std::string>> cleanup_with_result(
    std::shared_ptr<std::promise<int>> ran) {
  ran->set_value(7);
  co_return 7;
}

TEST(Finally, RunsItsActionWhenDroppedArmed) {
  Runtime runtime(2);
  auto ran = std::make_shared<std::promise<int>>();
  auto done = ran->get_future();
  {
    Finally guard(set_when_run(ran, 42));
    EXPECT_TRUE(guard.is_armed());
  }
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(done.get(), 42);
}

// The promise proves that the action ran; the co_returned Result is not observed.
TEST(Finally, ActionsWithAResultRunToo) {
  Runtime runtime(1);
  auto ran = std::make_shared<std::promise<int>>();
  auto done = ran->get_future();
  { Finally guard(cleanup_with_result(ran)); }
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(done.get(), 7);
}

TEST(Finally, DisarmedGuardReleasesTheActionUnrun) {
  Runtime runtime(1);
  auto ran = std::make_shared<std::promise<int>>();
  auto done = ran->get_future();
  {
    Finally guard(set_when_run(ran, 1));
    // One reference is the local ran, the other is the coroutine's own parameter copy.
    EXPECT_EQ(ran.use_count(), 2) << "the action owns a reference";
    guard.disarm();
    EXPECT_FALSE(guard.is_armed());
    EXPECT_EQ(ran.use_count(), 1) << "disarming releases what the action owns";
  }
  // ran still holds the promise, so the future stays pending; a destroyed promise would make it
  // ready with an error.
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
}

TEST(Finally, MovedGuardFiresOnce) {
  Runtime runtime(1);
  auto count = std::make_shared<std::atomic<int>>(0);
  auto bump = [](std::shared_ptr<std::atomic<int>> count) -> asio::awaitable<void> {
    ++*count;
    co_return;
  };
  {
    Finally first(bump(count));
    Finally second(std::move(first));
    EXPECT_FALSE(first.is_armed());  // NOLINT(bugprone-use-after-move): checks the move
    Finally third(bump(count));
    // The replaced action is the first run, and the one moved in from first runs at scope end.
    third = std::move(second);  // fires third's own action
  }
  for (int i = 0; i < 2000 && count->load() < 2; ++i) std::this_thread::sleep_for(1ms);
  // Leaves time for a wrong third run to show up.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count->load(), 2);
}

}  // namespace
}  // namespace kelvor
