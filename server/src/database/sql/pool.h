// A pool of database connections with an upper bound, an acquire time-out, an idle time-out
// and a maximum connection lifetime. Connections are handed out exclusively as leases and
// return to the pool when the lease is dropped. Thread-safety: every member is safe to call
// from any thread; waiters resume on their own executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "database/sql/connection.h"
#include "kelvor/core/result.h"

namespace kelvor::server::database::sql {

namespace asio = boost::asio;

struct PoolOptions {
  std::size_t max_connections = 10;
  std::chrono::steady_clock::duration acquire_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration idle_timeout = std::chrono::minutes(10);
  std::chrono::steady_clock::duration max_lifetime = std::chrono::minutes(30);
};

// The limits the server uses for an engine: 10 connections for PostgreSQL, 1 for SQLite.
PoolOptions default_pool_options(Engine engine);

class Pool;

// Exclusive use of one pooled connection; returns it to the pool when dropped. Move-only.
class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> connection)
      : pool_(std::move(pool)), connection_(std::move(connection)) {}
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  ~PooledConnection();

  Connection* get() const { return connection_.get(); }
  Connection* operator->() const { return connection_.get(); }
  explicit operator bool() const { return connection_ != nullptr; }

 private:
  void reset();
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> connection_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Clock = std::chrono::steady_clock;
  using Connector = std::function<Result<std::unique_ptr<Connection>, Error>()>;

  // Builds the pool and opens its first connection at once (within the acquire time-out),
  // which then goes back to the pool. Fails with that connection's error. A detached task
  // closes idle connections past their idle time-out or lifetime until the pool is dropped.
  static asio::awaitable<Result<std::shared_ptr<Pool>, Error>> open(Engine engine,
                                                                    Connector connector,
                                                                    PoolOptions options);

  // Waits for a free connection (reusing an idle one, or opening one while below the bound)
  // for at most the acquire time-out. Idle connections past their idle time-out or lifetime
  // are closed instead of reused. Fails with PoolTimedOut or the connector's error.
  asio::awaitable<Result<PooledConnection, Error>> acquire();

  Engine engine() const { return engine_; }
  const PoolOptions& options() const { return options_; }
  // Connections that exist (idle, leased or being opened) and those idle now.
  std::size_t size() const;
  std::size_t idle_count() const;

 private:
  friend class PooledConnection;
  struct Waiter;

  // One counted place of the pool in transit: an idle connection to lease, or (without a
  // connection) the right to open one. Dropped unused it gives the place back, so a hand-over
  // abandoned midway (its task cancelled or destroyed before it resumed) loses nothing.
  class Grant {
   public:
    Grant() = default;
    Grant(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> connection)
        : pool_(std::move(pool)), connection_(std::move(connection)) {}
    Grant(Grant&& other) noexcept = default;
    Grant& operator=(Grant&& other) noexcept;
    ~Grant() { reset(); }

    explicit operator bool() const { return pool_ != nullptr; }
    bool has_connection() const { return connection_ != nullptr; }
    // The lease of this place's connection, or of `opened` for the right to open one.
    PooledConnection into_lease(std::unique_ptr<Connection> opened = nullptr) &&;

   private:
    void reset();
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Connection> connection_;
  };

  // A place in the waiters' queue. Dropped before it was turned into a grant, it leaves the
  // queue and gives back whatever was handed to it meanwhile.
  class QueuedWaiter {
   public:
    QueuedWaiter() = default;
    QueuedWaiter(std::shared_ptr<Pool> pool, std::shared_ptr<Waiter> waiter)
        : pool_(std::move(pool)), waiter_(std::move(waiter)) {}
    QueuedWaiter(QueuedWaiter&& other) noexcept = default;
    QueuedWaiter& operator=(QueuedWaiter&& other) noexcept;
    ~QueuedWaiter() { static_cast<void>(finish()); }

    explicit operator bool() const { return waiter_ != nullptr; }
    Waiter& waiter() const { return *waiter_; }
    // What the releasing side handed over (empty when nothing was); leaves the queue.
    Grant finish();

   private:
    std::shared_ptr<Pool> pool_;
    std::shared_ptr<Waiter> waiter_;
  };

  struct Take {
    Grant grant;          // an idle connection to reuse or the right to open a new one
    QueuedWaiter queued;  // or a place in the queue
  };

  Pool(Engine engine, Connector connector, PoolOptions options)
      : engine_(engine), connector_(std::move(connector)), options_(options) {}

  Take take(const asio::any_io_executor& executor);
  // What was handed to the waiter; an unserved waiter is removed from the queue.
  Grant finish_wait(const std::shared_ptr<Waiter>& waiter);
  void release(std::unique_ptr<Connection> connection);
  // Gives up an open slot whose connect failed or whose connection was closed.
  void release_slot();
  bool expired(const Connection& connection, std::chrono::steady_clock::time_point now) const;

  // Closes idle connections past their idle time-out or lifetime; false once the pool is gone.
  static bool reap_once(const std::weak_ptr<Pool>& weak);
  static asio::awaitable<void> reap_idle(std::weak_ptr<Pool> weak,
                                         std::chrono::steady_clock::duration interval);
  void close_expired_idle();

  // Each takes its place as an owning parameter: a task dropped before it starts (a
  // cancelled co_await) gives the place back.
  static asio::awaitable<Grant> wait_turn(QueuedWaiter queued, Clock::time_point deadline);
  asio::awaitable<Result<PooledConnection, Error>> connect_in_slot(Grant slot);
  static asio::awaitable<Result<PooledConnection, Error>> prepare(Grant grant);

  Engine engine_;
  Connector connector_;
  PoolOptions options_;
  mutable std::mutex mutex_;
  std::size_t open_ = 0;
  std::deque<std::unique_ptr<Connection>> idle_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace kelvor::server::database::sql
