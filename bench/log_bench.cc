// Logging costs on the request path, each beside its reference in the same run:
//   the request-logging layer under the default filter (errors only) against the same trivial
//   handler called without the layer (the layer's cost is the difference; with 8 threads,
//   shared state in the logging path shows as contention);
//   a task's executor, which installs the task's logging context around everything it runs,
//   against the plain executor it wraps: a resumption (post), a spawned and awaited child, and
//   a round trip through the blocking pool.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>

#include "http/message.h"
#include "http/router.h"
#include "kelvor/core/log.h"
#include "kelvor/core/runtime.h"
#include "logging.h"
#include "middleware.h"

namespace {

namespace asio = boost::asio;
namespace http = kelvor::server::http;
namespace log = kelvor::log;

// The process's formatter with the default filter; lines would go nowhere.
void install_default_filter() {
  log::set_subscriber(std::make_shared<kelvor::server::LogFormatter>(
      kelvor::server::LogFilter::parse("", nullptr), [](std::string_view) {}));
}

http::Request narinfo_request() {
  http::Fields headers;
  headers.set(http::Field::host, "cache.example.org");
  return http::Request(http::Method::get, "/main/ia70ss13m22znbl8khrf2hq72qmh5drr.narinfo",
                       std::move(headers));
}

asio::awaitable<http::Response> answer(http::Request&) {
  co_return http::Response(http::Status::ok);
}

// Runs `body(request)` once per benchmark iteration inside one coroutine (one per thread).
template <class Body>
void run_loop(benchmark::State& state, Body body) {
  static const bool installed = (install_default_filter(), true);
  benchmark::DoNotOptimize(installed);
  asio::io_context context(1);
  http::Request request = narinfo_request();
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          http::Response response = co_await body(request);
          benchmark::DoNotOptimize(response);
        }
      },
      asio::detached);
  context.run();
}

void BM_Handler_WithoutLayer(benchmark::State& state) {
  http::Handler next = answer;
  run_loop(state, [&](http::Request& request) { return next(request); });
}
BENCHMARK(BM_Handler_WithoutLayer)->Threads(1)->Threads(8);

void BM_Handler_WithRequestLogging(benchmark::State& state) {
  http::Handler next = answer;
  run_loop(state,
           [&](http::Request& request) { return kelvor::server::request_logging(request, next); });
}
BENCHMARK(BM_Handler_WithRequestLogging)->Threads(1)->Threads(8);

// ---- the executor of a task beside the plain one ----

enum class Executor { kPlain, kTask };

asio::any_io_executor executor_of(asio::io_context& context, Executor kind) {
  if (kind == Executor::kPlain) return context.get_executor();
  return kelvor::task_executor(context.get_executor(),
                               log::make_span(log::Level::Debug, "bench", "request"));
}

// Runs `body()` once per iteration inside one coroutine spawned on the chosen executor.
template <class Body>
void run_on(benchmark::State& state, Executor kind, Body body) {
  asio::io_context context(1);
  auto guard = asio::make_work_guard(context);
  asio::co_spawn(
      executor_of(context, kind),
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) co_await body();
        guard.reset();
      },
      asio::detached);
  context.run();
}

asio::awaitable<void> resume_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<int> child() { co_return 1; }

asio::awaitable<void> spawn_child(Executor kind) {
  auto executor = co_await asio::this_coro::executor;
  // A spawned task gets a context of its own, as spawn_detached gives it.
  auto target = kind == Executor::kPlain ? executor : kelvor::task_executor(executor);
  int value = co_await asio::co_spawn(target, child(), asio::use_awaitable);
  benchmark::DoNotOptimize(value);
}

asio::awaitable<void> blocking_round_trip() {
  int value = co_await kelvor::spawn_blocking([] { return 1; });
  benchmark::DoNotOptimize(value);
}

void BM_Resume_PlainExecutor(benchmark::State& state) {
  run_on(state, Executor::kPlain, resume_once);
}
BENCHMARK(BM_Resume_PlainExecutor);

void BM_Resume_TaskExecutor(benchmark::State& state) {
  run_on(state, Executor::kTask, resume_once);
}
BENCHMARK(BM_Resume_TaskExecutor);

void BM_SpawnChild_PlainExecutor(benchmark::State& state) {
  run_on(state, Executor::kPlain, [] { return spawn_child(Executor::kPlain); });
}
BENCHMARK(BM_SpawnChild_PlainExecutor);

void BM_SpawnChild_TaskExecutor(benchmark::State& state) {
  run_on(state, Executor::kTask, [] { return spawn_child(Executor::kTask); });
}
BENCHMARK(BM_SpawnChild_TaskExecutor);

void BM_BlockingRoundTrip_PlainExecutor(benchmark::State& state) {
  run_on(state, Executor::kPlain, blocking_round_trip);
}
BENCHMARK(BM_BlockingRoundTrip_PlainExecutor)->UseRealTime();

void BM_BlockingRoundTrip_TaskExecutor(benchmark::State& state) {
  run_on(state, Executor::kTask, blocking_round_trip);
}
BENCHMARK(BM_BlockingRoundTrip_TaskExecutor)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
