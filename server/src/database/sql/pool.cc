#include "database/sql/pool.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kelvor/core/runtime.h"

namespace kelvor::server::database::sql {

using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

PoolOptions default_pool_options(Engine engine) {
  PoolOptions options;
  options.max_connections = engine == Engine::Sqlite ? 1 : 10;
  return options;
}

namespace {

// Closing may talk to the server: do it off the calling thread.
void close_later(std::unique_ptr<Connection> connection) {
  if (!connection) return;
  asio::post(kelvor::blocking_pool(),
             [connection = std::move(connection)]() mutable { connection.reset(); });
}

}  // namespace

struct Pool::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : channel(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  // Set under the pool's mutex when the releasing side serves this waiter, together with
  // what it hands over. A waiter dropped while holding it gives it back.
  bool served = false;
  Grant grant;
};

Pool::Grant& Pool::Grant::operator=(Grant&& other) noexcept {
  if (this != &other) {
    reset();
    pool_ = std::move(other.pool_);
    connection_ = std::move(other.connection_);
  }
  return *this;
}

void Pool::Grant::reset() {
  std::shared_ptr<Pool> pool = std::move(pool_);
  pool_.reset();
  if (!pool) return;
  if (connection_) {
    pool->release(std::move(connection_));
  } else {
    pool->release_slot();
  }
}

PooledConnection Pool::Grant::into_lease(std::unique_ptr<Connection> opened) && {
  std::unique_ptr<Connection> connection = connection_ ? std::move(connection_) : std::move(opened);
  std::shared_ptr<Pool> pool = std::move(pool_);
  pool_.reset();
  return PooledConnection(std::move(pool), std::move(connection));
}

Pool::QueuedWaiter& Pool::QueuedWaiter::operator=(QueuedWaiter&& other) noexcept {
  if (this != &other) {
    static_cast<void>(finish());
    pool_ = std::move(other.pool_);
    waiter_ = std::move(other.waiter_);
  }
  return *this;
}

Pool::Grant Pool::QueuedWaiter::finish() {
  std::shared_ptr<Waiter> waiter = std::move(waiter_);
  waiter_.reset();
  if (!waiter) return Grant();
  return pool_->finish_wait(waiter);
}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    reset();
    pool_ = std::move(other.pool_);
    connection_ = std::move(other.connection_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { reset(); }

void PooledConnection::reset() {
  std::shared_ptr<Pool> pool = std::move(pool_);
  pool_.reset();
  if (pool && connection_) pool->release(std::move(connection_));
  connection_.reset();
}

bool Pool::expired(const Connection& connection, Clock::time_point now) const {
  return now - connection.created_at() >= options_.max_lifetime ||
         now - connection.last_released_at() >= options_.idle_timeout;
}

std::size_t Pool::size() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t Pool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void Pool::close_expired_idle() {
  std::vector<std::unique_ptr<Connection>> to_close;
  {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (expired(**it, now) || (*it)->is_broken()) {
        to_close.push_back(std::move(*it));
        it = idle_.erase(it);
        --open_;
      } else {
        ++it;
      }
    }
  }
  for (auto& connection : to_close) close_later(std::move(connection));
}

bool Pool::reap_once(const std::weak_ptr<Pool>& weak) {
  std::shared_ptr<Pool> pool = weak.lock();
  if (!pool) return false;
  pool->close_expired_idle();
  return true;
}

asio::awaitable<void> Pool::reap_idle(std::weak_ptr<Pool> weak, Clock::duration interval) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  for (;;) {
    timer.expires_after(interval);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || !reap_once(weak)) co_return;
  }
}

Pool::Take Pool::take(const asio::any_io_executor& executor) {
  std::shared_ptr<Pool> self = shared_from_this();
  Take out;
  std::vector<std::unique_ptr<Connection>> to_close;
  {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    // Close idle connections past their idle time-out or lifetime.
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (expired(**it, now) || (*it)->is_broken()) {
        to_close.push_back(std::move(*it));
        it = idle_.erase(it);
        --open_;
      } else {
        ++it;
      }
    }
    if (!idle_.empty()) {
      out.grant = Grant(self, std::move(idle_.back()));
      idle_.pop_back();
    } else if (open_ < options_.max_connections) {
      ++open_;
      out.grant = Grant(self, nullptr);
    } else {
      auto waiter = std::make_shared<Waiter>(executor);
      waiters_.push_back(waiter);
      out.queued = QueuedWaiter(self, std::move(waiter));
    }
  }
  for (auto& connection : to_close) close_later(std::move(connection));
  return out;
}

Pool::Grant Pool::finish_wait(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  if (waiter->served) return std::move(waiter->grant);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (*it == waiter) {
      waiters_.erase(it);
      break;
    }
  }
  return Grant();
}

void Pool::release(std::unique_ptr<Connection> connection) {
  std::shared_ptr<Pool> self = shared_from_this();
  auto now = Clock::now();
  connection->set_last_released_at(now);
  std::unique_ptr<Connection> to_close;
  std::shared_ptr<Waiter> served;
  {
    std::lock_guard lock(mutex_);
    bool retire =
        connection->is_broken() || now - connection->created_at() >= options_.max_lifetime;
    if (!waiters_.empty()) {
      served = std::move(waiters_.front());
      waiters_.pop_front();
      served->served = true;
    }
    if (retire) {
      to_close = std::move(connection);
      if (served) {
        served->grant = Grant(self, nullptr);  // the slot passes on; the waiter opens a fresh one
      } else {
        --open_;
      }
    } else if (served) {
      served->grant = Grant(self, std::move(connection));
    } else {
      idle_.push_back(std::move(connection));
    }
  }
  if (served) served->channel.try_send(boost::system::error_code());
  close_later(std::move(to_close));
}

void Pool::release_slot() {
  std::shared_ptr<Pool> self = shared_from_this();
  std::shared_ptr<Waiter> served;
  {
    std::lock_guard lock(mutex_);
    if (!waiters_.empty()) {
      served = std::move(waiters_.front());
      waiters_.pop_front();
      served->served = true;
      served->grant = Grant(self, nullptr);
    } else {
      --open_;
    }
  }
  if (served) served->channel.try_send(boost::system::error_code());
}

asio::awaitable<Pool::Grant> Pool::wait_turn(QueuedWaiter queued, Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  co_await (queued.waiter().channel.async_receive(asio::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return queued.finish();
}

asio::awaitable<Result<PooledConnection, Error>> Pool::connect_in_slot(Grant slot) {
  // Only trivially destructible captures: g++ 12 mishandles destructors of temporaries
  // around co_await.
  Pool* self = this;
  auto work = [self] { return self->connector_(); };
  auto connection = co_await kelvor::spawn_blocking(work);
  // A failed connect drops the slot, which passes it on or gives it up.
  if (!connection) co_return unexpected(std::move(connection).error());
  co_return std::move(slot).into_lease(std::move(*connection));
}

asio::awaitable<Result<PooledConnection, Error>> Pool::prepare(Grant grant) {
  PooledConnection lease = std::move(grant).into_lease();
  Connection* raw = lease.get();
  // A savepoint rolled back by drop leaves statements to run before the next use.
  auto work = [raw] { return raw->run_pending(); };
  auto pending = co_await kelvor::spawn_blocking(work);
  if (!pending) co_return unexpected(std::move(pending).error());
  co_return std::move(lease);
}

// Every place taken from the pool travels as an owning value (Grant, QueuedWaiter, lease), so
// a cancellation thrown at any co_await below gives it back as the frame unwinds.
asio::awaitable<Result<PooledConnection, Error>> Pool::acquire() {
  auto executor = co_await asio::this_coro::executor;
  auto deadline = Clock::now() + options_.acquire_timeout;
  for (;;) {
    Take taken = take(executor);
    if (taken.queued) {
      taken.grant = co_await wait_turn(std::move(taken.queued), deadline);
      if (!taken.grant) {
        // A wait cut short because this task is being cancelled is no time-out: the next
        // co_await unwinds the task as every cancelled wait does, so no caller reports it.
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() == asio::cancellation_type::none) {
          co_return unexpected(Error::pool_timed_out());
        }
        co_await asio::post(executor, asio::use_awaitable);
        co_return unexpected(Error::other("the wait for a connection was cancelled"));
      }
    }
    if (!taken.grant.has_connection()) co_return co_await connect_in_slot(std::move(taken.grant));
    auto lease = co_await prepare(std::move(taken.grant));
    if (lease) co_return std::move(lease);
    // The connection could not be restored; it was closed on release. Try again.
    if (Clock::now() >= deadline) co_return unexpected(std::move(lease).error());
  }
}

asio::awaitable<Result<std::shared_ptr<Pool>, Error>> Pool::open(Engine engine, Connector connector,
                                                                 PoolOptions options) {
  std::shared_ptr<Pool> pool(new Pool(engine, std::move(connector), options));
  auto first = co_await pool->acquire();
  if (!first) co_return unexpected(std::move(first).error());
  auto interval = std::min(options.idle_timeout, options.max_lifetime);
  interval = std::clamp<Clock::duration>(interval, std::chrono::milliseconds(10),
                                         std::chrono::seconds(60));
  {
    // The reaper lives as long as the pool: it belongs to no request, even when a request
    // opened the pool.
    log::SpanScope no_request(nullptr);
    kelvor::spawn_detached(reap_idle(pool, interval), "kelvor_server::database");
  }
  co_return pool;
}

}  // namespace kelvor::server::database::sql
