// The process's asynchronous runtime: one io_context per worker thread (connections are
// spread round-robin) and a blocking pool for file I/O, database calls and CPU-heavy work.
// Thread-safety: every member may be called from any thread once the runtime is built.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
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
  // Starts `workers` I/O threads (0: one per hardware thread), the blocking pool and the
  // compute pool (one thread per hardware thread).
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
  asio::thread_pool& compute_pool() { return *compute_; }
  RuntimeStats& stats() { return stats_; }

  // Stops every I/O context and joins the threads (idempotent), then waits for outside work
  // (see OutsideWork) to post its results.
  void stop();

 private:
  // The contexts and pools with their clean-up exposed (see destroy_pending).
  class WorkerContext final : public asio::io_context {
   public:
    WorkerContext() : asio::io_context(1) {}
    using asio::io_context::shutdown;
  };
  class Pool final : public asio::thread_pool {
   public:
    explicit Pool(std::size_t threads) : asio::thread_pool(threads) {}
    using asio::thread_pool::shutdown;
  };

  // Destroys the work still queued on every context and pool while all of them exist:
  // destroying a coroutine frame may post to another context (a semaphore handing its permit
  // to a waiter there), which must not have been freed.
  void destroy_pending();

  std::vector<std::unique_ptr<WorkerContext>> contexts_;
  std::vector<std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>>> guards_;
  std::vector<std::thread> threads_;
  std::unique_ptr<Pool> blocking_;
  std::unique_ptr<Pool> compute_;
  std::atomic<std::size_t> next_{0};
  RuntimeStats stats_;
  bool stopped_ = false;
};

// ---- tasks ----------------------------------------------------------------------------------

// The executor of one task: runs every function on `Inner` with the task's logging context
// (log::TaskContext) installed, so each resumption of a coroutine spawned on it, on whichever
// thread, sees the task's current span. Copies share the context. Children that Asio's own
// operators start (parallel groups, awaitable operators) run on the same executor and so in
// the same context, as parts of the one task; on an io_context run by one thread (the
// runtime's workers) they never run at once, but on a multi-threaded pool they may, and then
// they must not enter spans (run_in_span gives a child a context of its own).
template <class Inner>
class TaskExecutor {
 public:
  TaskExecutor(Inner inner, log::TaskContextRef context) noexcept
      : inner_(std::move(inner)), context_(std::move(context)) {}

  const Inner& inner() const noexcept { return inner_; }
  const log::TaskContextRef& context() const noexcept { return context_; }

  template <class Property>
  requires asio::can_query<const Inner&, Property>::value decltype(auto) query(
      const Property& property) const
      noexcept(asio::is_nothrow_query<const Inner&, Property>::value) {
    return asio::query(inner_, property);
  }

  template <class Property>
  requires asio::can_require<const Inner&, Property>::value auto require(const Property& property)
      const noexcept(asio::is_nothrow_require<const Inner&, Property>::value) {
    using Result = std::decay_t<typename asio::require_result<const Inner&, Property>::type>;
    return TaskExecutor<Result>(asio::require(inner_, property), context_);
  }

  template <class Property>
  requires asio::can_prefer<const Inner&, Property>::value auto prefer(const Property& property)
      const noexcept(asio::is_nothrow_prefer<const Inner&, Property>::value) {
    using Result = std::decay_t<typename asio::prefer_result<const Inner&, Property>::type>;
    return TaskExecutor<Result>(asio::prefer(inner_, property), context_);
  }

  template <class Function>
  void execute(Function&& function) const {
    inner_.execute(Entered<std::decay_t<Function>>{context_, std::forward<Function>(function)});
  }

  friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return a.context_ == b.context_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  template <class Function>
  struct Entered {
    log::TaskContextRef context;
    Function function;
    void operator()() {
      log::TaskEntry entry(context.get());
      function();
    }
  };

  Inner inner_;
  log::TaskContextRef context_;
};

// The executor of a new task on `executor` (whose own task, if any, is left behind) with a
// fresh logging context whose span is `span`.
asio::any_io_executor task_executor(const asio::any_io_executor& executor, log::SpanRef span);
// The same with the current span: what a task spawned here inherits.
inline asio::any_io_executor task_executor(const asio::any_io_executor& executor) {
  return task_executor(executor, log::current_span());
}

// Runs `task` as a child task whose span is `span` (a child of the current one, usually) and
// returns its result; cancellation of the caller reaches the child. Spans entered inside the
// child stay inside it, even when the caller shares its context with siblings.
template <class T>
asio::awaitable<T> run_in_span(log::SpanRef span, asio::awaitable<T> task) {
  auto executor = co_await asio::this_coro::executor;
  auto child = task_executor(executor, std::move(span));
  auto token = asio::as_tuple(asio::use_awaitable);
  // The child completes inside its own task and may resume the caller inline from there; the
  // caller comes back through its own executor before going on, so that it runs in its own
  // context even when it is in no task.
  if constexpr (std::is_void_v<T>) {
    auto [error] = co_await asio::co_spawn(child, std::move(task), token);
    co_await asio::post(executor, asio::use_awaitable);
    if (error) std::rethrow_exception(error);
  } else {
    auto [error, value] = co_await asio::co_spawn(child, std::move(task), token);
    co_await asio::post(executor, asio::use_awaitable);
    if (error) std::rethrow_exception(error);
    co_return std::move(value);
  }
}

namespace internal {
// The logging context of the running task, shared; null outside tasks.
inline log::TaskContextRef current_task_ref() {
  log::TaskContext* context = log::current_context();
  return context != nullptr ? context->shared_from_this() : nullptr;
}
}  // namespace internal

// Runs `context` until it runs out of work or is stopped. An exception that escapes a handler
// is logged at ERROR and the loop goes on with the next handler.
void run_context(asio::io_context& context);

// Work running on a thread the runtime does not own (a database connection's thread) that
// will post its result to an executor of the runtime. While any such token lives, stop()
// waits (at most 10 seconds) after stopping the I/O threads, so that no result is posted to a
// context that is being destroyed. Take the token before posting the work to its thread and
// drop it after its result has been posted. Move-only.
class OutsideWork {
 public:
  OutsideWork();
  OutsideWork(OutsideWork&& other) noexcept : counted_(other.counted_) { other.counted_ = false; }
  OutsideWork& operator=(OutsideWork&&) = delete;
  ~OutsideWork();

 private:
  bool counted_ = true;
};

// The blocking pool of the current runtime, or a process-wide fallback pool when no runtime
// has been built (tools and tests that run no server).
asio::thread_pool& blocking_pool();

// An executor for detached tasks: a worker of the current runtime, else the fallback pool.
asio::any_io_executor detached_executor();

// The compute pool of the current runtime (or a process-wide fallback): for CPU-bound jobs
// (hashing, cutting, compressing large buffers) that never wait on a disk or a lock held
// across I/O, so that they never queue behind file syncs or database calls.
asio::thread_pool& compute_pool();

namespace internal {

// Runs `f` on `pool` (an executor of a thread pool, or a strand of one) and resumes the
// calling coroutine on its own executor with f's result.
template <class PoolExecutor, class F>
asio::awaitable<std::invoke_result_t<F>> spawn_on(PoolExecutor pool, F f) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<R>, "spawn_blocking needs a value-returning function");
  auto executor = co_await asio::this_coro::executor;
  // The initiation captures nothing and the operation is made before it is awaited: g++ 12
  // destroys the captures of a lambda temporary inside a co_await expression twice, which
  // drops one reference too many of an executor that counts them (a strand).
  auto initiate = [](auto handler, PoolExecutor pool, F f, asio::any_io_executor executor) {
    asio::post(pool, [f = std::move(f), handler = std::move(handler), executor,
                      task = internal::current_task_ref()]() mutable {
      std::exception_ptr failure;
      std::optional<R> result;
      try {
        log::TaskEntry entry(task.get());
        result.emplace(f());
      } catch (...) {
        failure = std::current_exception();
      }
      asio::post(executor,
                 [handler = std::move(handler), failure, result = std::move(result)]() mutable {
                   std::move(handler)(failure, std::move(result));
                 });
    });
  };
  auto running = asio::async_initiate<const asio::use_awaitable_t<>,
                                      void(std::exception_ptr, std::optional<R>)>(
      initiate, asio::use_awaitable, std::move(pool), std::move(f), std::move(executor));
  std::optional<R> result = co_await std::move(running);
  co_return std::move(*result);
}

}  // namespace internal

// Runs `f` on the blocking pool and resumes the calling coroutine on its own executor with
// f's result. `f` must return a value (use a Result for fallible work). While `f` runs, the
// calling task's logging context is installed on the pool thread, so its events carry the
// task's spans. An exception thrown by `f` (an allocation failure, say) is rethrown in the
// calling coroutine instead of ending the pool's thread.
template <class F>
asio::awaitable<std::invoke_result_t<F>> spawn_blocking(F f) {
  co_return co_await internal::spawn_on(blocking_pool().get_executor(), std::move(f));
}

// As spawn_blocking, on the compute pool: for CPU-bound work only.
template <class F>
asio::awaitable<std::invoke_result_t<F>> spawn_compute(F f) {
  co_return co_await internal::spawn_on(compute_pool().get_executor(), std::move(f));
}

// Starts `task` as a detached task on `executor`, as a task of its own that inherits the
// current span. An exception escaping it is logged at ERROR under `target` instead of
// vanishing.
void spawn_detached(asio::any_io_executor executor, asio::awaitable<void> task,
                    std::string target = "kelvor");
inline void spawn_detached(asio::awaitable<void> task, std::string target = "kelvor") {
  spawn_detached(detached_executor(), std::move(task), std::move(target));
}

}  // namespace kelvor
