// The process's asynchronous runtime: one io_context per worker thread (connections are
// spread round-robin) and a blocking pool for file I/O, database calls and CPU-heavy work.
// Thread-safety: every member may be called from any thread once the runtime is built.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelvor/core/log.h"

namespace kelvor {

namespace asio = boost::asio;

// Live figures of the runtime, shown by the runtime-inspection console.
struct RuntimeStats {
  std::atomic<std::uint64_t> tasks_spawned{0};
  std::atomic<std::int64_t> open_connections{0};
  std::atomic<std::int64_t> requests_in_flight{0};
  std::atomic<std::uint64_t> blocking_calls{0};
};

class Runtime {
 public:
  // Starts `workers` I/O threads (0: one per hardware thread) and the blocking pool.
  // The first runtime built becomes the process's current runtime.
  explicit Runtime(std::size_t workers = 0, std::size_t blocking_threads = 0);
  ~Runtime();  // stops the I/O threads and drops pending tasks
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process's current runtime; null before one is built.
  static Runtime* current();

  std::size_t worker_count() const { return contexts_.size(); }
  // The next I/O context, round-robin.
  asio::io_context& next_context();
  asio::io_context& context(std::size_t index) { return *contexts_[index]; }
  asio::thread_pool& blocking_pool() { return *blocking_; }
  RuntimeStats& stats() { return stats_; }

  // Stops every I/O context and joins the threads (idempotent).
  void stop();

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>>> guards_;
  std::vector<std::thread> threads_;
  std::unique_ptr<asio::thread_pool> blocking_;
  std::atomic<std::size_t> next_{0};
  RuntimeStats stats_;
  bool stopped_ = false;
};

// The blocking pool of the current runtime, or a process-wide fallback pool when no runtime
// has been built (tools and tests that run no server).
asio::thread_pool& blocking_pool();

// An executor for detached tasks: a worker of the current runtime, else the fallback pool.
asio::any_io_executor detached_executor();

// Runs `f` on the blocking pool and resumes the calling coroutine on its own executor with
// f's result. `f` must return a value (use a Result for fallible work).
template <class F>
asio::awaitable<std::invoke_result_t<F>> spawn_blocking(F f) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<R>, "spawn_blocking needs a value-returning function");
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      [](auto handler, F f, asio::any_io_executor executor) {
        asio::post(blocking_pool(), [f = std::move(f), handler = std::move(handler),
                                     executor]() mutable {
          R result = f();
          asio::post(executor, [handler = std::move(handler),
                                result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(f), executor);
}

// Starts `task` as a detached task on `executor`. An exception escaping it is logged at
// ERROR under `target` instead of vanishing.
void spawn_detached(asio::any_io_executor executor, asio::awaitable<void> task,
                    std::string target = "kelvor");
inline void spawn_detached(asio::awaitable<void> task, std::string target = "kelvor") {
  spawn_detached(detached_executor(), std::move(task), std::move(target));
}

}  // namespace kelvor
