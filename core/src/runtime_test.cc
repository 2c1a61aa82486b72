#include "kelvor/core/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <new>
#include <stdexcept>
#include <string>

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

}  // namespace
}  // namespace kelvor
