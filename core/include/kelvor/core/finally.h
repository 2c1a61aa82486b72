// `Finally`: a guard holding one asynchronous clean-up action. Dropped while armed, by an
// early return or because the operation owning it was itself abandoned, it starts the action
// as a detached task on the runtime; disarmed, it releases the action unrun.
// Thread-safety: a guard is owned by one task; its action runs on a runtime worker.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <utility>

#include "kelvor/core/runtime.h"

namespace kelvor {

class Finally {
 public:
  // An armed guard. The action must own everything it uses (values, shared pointers): it
  // outlives the guard's owner. Exceptions escaping it are logged under `target`.
  explicit Finally(asio::awaitable<void> action, std::string target = "kelvor")
      : action_(std::move(action)), target_(std::move(target)) {}
  // An action with a result: the result is ignored.
  template <class T>
  explicit Finally(asio::awaitable<T> action, std::string target = "kelvor")
      : Finally(discard_result(std::move(action)), std::move(target)) {}

  Finally(Finally&& other) noexcept
      : action_(std::move(other.action_)), target_(std::move(other.target_)) {
    other.action_.reset();
  }
  // Fires this guard's own action first if it is still armed.
  Finally& operator=(Finally&& other) noexcept {
    if (this != &other) {
      fire();
      action_ = std::move(other.action_);
      other.action_.reset();
      target_ = std::move(other.target_);
    }
    return *this;
  }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

  ~Finally() { fire(); }

  // Spends the guard: the action is destroyed without running, releasing what it owns.
  void disarm() { action_.reset(); }
  bool is_armed() const { return action_.has_value(); }

 private:
  template <class T>
  static asio::awaitable<void> discard_result(asio::awaitable<T> action) {
    static_cast<void>(co_await std::move(action));
  }

  void fire() {
    if (!action_) return;
    asio::awaitable<void> action = std::move(*action_);
    action_.reset();
    spawn_detached(detached_executor(), std::move(action), target_);
  }

  std::optional<asio::awaitable<void>> action_;
  std::string target_;
};

}  // namespace kelvor
