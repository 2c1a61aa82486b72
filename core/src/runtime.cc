#include "kelvor/core/runtime.h"

#include <boost/asio/detached.hpp>
#include <exception>

namespace kelvor {
namespace {

std::atomic<Runtime*> current_runtime{nullptr};

std::size_t default_threads(std::size_t requested) {
  if (requested != 0) return requested;
  std::size_t hardware = std::thread::hardware_concurrency();
  return hardware == 0 ? 4 : hardware;
}

asio::thread_pool& fallback_pool() {
  static asio::thread_pool pool(default_threads(0));
  return pool;
}

struct OutsideWorkCount {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t count = 0;
};

OutsideWorkCount& outside_work() {
  static OutsideWorkCount* count = new OutsideWorkCount();  // outlives every thread
  return *count;
}

}  // namespace

OutsideWork::OutsideWork() {
  OutsideWorkCount& work = outside_work();
  std::lock_guard lock(work.mutex);
  ++work.count;
}

OutsideWork::~OutsideWork() {
  if (!counted_) return;
  OutsideWorkCount& work = outside_work();
  std::lock_guard lock(work.mutex);
  if (--work.count == 0) work.idle.notify_all();
}

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads) {
  std::size_t count = default_threads(workers);
  // Blocking work (SQLite, files, compression) waits on disks and locks: give it headroom.
  std::size_t blocking =
      blocking_threads != 0 ? blocking_threads : std::max<std::size_t>(count * 2, 8);
  blocking_ = std::make_unique<Pool>(blocking);
  compute_ = std::make_unique<Pool>(default_threads(0));
  for (std::size_t i = 0; i < count; ++i) {
    contexts_.push_back(std::make_unique<WorkerContext>());
    guards_.push_back(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
        contexts_.back()->get_executor()));
  }
  for (std::size_t i = 0; i < count; ++i) {
    threads_.emplace_back([context = contexts_[i].get()] { run_context(*context); });
  }
  Runtime* expected = nullptr;
  current_runtime.compare_exchange_strong(expected, this);
}

Runtime::~Runtime() {
  stop();
  destroy_pending();
  Runtime* expected = this;
  current_runtime.compare_exchange_strong(expected, nullptr);
}

Runtime* Runtime::current() { return current_runtime.load(); }

asio::io_context& Runtime::next_context() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  guards_.clear();
  for (auto& context : contexts_) context->stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  blocking_->stop();
  blocking_->join();
  compute_->stop();
  compute_->join();
  // Work on threads of others may still post its result to a context of ours.
  OutsideWorkCount& work = outside_work();
  std::unique_lock lock(work.mutex);
  work.idle.wait_for(lock, std::chrono::seconds(10), [&] { return work.count == 0; });
}

void Runtime::destroy_pending() {
  // A frame destroyed in one pass may post to a context already cleared in it; the next pass
  // clears that. Each pass takes every chain of wake-ups (one hop per parked waiter of a
  // semaphore whose holder went) at least one hop further, so only a chain of more than
  // kPasses hops could still reach a context after it is freed.
  constexpr int kPasses = 64;
  for (int pass = 0; pass < kPasses; ++pass) {
    blocking_->shutdown();
    compute_->shutdown();
    for (auto& context : contexts_) context->shutdown();
  }
}

void run_context(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& error) {
      KELVOR_ERROR("kelvor::runtime", "an exception escaped a task and was dropped: {}",
                   error.what());
    } catch (...) {
      KELVOR_ERROR("kelvor::runtime", "an exception without a message escaped a task");
    }
  }
}

asio::thread_pool& blocking_pool() {
  if (Runtime* runtime = Runtime::current()) return runtime->blocking_pool();
  return fallback_pool();
}

asio::thread_pool& compute_pool() {
  if (Runtime* runtime = Runtime::current()) return runtime->compute_pool();
  return fallback_pool();
}

asio::any_io_executor detached_executor() {
  if (Runtime* runtime = Runtime::current()) return runtime->next_context().get_executor();
  return fallback_pool().get_executor();
}

// Held inline by any_io_executor (which keeps up to a shared pointer and a pointer in place):
// copying the executor of a task never allocates.
static_assert(sizeof(TaskExecutor<asio::io_context::executor_type>) <=
              sizeof(std::shared_ptr<void>) + sizeof(void*));

namespace {

// `executor` wrapped for a task with `context`: the executor of another task is unwrapped
// first, so that wrappers never nest.
template <class Inner>
bool wrap_as(const asio::any_io_executor& executor, const log::TaskContextRef& context,
             asio::any_io_executor& out) {
  if (const Inner* plain = executor.target<Inner>()) {
    out = TaskExecutor<Inner>(*plain, context);
    return true;
  }
  if (const auto* task = executor.target<TaskExecutor<Inner>>()) {
    out = TaskExecutor<Inner>(task->inner(), context);
    return true;
  }
  return false;
}

}  // namespace

asio::any_io_executor task_executor(const asio::any_io_executor& executor, log::SpanRef span) {
  auto context = std::make_shared<log::TaskContext>(std::move(span));
  asio::any_io_executor out;
  if (wrap_as<asio::io_context::executor_type>(executor, context, out)) return out;
  if (wrap_as<asio::thread_pool::executor_type>(executor, context, out)) return out;
  if (const auto* task = executor.target<TaskExecutor<asio::any_io_executor>>()) {
    return TaskExecutor<asio::any_io_executor>(task->inner(), std::move(context));
  }
  return TaskExecutor<asio::any_io_executor>(executor, std::move(context));
}

void spawn_detached(asio::any_io_executor executor, asio::awaitable<void> task,
                    std::string target) {
  if (Runtime* runtime = Runtime::current()) runtime->stats().tasks_spawned++;
  asio::co_spawn(task_executor(executor), std::move(task),
                 [target = std::move(target)](std::exception_ptr error) {
                   if (!error) return;
                   try {
                     std::rethrow_exception(error);
                   } catch (const std::exception& e) {
                     KELVOR_ERROR(target, "Detached task failed: {}", e.what());
                   } catch (...) {
                     KELVOR_ERROR(target, "Detached task failed");
                   }
                 });
}

}  // namespace kelvor
