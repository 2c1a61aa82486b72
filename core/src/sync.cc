/*
 * Hands out a counted set of permits to coroutines: a free permit is taken at once, otherwise the
 * caller queues. A permit that is released, overwritten or destroyed goes through release_one(),
 * which gives it to the front waiter or, with nobody queued, adds it back to the count. mutex_
 * guards both the count and the queue, and is unlocked before a completion is delivered.
 */
#include "kelvor/core/sync.h"

namespace kelvor {

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() {
  // Moving owner_ out empties it, so the destructor running after an explicit release() does not
  // return the permit twice.
  if (auto owner = std::move(owner_)) owner->release_one();
}

asio::awaitable<SemaphorePermit> Semaphore::acquire() {
  std::shared_ptr<Semaphore> self = shared_from_this();
  // The permit travels with the completion, so it is owned at every step: taken here, or
  // handed over by the releasing side.
  SemaphorePermit permit =
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void(SemaphorePermit)>(
          [](auto handler, std::shared_ptr<Semaphore> semaphore) {
            std::unique_lock lock(semaphore->mutex_);
            if (semaphore->permits_ > 0 && semaphore->waiters_.empty()) {
              --semaphore->permits_;
              lock.unlock();
              deliver(std::move(handler), SemaphorePermit(std::move(semaphore)));
              return;
            }
            semaphore->waiters_.push_back(
                std::make_unique<WaiterOf<decltype(handler)>>(std::move(handler)));
          },
          asio::use_awaitable, self);
  co_return permit;
}

std::optional<SemaphorePermit> Semaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (permits_ == 0 || !waiters_.empty()) return std::nullopt;
  --permits_;
  return SemaphorePermit(shared_from_this());
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return permits_;
}

void Semaphore::release_one() {
  std::unique_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++permits_;
      return;
    }
    waiter = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // permits_ stays untouched in a handover, so available() still reads 0 and try_acquire() cannot
  // overtake the waiter.
  waiter->complete(SemaphorePermit(shared_from_this()));
}

}  // namespace kelvor
