// kelvord: parses the command line, installs logging, loads the configuration and runs the
// selected mode. Wiring only; the work lives in the server libraries.
#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api_server.h"
#include "cli.h"
#include "config.h"
#include "gc.h"
#include "kelvor/core/general_error.h"
#include "kelvor/core/runtime.h"
#include "lib.h"
#include "logging.h"

namespace {

namespace asio = boost::asio;
using kelvor::GeneralError;
using kelvor::Result;
using kelvor::server::Config;
using kelvor::server::Opts;
using kelvor::server::ServerMode;

using MainResult = Result<void, GeneralError>;

asio::awaitable<MainResult> run_api_server_mode(Opts opts, Config config) {
  co_return co_await kelvor::server::run_api_server(opts.listen, std::move(config));
}

asio::awaitable<MainResult> run_collector_mode(Config config) {
  co_await kelvor::server::gc::run_garbage_collection(std::move(config));
  co_return MainResult{};
}

asio::awaitable<MainResult> run_collector_once_mode(Config config) {
  co_return co_await kelvor::server::gc::run_garbage_collection_once(std::move(config));
}

// Runs the API server and the periodic collector side by side in this task and waits for
// both; the result is the API server's.
asio::awaitable<MainResult> run_monolithic(Opts opts, Config config) {
  auto migrated = co_await kelvor::server::run_migrations(config.clone());
  if (!migrated) co_return migrated;
  using namespace asio::experimental::awaitable_operators;
  co_return co_await (kelvor::server::run_api_server(opts.listen, config.clone()) &&
                      kelvor::server::gc::run_garbage_collection(config.clone()));
}

asio::awaitable<MainResult> main_body(Opts opts) {
  kelvor::server::init_logging(opts.runtime_console);
  std::fputs("Kelvor Server 0.1.0 (release)\n", stderr);
  std::fflush(stderr);

  auto loaded = co_await kelvor::server::config::load_config(opts.config,
                                                             opts.mode == ServerMode::Monolithic);
  if (!loaded) co_return kelvor::fail(std::move(loaded).error());
  Config config = std::move(loaded).value();

  switch (opts.mode) {
    case ServerMode::Monolithic:
      co_return co_await run_monolithic(opts, std::move(config));
    case ServerMode::ApiServer:
      co_return co_await run_api_server_mode(opts, std::move(config));
    case ServerMode::GarbageCollector:
      co_return co_await run_collector_mode(std::move(config));
    case ServerMode::DbMigrations:
      co_return co_await kelvor::server::run_migrations(std::move(config));
    case ServerMode::GarbageCollectorOnce:
      co_return co_await run_collector_once_mode(std::move(config));
    case ServerMode::CheckConfig:
      co_return MainResult{};
  }
  co_return MainResult{};
}

}  // namespace

int main(int argc, char** argv) {
  // Buffers of 512 KiB and more (an upload's input blocks) are mapped on their own and go back
  // to the system when freed. By default glibc raises this threshold to the largest block freed,
  // after which such buffers come from per-thread arenas that keep their freed space: eight
  // parallel 1 GiB uploads then held about 600 MiB instead of about 420.
  mallopt(M_MMAP_THRESHOLD, 512 * 1024);
  // Setting the threshold above also pins the trim threshold at its default of 128 KiB, below
  // the blocks an upload frees at a high rate (its 256 KiB file-copy buffers, the encoded
  // chunks): each such free at the top of a thread's heap gave the pages back (madvise) and
  // the next allocation faulted them in again, with TLB flushes on the other cores. A heap
  // keeps up to 1 MiB free at its top instead.
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = kelvor::server::parse_opts(args);
  if (auto* exit = std::get_if<kelvor::server::ParseExit>(&parsed)) {
    std::FILE* stream = exit->status == 0 ? stdout : stderr;
    std::fwrite(exit->text.data(), 1, exit->text.size(), stream);
    std::fflush(stream);
    return exit->status;
  }
  Opts opts = std::get<Opts>(std::move(parsed));

  std::optional<kelvor::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", error.what());
    return 101;
  }

  // The main body runs on this thread; the runtime's workers serve everything it spawns.
  asio::io_context main_context(1);
  std::optional<MainResult> result;
  std::exception_ptr failure;
  asio::co_spawn(kelvor::task_executor(main_context.get_executor()), main_body(std::move(opts)),
                 [&](std::exception_ptr error, MainResult body_result) {
                   failure = error;
                   if (!error) result = std::move(body_result);
                 });
  kelvor::run_context(main_context);
  runtime->stop();

  if (failure || !result) {
    std::fputs("Error: the main task ended abnormally\n", stderr);
    return 1;
  }
  if (!*result) {
    std::string report = result->error().report();
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 1;
  }
  return 0;
}
