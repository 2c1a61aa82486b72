// A pool of database connections with an upper bound, an acquire time-out, an idle time-out
// and a maximum connection lifetime. Each connection lives on a thread of its own, which runs
// everything done with it. Work reaches a connection in two ways:
//  - run(): a unit of work (one statement, or a group of them, or a whole transaction) goes
//    to a free connection's thread and runs there with the connection already in hand; the
//    result comes back to the caller's executor. One hop there and one back. When every
//    connection is busy, units wait in the pool's queue and a connection that finishes a
//    unit takes the next queued one on its own thread, so queued units run back to back.
//  - acquire(): a lease for exclusive use across suspensions (a transaction interleaved with
//    other asynchronous work, a session); its statements run on the connection's thread.
//  - query() on PostgreSQL from an I/O thread of the runtime: the thread itself sends the
//    query on a connection of the pool that it holds for a while, without a hop (see query()).
// Units and lease requests wait in one FIFO queue, for at most the acquire time-out.
// A SQLite pool may have a set of read-only connections beside its one writing connection
// (see set_readers): read-only units run there, so lookups do not wait behind each other or
// behind writes; everything else stays on the writing connection.
// Thread-safety: every member is safe to call from any thread; results and waiters resume on
// the caller's own executor.
#pragma once

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "database/sql/connection.h"
#include "database/sql/link.h"
#include "kelvor/core/log.h"
#include "kelvor/core/result.h"
#include "kelvor/core/runtime.h"

namespace kelvor::server::database::sql {

namespace asio = boost::asio;

struct PoolOptions {
  std::size_t max_connections = 10;
  std::chrono::steady_clock::duration acquire_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration idle_timeout = std::chrono::minutes(10);
  std::chrono::steady_clock::duration max_lifetime = std::chrono::minutes(30);
};

// What a unit of work does with its connection. Read-only units that queue up on a SQLite
// connection run together inside one read transaction, which saves each of them the taking
// and dropping of the file lock.
// A LightWrite unit makes a short write whose commit need not wait for the disk (a lost write
// costs nothing but that write). On SQLite it commits with synchronous=NORMAL (consistent, and
// durable at the next synced commit or checkpoint) inside a write transaction, which the
// LightWrite units queued behind it share, with one commit; each learns its own outcome only
// after that commit, and when the commit fails they all run again, each on its own outside
// any transaction, so a LightWrite unit must be safe to run again from the start and must
// not open a transaction itself. Their statements are not atomic as a unit (as outside a
// transaction, a failed statement undoes only itself). On PostgreSQL a LightWrite unit runs
// as a ReadWrite one.
enum class UnitAccess { ReadWrite, ReadOnly, LightWrite };

// The limits the server uses for an engine: 10 connections for PostgreSQL, 1 for SQLite.
PoolOptions default_pool_options(Engine engine);

// The reading connections a SQLite pool of the server keeps beside its writing one.
inline constexpr std::size_t kSqliteReadConnections = 4;

class Pool;

// The work of a unit that is one read-only query (Pool::query): its text, which outlives the
// unit, and its parameters.
struct QueryWork {
  std::string_view sql;
  std::vector<Value> params;
  Result<CompactRows, Error> operator()(Link& link) const {
    return link.query_compact(sql, params);
  }
};

// The work of a unit that is one write statement (Pool::write): as QueryWork, but never sent
// in a batch of queries (a batch shares one implicit transaction, in which a write could be
// rolled back by a later query's failure).
struct WriteWork {
  std::string_view sql;
  std::vector<Value> params;
  Result<CompactRows, Error> operator()(Link& link) const {
    return link.query_compact(sql, params);
  }
};

// Whether a write statement may run a second time when the answer to its first run was lost
// with its connection (it may then have committed, or not).
enum class Rerun {
  // Running it twice could do harm (a row inserted twice, a count raised twice): a lost
  // answer fails the write with the connection's error.
  Never,
  // Running it again leaves the same state as running it once (it sets values that do not
  // depend on what it found): a lost answer runs it again as a unit.
  Safe,
};

// Opens the server's pool for a database URL: the driver its scheme selects, with
// default_pool_options. A SQLite file database in write-ahead-log mode also gets up to
// kSqliteReadConnections reading connections (see Pool::set_readers); when they cannot be
// opened, every unit runs on the one writing connection.
asio::awaitable<Result<std::shared_ptr<Pool>, Error>> open_pool(std::string url);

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

  ~Pool();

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

  // Runs `work(link)` on a connection of the pool, on that connection's thread, and returns
  // its result, which must be a Result<T, Error>. The connection is taken and given back as
  // acquire() does (same bound, time-out, expiry and FIFO order), but without waking the
  // caller in between: a connection that ends a unit starts the next queued one itself.
  // Fails with PoolTimedOut when no connection was free within the acquire time-out, with
  // the connector's error when opening one failed, and with a pending statement's error.
  // `work` must not wait for anything asynchronous (it blocks its connection's thread).
  // On SQLite, a LightWrite unit run from an I/O thread of the runtime while the writing
  // connection is idle and no unit or lease waits runs on that thread itself, without a hop,
  // and without waiting for anything: the database locked by another connection, or a
  // failure to commit, sends it to the connection's thread as a queued unit, which runs it
  // again from the start.
  // Cancelled while queued, the unit leaves the queue and the cancelled task unwinds (as at
  // any cancelled wait) without a result; once it runs it runs to its end.
  template <class F>
  auto run(F work, UnitAccess access = UnitAccess::ReadWrite)
      -> asio::awaitable<std::invoke_result_t<F&, Link&>>;

  // Runs one read-only query as a unit (run() with UnitAccess::ReadOnly) and returns its
  // rows; `sql` must stay valid until the call has ended. On PostgreSQL, such queries that
  // wait together in the queue go to the server in one round trip from the connection that
  // takes the first of them (Connection::query_compact_batch); each gets its own rows or
  // error, as if it had run alone.
  // On PostgreSQL, called on an I/O thread of the runtime, the query is instead sent from
  // that thread itself, on a connection of the pool that the thread holds while it has
  // queries in flight (and kLinger after), in non-blocking pipelined use (PipelinedQueries),
  // so that it costs no hand-off to a connection's thread; queries of the same thread share
  // the connection, each with its own answer. A thread takes only an idle connection, and
  // only while no unit or lease waits in the queue; when none can be had, and once units or
  // leases wait, its queries run as units. A query left unanswered by a lost connection runs
  // again as a unit. Once sent, a query runs to its end.
  asio::awaitable<Result<CompactRows, Error>> query(std::string_view sql,
                                                    std::vector<Value> params);

  // Runs one statement that writes, outside any transaction (it commits on its own, in an
  // implicit transaction of its own), and returns its rows (those of a RETURNING clause;
  // none without one); `sql` must stay valid until the call has ended. It goes as query()
  // does: on PostgreSQL from an I/O thread of the runtime on that thread's pipelined
  // connection, among its queries, each with its own answer; elsewhere as a unit (never
  // batched with queries). The caller says with `rerun` what a lost answer means: a statement
  // sent whose answer the lost connection took may have committed, so only a write that is
  // safe to run twice runs again (as a unit); any other fails with the connection's error,
  // as a unit whose connection is lost does. A write that was not sent (no connection could
  // be had for the thread) runs as a unit, and one the server refused because its kept
  // statement no longer fits (it did not run) is sent again either way.
  asio::awaitable<Result<CompactRows, Error>> write(std::string_view sql, std::vector<Value> params,
                                                    Rerun rerun);

  // How long an I/O thread keeps a connection for its queries after the last was answered.
  static constexpr std::chrono::milliseconds kLinger{2};

  // Sends the read-only units of run() to `readers`, a pool of connections to the same
  // database that can only read, whose reads see every commit made before they start. Set
  // once, before the pool is shared.
  void set_readers(std::shared_ptr<Pool> readers) { readers_ = std::move(readers); }
  const std::shared_ptr<Pool>& readers() const { return readers_; }

  Engine engine() const { return engine_; }
  const PoolOptions& options() const { return options_; }
  // Connections that exist (idle, leased, running a unit or being opened) and those idle now.
  std::size_t size() const;
  std::size_t idle_count() const;
  // Whether units or lease requests wait in the queue.
  bool has_queued_for_test() const { return has_waiters(); }

 private:
  friend class PooledConnection;
  friend class PipelineService;
  struct Waiter;
  class Pipeline;

  // A queued unit of run(). State changes happen under the pool's mutex.
  class Job {
   public:
    virtual ~Job() = default;
    // Under the pool's mutex, on the caller's executor, when the unit is queued: starts its
    // time-out and hooks its cancellation.
    virtual void arm(Clock::time_point deadline) = 0;
    // On the connection's thread: runs the unit and sends its result to the caller.
    virtual void run(Connection& connection) = 0;
    // With the connection in hand (on its thread, or on an I/O thread that took it idle):
    // runs the unit and keeps its result, for deliver_kept() (or a later run() that replaces
    // it).
    virtual void run_and_keep(Connection& connection) = 0;
    // Sends the result kept by run_and_keep() to the caller.
    virtual void deliver_kept() = 0;
    // The submitting task's logging context (its spans).
    virtual log::TaskContext* task() const = 0;
    // Sends `error` to the caller instead.
    virtual void fail(Error error) = 0;
    // A unit of query(): its query, else null.
    virtual const BatchQuery* batch_query() const { return nullptr; }
    // For a unit of query(), on the connection's thread: logs its statement as the caller's,
    // and sends the query's rows or error to the caller.
    virtual void log_query() {}
    virtual void finish_query(Result<CompactRows, Error>) {}
    bool queued = false;  // waiting in the pool's queue
    UnitAccess access = UnitAccess::ReadWrite;
    std::uint64_t seq = 0;  // the order of submission, set when submitted
  };
  template <class R, class F, class Handler>
  class JobOf;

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
    Connection* connection() const { return connection_.get(); }
    // Puts a freshly opened connection into the right to open one.
    void fill(std::unique_ptr<Connection> opened) { connection_ = std::move(opened); }
    // The lease of this place's connection, or of `opened` for the right to open one.
    PooledConnection into_lease(std::unique_ptr<Connection> opened = nullptr) &&;
    // The connection, leaving the place counted as taken (the caller gives it back).
    std::unique_ptr<Connection> take() &&;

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

  // An entry of the queue: a lease waiter or a unit.
  struct Queued {
    std::shared_ptr<Waiter> waiter;
    std::shared_ptr<Job> job;
  };

  // Where a connection (or, with none, the place of a retired one) goes next, unless it went
  // to a lease waiter, who was woken already.
  struct Next {
    std::shared_ptr<Job> job;  // a unit to run with `grant`
    Grant grant;
    std::unique_ptr<Connection> to_close;  // a connection retired on the way
  };

  Pool(Engine engine, Connector connector, PoolOptions options)
      : engine_(engine), connector_(std::move(connector)), options_(options) {}

  Take take(const asio::any_io_executor& executor);
  // Under the lock: an idle connection, else the right to open one while below the limit,
  // else no grant. Idle connections to be closed are moved to `to_close`.
  Grant grant_now(const std::shared_ptr<Pool>& self,
                  std::vector<std::unique_ptr<Connection>>& to_close);
  // What was handed to the waiter; an unserved waiter is removed from the queue.
  Grant finish_wait(const std::shared_ptr<Waiter>& waiter);
  void release(std::unique_ptr<Connection> connection);
  // Gives up an open slot whose connect failed or whose connection was closed.
  void release_slot();
  // Decides under the mutex where a free connection (or a free slot when null) goes next.
  Next next_for(std::unique_ptr<Connection> connection);
  void serve(Next next);
  bool expired(const Connection& connection, std::chrono::steady_clock::time_point now) const;

  // Starts a unit: on an idle connection, on a new one, or queued (armed with `deadline`).
  void submit(const std::shared_ptr<Job>& job, Clock::time_point deadline);
  // Removes a queued unit (time-out, cancellation); false when it already left the queue.
  bool withdraw(const std::shared_ptr<Job>& job);
  // Runs `job` with `grant` on the grant's connection thread (opening the connection first
  // for the right to open one).
  void dispatch(Grant grant, std::shared_ptr<Job> job);
  // On the connection's thread: runs `job`, then the units queued behind it.
  void run_units(Grant grant, std::shared_ptr<Job> job);
  // Whether the unit at the queue's front satisfies `matches` (a test of a const Job&), and
  // that unit, taken from the queue, when it does (else null). Units run together (a read
  // batch, a query batch, a group of light writes) are taken this way.
  template <class Matches>
  bool front_matches(Matches matches) const;
  template <class Matches>
  std::shared_ptr<Job> take_front_if(Matches matches);
  // On the connection's thread: runs `first`, a unit of query(), with the units of query()
  // queued behind it, in one batch.
  void run_query_batch(Connection& connection, std::shared_ptr<Job> first);
  // On the connection's thread (SQLite): runs `job`, a LightWrite unit, together with the
  // LightWrite units queued behind it, and sends each its result.
  void run_light_writes(Connection& connection, std::shared_ptr<Job> job);
  // The number of the unit submitted last.
  std::uint64_t last_submitted() const;

  // An idle connection for an I/O thread's pipelined queries, when there is one and nothing
  // waits in the queue; else no grant.
  Grant take_for_pipeline();
  // SQLite, on an I/O thread of the runtime: the writing connection when it is idle, needs
  // nothing restored first and nothing waits in the queue; else no grant. Never waits, not
  // even for the pool's lock.
  Grant take_idle_here(const asio::any_io_executor& executor);
  // A LightWrite unit run with `grant`'s connection on the calling thread (see run()): its
  // result once committed, or none when it must run as a queued unit instead. The connection
  // goes back to the pool before it returns.
  template <class R, class F>
  std::optional<R> run_here(Grant grant, F& work);
  // The framing of run_here(): opens the write transaction without waiting; false when it
  // could not be opened (the settings are then restored).
  static bool begin_here(Connection& connection);
  // Runs, in the transaction begin_here() opened, the LightWrite units that queued at the
  // front meanwhile (a group as run_light_writes makes), then commits (when `ran` and no
  // statement met a lock) or rolls back, restores the connection's settings and gives it back,
  // after the checkpoint the commit left, which runs on the connection's thread. The queued
  // units get their results once committed; otherwise they go back to the queue's front.
  // Whether the caller's unit was committed.
  bool end_here(Grant grant, bool ran);
  // query() on PostgreSQL.
  // query() and write() on PostgreSQL; `write` is empty for a query.
  asio::awaitable<Result<CompactRows, Error>> query_pipelined(std::string_view sql,
                                                              std::vector<Value> params,
                                                              std::optional<Rerun> write);
  // Whether units or lease requests wait in the queue (read without the lock).
  bool has_waiters() const { return queue_nonempty_.load(std::memory_order_relaxed); }
  // Under the lock, after every change of the queue.
  void note_queue() { queue_nonempty_.store(!waiters_.empty(), std::memory_order_relaxed); }

  // Closes idle connections past their idle time-out or lifetime; false once the pool is gone.
  static bool reap_once(const std::weak_ptr<Pool>& weak);
  static asio::awaitable<void> reap_idle(std::weak_ptr<Pool> weak,
                                         std::chrono::steady_clock::duration interval);
  void close_expired_idle();
  // Under the lock: moves idle connections past their idle time-out or lifetime, or broken,
  // to `to_close`, giving up their slots.
  void take_unusable_idle(std::vector<std::unique_ptr<Connection>>& to_close);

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
  std::deque<Queued> waiters_;
  std::atomic<bool> queue_nonempty_{false};
  std::uint64_t submitted_ = 0;
  std::shared_ptr<Pool> readers_;
};

// Closes `connection` on its own thread (or the blocking pool when it has none).
void close_connection(std::unique_ptr<Connection> connection);

// The unit of one run() call: the work, the caller's completion handler and, while queued,
// its time-out. The result goes to the caller's executor, where the time-out is destroyed and
// the cancellation hook cleared before the handler runs.
template <class R, class F, class Handler>
class Pool::JobOf final : public Pool::Job,
                          public std::enable_shared_from_this<JobOf<R, F, Handler>> {
 public:
  JobOf(F work, Handler handler, std::shared_ptr<Pool> pool)
      : work_(std::move(work)),
        handler_(std::move(handler)),
        executor_(asio::get_associated_executor(handler_)),
        pool_(std::move(pool)),
        task_(kelvor::internal::current_task_ref()) {
    if constexpr (std::is_same_v<F, QueryWork>) query_ = BatchQuery{work_.sql, work_.params};
  }

  const BatchQuery* batch_query() const override {
    if constexpr (std::is_same_v<F, QueryWork>) {
      return &query_;
    } else {
      return nullptr;
    }
  }

  void log_query() override {
    log::TaskEntry entry(task_.get());
    KELVOR_INFO("kelvor_server::database::sql", "{}", query_.sql);
  }

  void finish_query(Result<CompactRows, Error> rows) override {
    if constexpr (std::is_same_v<R, Result<CompactRows, Error>>) deliver(std::move(rows));
  }

  void arm(Clock::time_point deadline) override {
    timer_.emplace(executor_, deadline);
    timer_->async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->withdraw_with(Error::pool_timed_out());
    });
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) {
      std::weak_ptr<JobOf> weak = this->shared_from_this();
      slot.assign([weak](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto self = weak.lock()) {
          self->withdraw_with(Error::other("the wait for a connection was cancelled"));
        }
      });
    }
  }

  void run(Connection& connection) override { deliver(compute(connection)); }

  void run_and_keep(Connection& connection) override { kept_.emplace(compute(connection)); }

  void deliver_kept() override {
    R result = kept_ ? std::move(*kept_) : R(unexpected(Error::other("the unit did not run")));
    kept_.reset();
    deliver(std::move(result));
  }

  void fail(Error error) override { deliver(R(unexpected(std::move(error)))); }

  log::TaskContext* task() const override { return task_.get(); }

 private:
  R compute(Connection& connection) {
    // Statement lines and errors of the unit carry the caller's spans.
    log::TaskEntry entry(task_.get());
    try {
      Link link(connection);
      return work_(link);
    } catch (const std::exception& e) {
      return R(unexpected(Error::other(e.what())));
    } catch (...) {
      return R(unexpected(Error::other("the unit of work failed")));
    }
  }

  // On the caller's executor: the unit timed out or was cancelled.
  void withdraw_with(Error error) {
    if (pool_->withdraw(this->shared_from_this())) fail(std::move(error));
  }

  void deliver(R result) {
    asio::post(executor_, [self = this->shared_from_this(), result = std::move(result)]() mutable {
      if (self->done_) return;
      self->done_ = true;
      // The time-out belongs to the caller's context: it ends here, never on a connection
      // thread that may drop the unit after that context is gone.
      self->timer_.reset();
      auto slot = asio::get_associated_cancellation_slot(self->handler_);
      if (slot.is_connected()) slot.clear();
      Handler handler = std::move(self->handler_);
      std::move(handler)(std::move(result));
    });
  }

  F work_;
  Handler handler_;
  asio::associated_executor_t<Handler> executor_;
  std::shared_ptr<Pool> pool_;
  log::TaskContextRef task_;
  std::optional<asio::steady_timer> timer_;
  std::optional<R> kept_;  // touched on the connection's thread only
  bool done_ = false;      // touched on the caller's executor only
  BatchQuery query_{};     // for a unit of query(): its text and parameters in work_
};

template <class F>
auto Pool::run(F work, UnitAccess access) -> asio::awaitable<std::invoke_result_t<F&, Link&>> {
  using R = std::invoke_result_t<F&, Link&>;
  auto initiate = [](auto handler, F work, std::shared_ptr<Pool> pool, UnitAccess access) {
    using Handler = decltype(handler);
    auto job = std::make_shared<JobOf<R, F, Handler>>(std::move(work), std::move(handler), pool);
    job->access = access;
    pool->submit(job, Clock::now() + pool->options_.acquire_timeout);
  };
  if (access == UnitAccess::LightWrite && engine_ == Engine::Sqlite) {
    auto executor = co_await asio::this_coro::executor;
    if (Grant grant = take_idle_here(executor)) {
      std::optional<R> done = run_here<R>(std::move(grant), work);
      if (done) co_return std::move(*done);
    }
  }
  std::shared_ptr<Pool> target =
      access == UnitAccess::ReadOnly && readers_ ? readers_ : shared_from_this();
  // Made first so that no temporary of the call lives across the suspension.
  auto running = asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
      initiate, asio::use_awaitable, std::move(work), std::move(target), access);
  R result = co_await std::move(running);
  if (!result) {
    // A unit withdrawn because this task is being cancelled is no failure to report: the
    // next co_await unwinds the task as every cancelled wait does.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      auto executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
    }
  }
  co_return result;
}

template <class R, class F>
std::optional<R> Pool::run_here(Grant grant, F& work) {
  Connection& connection = *grant.connection();
  if (!begin_here(connection)) {
    static_cast<void>(end_here(std::move(grant), false));
    return std::nullopt;
  }
  std::optional<R> result;
  try {
    Link link(connection);
    result.emplace(work(link));
  } catch (const std::exception& e) {
    result.emplace(unexpected(Error::other(e.what())));
  } catch (...) {
    result.emplace(unexpected(Error::other("the unit of work failed")));
  }
  if (!end_here(std::move(grant), true)) return std::nullopt;
  return result;
}

}  // namespace kelvor::server::database::sql
