// Coordination primitives for coroutines on any thread: a FIFO counting semaphore, a
// retrying once-cell and a write-once cell. Completions are posted back to each waiter's
// own executor. Thread-safety: all members are safe to call concurrently.
#pragma once

#include <atomic>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kelvor/core/result.h"

namespace kelvor {

namespace asio = boost::asio;

class Semaphore;

// A held permit; releases it when destroyed (movable).
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  explicit SemaphorePermit(std::shared_ptr<Semaphore> owner) : owner_(std::move(owner)) {}
  SemaphorePermit(SemaphorePermit&& other) noexcept : owner_(std::move(other.owner_)) {}
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit();
  void release();

 private:
  std::shared_ptr<Semaphore> owner_;
};

// FIFO counting semaphore: waiters get permits in the order they asked.
class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  static std::shared_ptr<Semaphore> create(std::size_t permits) {
    return std::shared_ptr<Semaphore>(new Semaphore(permits));
  }

  asio::awaitable<SemaphorePermit> acquire();
  // Takes a permit at once if one is free and nobody waits.
  std::optional<SemaphorePermit> try_acquire();
  std::size_t available() const;

 private:
  friend class SemaphorePermit;
  explicit Semaphore(std::size_t permits) : permits_(permits) {}
  void release_one();

  mutable std::mutex mutex_;
  std::size_t permits_;
  // Resumes an acquirer on its own executor with its permit. The posted completion owns the
  // permit: destroyed without running (its executor shut down), it gives the permit back.
  template <class Handler>
  static void deliver(Handler handler, SemaphorePermit permit) {
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, [handler = std::move(handler), permit = std::move(permit)]() mutable {
      std::move(handler)(std::move(permit));
    });
  }
  // A parked acquirer, completed with the permit handed over by a releasing holder.
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(SemaphorePermit permit) = 0;
  };
  template <class Handler>
  struct WaiterOf final : Waiter {
    explicit WaiterOf(Handler h) : handler(std::move(h)) {}
    void complete(SemaphorePermit permit) override {
      deliver(std::move(handler), std::move(permit));
    }
    Handler handler;
  };
  std::deque<std::unique_ptr<Waiter>> waiters_;
};

// A cell filled on first use by an asynchronous initializer. Concurrent first users wait for
// the one running fill; a failed fill leaves the cell empty and the next waiter tries itself.
template <class T>
class OnceCell {
 public:
  OnceCell() : gate_(Semaphore::create(1)) {}

  // The value once filled, or null: one atomic load. A filled value never changes, so the
  // pointer stays valid for the cell's lifetime.
  const T* peek() const { return set_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  T* peek() { return set_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  std::optional<T> get() const {
    if (const T* value = peek()) return *value;
    return std::nullopt;
  }

  // `init` is a callable returning asio::awaitable<Result<T, E>>.
  template <class F>
  auto get_or_try_init(F init)
      -> asio::awaitable<Result<T, typename std::invoke_result_t<F>::value_type::error_type>> {
    if (auto value = get()) co_return *value;
    SemaphorePermit permit = co_await gate_->acquire();
    if (auto value = get()) co_return *value;
    auto result = co_await init();
    if (!result) co_return unexpected(std::move(result).error());
    // Only the permit's holder writes, once; readers see the value after the flag.
    value_ = *result;
    set_.store(true, std::memory_order_release);
    co_return std::move(result).value();
  }

 private:
  std::atomic<bool> set_{false};
  std::optional<T> value_;
  std::shared_ptr<Semaphore> gate_;
};

// A cell that can be set once; later sets are refused. A set value never changes, so the
// pointer get() returns stays valid for the cell's lifetime.
template <class T>
class WriteOnceCell {
 public:
  // Returns false (and drops `value`) when the cell is already set.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (value_) return false;
    value_.emplace(std::move(value));
    return true;
  }
  const T* get() const {
    std::lock_guard lock(mutex_);
    return value_ ? &*value_ : nullptr;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace kelvor
