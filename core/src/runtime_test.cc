#include "kelvor/core/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <future>
#include <stdexcept>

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

}  // namespace
}  // namespace kelvor
