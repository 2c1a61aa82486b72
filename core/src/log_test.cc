#include "kelvor/core/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kelvor/core/block_on.h"
#include "kelvor/core/runtime.h"

namespace kelvor {
namespace {

using namespace std::chrono_literals;

// Records each event with the names of its spans, outermost first.
class Recorder final : public log::Subscriber {
 public:
  explicit Recorder(log::Level max = log::Level::Trace) : max_(max) {}
  bool enabled(log::Level level, std::string_view) const override { return level <= max_; }
  log::Level max_level() const override { return max_; }
  void on_event(const log::Event& event) override {
    std::string spans;
    for (const log::SpanNode* node = event.span; node != nullptr; node = node->parent()) {
      spans = std::string(node->name()) + (spans.empty() ? "" : "/") + spans;
    }
    std::lock_guard lock(mutex_);
    events_.push_back(std::string(event.message) + " @ " + spans);
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  log::Level max_;
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

class Installed {
 public:
  explicit Installed(std::shared_ptr<log::Subscriber> subscriber)
      : previous_(log::set_subscriber(std::move(subscriber))) {}
  ~Installed() { log::set_subscriber(previous_); }

 private:
  std::shared_ptr<log::Subscriber> previous_;
};

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Names a span after the task that made it.
constexpr log::StaticText kNames[] = {"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7"};

struct Observed {
  std::atomic<int> wrong{0};
  std::mutex mutex;
  std::set<std::thread::id> threads;
};

// Enters a span of its own and checks after every suspension that it is still current.
asio::awaitable<void> check_own_span(log::StaticText name, Observed* observed) {
  log::SpanRef mine = log::make_span(log::Level::Debug, "test", name);
  log::SpanScope entered(mine);
  for (int round = 0; round < 40; ++round) {
    if (round % 3 == 0) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    } else if (round % 3 == 1) {
      co_await sleep_for(1ms);
    } else {
      // Named, not a temporary: g++ 12 destroys temporaries around co_await twice.
      auto check = [mine] { return log::current_span() == mine; };
      bool inside = co_await spawn_blocking(check);
      if (!inside) ++observed->wrong;
    }
    if (log::current_span() != mine) ++observed->wrong;
    std::lock_guard lock(observed->mutex);
    observed->threads.insert(std::this_thread::get_id());
  }
}

// Eight tasks on a pool of four threads, each with its own span entered across many
// suspensions (posts, timers, blocking jobs), resume on whichever thread is free: every
// resumption and every blocking job must still see its own task's span.
TEST(TaskSpans, FollowTheirTaskAcrossThreadsAndSuspensions) {
  asio::thread_pool pool(4);
  Observed observed;
  std::vector<std::future<void>> done;
  for (const log::StaticText& name : kNames) {
    done.push_back(asio::co_spawn(task_executor(pool.get_executor(), nullptr),
                                  check_own_span(name, &observed), asio::use_future));
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(observed.wrong.load(), 0);
  EXPECT_GT(observed.threads.size(), 1u)
      << "the tasks never changed threads; the test shows nothing";
  pool.join();
}

struct UriFields {
  std::string uri;
  void record(std::vector<log::Field>& out) const { out.push_back(log::Field{"uri", uri}); }
};

// A task spawned inside a span inherits it and keeps it (owned) after the spawner and its span
// scope are gone; the child's own spans stay in the child.
TEST(TaskSpans, ChildTasksInheritTheSpanAndMayOutliveTheirParent) {
  auto recorder = std::make_shared<Recorder>();
  Installed installed(recorder);
  Runtime runtime(2);
  std::promise<void> child_done;
  auto release = std::make_shared<asio::steady_timer>(runtime.context(1));
  release->expires_at(asio::steady_timer::time_point::max());

  auto child = [release, &child_done]() -> asio::awaitable<void> {
    co_await release->async_wait(asio::as_tuple(asio::use_awaitable));
    KELVOR_INFO("test", "child after the parent ended");
    EXPECT_EQ(log::span_trace(log::current_span().get()), "   0: test::request with uri=/a/b");
    {
      log::Span own(log::Level::Info, "test", "child");
      KELVOR_INFO("test", "child in its own span");
    }
    child_done.set_value();
  };
  auto parent = [&]() -> asio::awaitable<void> {
    std::string uri = "/a/b";
    log::SpanScope entered(
        log::make_recorded_span(log::Level::Debug, "test", "request", UriFields{uri}));
    uri.assign(100, 'x');
    spawn_detached(runtime.context(1).get_executor(), child());
    co_await sleep_for(1ms);
    KELVOR_INFO("test", "parent after the spawn");
  };
  asio::co_spawn(task_executor(runtime.context(0).get_executor(), nullptr), parent(),
                 asio::use_future)
      .get();
  asio::post(runtime.context(1), [release] { release->cancel(); });
  ASSERT_EQ(child_done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(recorder->events(),
            (std::vector<std::string>{"parent after the spawn @ request",
                                      "child after the parent ended @ request",
                                      "child in its own span @ request/child"}));
}

// run_in_span gives the child a task of its own: its span does not leak into the caller,
// also when the caller runs in no task at all.
TEST(TaskSpans, RunInSpanKeepsTheChildsSpanInsideIt) {
  auto recorder = std::make_shared<Recorder>();
  Installed installed(recorder);
  asio::io_context context;
  auto body = []() -> asio::awaitable<int> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    KELVOR_INFO("test", "inside");
    co_return 7;
  };
  auto caller = [&]() -> asio::awaitable<int> {
    int value = co_await run_in_span(log::make_span(log::Level::Info, "test", "run"), body());
    KELVOR_INFO("test", "after");
    co_return value;
  };
  std::future<int> result = asio::co_spawn(context, caller(), asio::use_future);
  context.run();
  EXPECT_EQ(result.get(), 7);
  EXPECT_EQ(recorder->events(), (std::vector<std::string>{"inside @ run", "after @ "}));
}

struct CountingFields {
  std::shared_ptr<std::atomic<int>> calls;
  void record(std::vector<log::Field>& out) const {
    ++*calls;
    out.push_back(log::Field{"uri", "/main/x.narinfo"});
  }
};

// With a filter that drops the span's level, entering a recorded span and logging below the
// filter formats nothing; a trace still shows the span with its fields.
TEST(RecordedSpan, FieldsAreFormattedOnlyWhenShown) {
  auto recorder = std::make_shared<Recorder>(log::Level::Error);
  Installed installed(recorder);
  auto calls = std::make_shared<std::atomic<int>>(0);
  block_on([&]() -> asio::awaitable<int> {
    log::SpanScope entered(
        log::make_recorded_span(log::Level::Debug, "test", "request", CountingFields{calls}));
    KELVOR_DEBUG("test", "dropped");
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    EXPECT_EQ(calls->load(), 0);
    EXPECT_EQ(log::span_trace(log::current_span().get()),
              "   0: test::request with uri=/main/x.narinfo");
    co_return 0;
  }());
  EXPECT_EQ(calls->load(), 1);
  EXPECT_TRUE(recorder->events().empty());
}

// The level hint follows the installed subscriber both ways.
TEST(Subscriber, ReplacingItRaisesAndLowersTheLevelThatIsDelivered) {
  auto errors_only = std::make_shared<Recorder>(log::Level::Error);
  auto everything = std::make_shared<Recorder>(log::Level::Trace);
  {
    Installed first(errors_only);
    EXPECT_FALSE(log::enabled(log::Level::Debug, "test"));
    {
      Installed second(everything);
      EXPECT_TRUE(log::enabled(log::Level::Trace, "test"));
      KELVOR_TRACE("test", "trace");
    }
    EXPECT_FALSE(log::enabled(log::Level::Info, "test"));
    KELVOR_INFO("test", "info");
    KELVOR_ERROR("test", "error");
  }
  EXPECT_FALSE(log::enabled(log::Level::Error, "test"));
  EXPECT_EQ(everything->events(), (std::vector<std::string>{"trace @ "}));
  EXPECT_EQ(errors_only->events(), (std::vector<std::string>{"error @ "}));
}

}  // namespace
}  // namespace kelvor
