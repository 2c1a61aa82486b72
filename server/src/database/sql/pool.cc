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

void close_connection(std::unique_ptr<Connection> connection) {
  if (!connection) return;
  // Closing may talk to the server: never on the calling thread.
  std::shared_ptr<ConnectionThread> thread = connection->thread();
  if (thread) {
    asio::post(thread->executor(),
               [connection = std::move(connection)]() mutable { connection.reset(); });
  } else {
    asio::post(kelvor::blocking_pool(),
               [connection = std::move(connection)]() mutable { connection.reset(); });
  }
}

struct Pool::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : channel(executor, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
  // Set under the pool's mutex when the releasing side serves this waiter, together with
  // what it hands over. A waiter dropped while holding it gives it back.
  bool served = false;
  Grant grant;
};

Pool::~Pool() {
  for (auto& connection : idle_) close_connection(std::move(connection));
}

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

std::unique_ptr<Connection> Pool::Grant::take() && {
  pool_.reset();
  return std::move(connection_);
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
    take_unusable_idle(to_close);
  }
  for (auto& connection : to_close) close_connection(std::move(connection));
}

void Pool::take_unusable_idle(std::vector<std::unique_ptr<Connection>>& to_close) {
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

Pool::Grant Pool::grant_now(const std::shared_ptr<Pool>& self,
                            std::vector<std::unique_ptr<Connection>>& to_close) {
  take_unusable_idle(to_close);
  if (!idle_.empty()) {
    Grant grant(self, std::move(idle_.back()));
    idle_.pop_back();
    return grant;
  }
  if (open_ < options_.max_connections) {
    ++open_;
    return Grant(self, nullptr);
  }
  return Grant();
}

Pool::Take Pool::take(const asio::any_io_executor& executor) {
  std::shared_ptr<Pool> self = shared_from_this();
  Take out;
  std::vector<std::unique_ptr<Connection>> to_close;
  {
    std::lock_guard lock(mutex_);
    out.grant = grant_now(self, to_close);
    if (!out.grant) {
      auto waiter = std::make_shared<Waiter>(executor);
      waiters_.push_back(Queued{waiter, nullptr});
      out.queued = QueuedWaiter(self, std::move(waiter));
    }
  }
  for (auto& connection : to_close) close_connection(std::move(connection));
  return out;
}

Pool::Grant Pool::finish_wait(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  if (waiter->served) return std::move(waiter->grant);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->waiter == waiter) {
      waiters_.erase(it);
      break;
    }
  }
  return Grant();
}

Pool::Next Pool::next_for(std::unique_ptr<Connection> connection) {
  std::shared_ptr<Pool> self = shared_from_this();
  Next next;
  std::lock_guard lock(mutex_);
  Queued front;
  if (!waiters_.empty()) {
    front = std::move(waiters_.front());
    waiters_.pop_front();
  }
  Grant grant;
  if (connection) {
    auto now = Clock::now();
    connection->set_last_released_at(now);
    bool retire =
        connection->is_broken() || now - connection->created_at() >= options_.max_lifetime;
    if (retire) {
      next.to_close = std::move(connection);
      // The slot passes on, and whoever takes it opens a fresh connection.
      if (front.waiter || front.job) {
        grant = Grant(self, nullptr);
      } else {
        --open_;
      }
    } else if (front.waiter || front.job) {
      grant = Grant(self, std::move(connection));
    } else {
      idle_.push_back(std::move(connection));
    }
  } else if (front.waiter || front.job) {
    grant = Grant(self, nullptr);
  } else {
    --open_;
  }
  if (front.waiter) {
    front.waiter->served = true;
    front.waiter->grant = std::move(grant);
    next.waiter = std::move(front.waiter);
  } else if (front.job) {
    front.job->queued = false;
    next.job = std::move(front.job);
    next.grant = std::move(grant);
  }
  return next;
}

void Pool::serve(Next next) {
  if (next.waiter) next.waiter->channel.try_send(boost::system::error_code());
  if (next.job) dispatch(std::move(next.grant), std::move(next.job));
  close_connection(std::move(next.to_close));
}

void Pool::release(std::unique_ptr<Connection> connection) {
  serve(next_for(std::move(connection)));
}

void Pool::release_slot() { serve(next_for(nullptr)); }

void Pool::submit(const std::shared_ptr<Job>& job, Clock::time_point deadline) {
  std::shared_ptr<Pool> self = shared_from_this();
  Grant grant;
  std::vector<std::unique_ptr<Connection>> to_close;
  {
    std::lock_guard lock(mutex_);
    job->seq = ++submitted_;
    grant = grant_now(self, to_close);
    if (!grant) {
      job->arm(deadline);
      job->queued = true;
      waiters_.push_back(Queued{nullptr, job});
    }
  }
  for (auto& connection : to_close) close_connection(std::move(connection));
  if (grant) dispatch(std::move(grant), job);
}

bool Pool::withdraw(const std::shared_ptr<Job>& job) {
  std::lock_guard lock(mutex_);
  if (!job->queued) return false;
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->job == job) {
      waiters_.erase(it);
      break;
    }
  }
  job->queued = false;
  return true;
}

void Pool::dispatch(Grant grant, std::shared_ptr<Job> job) {
  std::shared_ptr<Pool> self = shared_from_this();
  if (grant.has_connection()) {
    std::shared_ptr<ConnectionThread> thread = grant.connection()->thread();
    if (!thread) {
      // A connection without a thread of its own (not opened by this pool) gets one now.
      thread = ConnectionThread::start();
      grant.connection()->set_thread(thread);
    }
    asio::post(thread->executor(), [self, grant = std::move(grant), job = std::move(job),
                                    outside = kelvor::OutsideWork()]() mutable {
      self->run_units(std::move(grant), std::move(job));
    });
    return;
  }
  std::shared_ptr<ConnectionThread> thread = ConnectionThread::start();
  asio::post(thread->executor(), [self, thread, grant = std::move(grant), job = std::move(job),
                                  outside = kelvor::OutsideWork()]() mutable {
    auto opened = self->connector_();
    if (!opened) {
      thread->finish();
      job->fail(std::move(opened).error());
      return;  // the slot passes on with the grant
    }
    (*opened)->set_thread(thread);
    grant.fill(std::move(*opened));
    self->run_units(std::move(grant), std::move(job));
  });
}

template <class Matches>
bool Pool::front_matches(Matches matches) const {
  std::lock_guard lock(mutex_);
  return !waiters_.empty() && waiters_.front().job && matches(*waiters_.front().job);
}

template <class Matches>
std::shared_ptr<Pool::Job> Pool::take_front_if(Matches matches) {
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) return nullptr;
  Queued& front = waiters_.front();
  if (!front.job || !matches(*front.job)) return nullptr;
  std::shared_ptr<Job> job = std::move(front.job);
  waiters_.pop_front();
  job->queued = false;
  return job;
}

namespace {

// Tests of a queued unit, for front_matches() and take_front_if().
constexpr auto is_read_only = [](const auto& job) { return job.access == UnitAccess::ReadOnly; };
constexpr auto is_query = [](const auto& job) { return job.batch_query() != nullptr; };
constexpr auto is_light_write = [](const auto& job) {
  return job.access == UnitAccess::LightWrite;
};

// Queries sent to the server together: at most this many (their parameters and results stay
// far below the socket buffers, which a connection that blocks while sending needs).
constexpr std::size_t kQueryBatchLimit = 32;

}  // namespace

void Pool::run_query_batch(Connection& connection, std::shared_ptr<Job> first) {
  std::vector<std::shared_ptr<Job>> jobs;
  jobs.push_back(std::move(first));
  while (jobs.size() < kQueryBatchLimit) {
    std::shared_ptr<Job> next = take_front_if(is_query);
    if (!next) break;
    jobs.push_back(std::move(next));
  }
  std::vector<BatchQuery> queries;
  queries.reserve(jobs.size());
  for (const std::shared_ptr<Job>& job : jobs) {
    job->log_query();
    queries.push_back(*job->batch_query());
  }
  std::vector<std::optional<Result<CompactRows, Error>>> results =
      connection.query_compact_batch(queries);
  // Those left without an answer by a lost connection go back to the front of the queue, in
  // their order, to run on another connection as they would have without the batch.
  std::vector<std::shared_ptr<Job>> again;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (results[i]) {
      jobs[i]->finish_query(std::move(*results[i]));
    } else {
      again.push_back(std::move(jobs[i]));
    }
  }
  if (again.empty()) return;
  std::lock_guard lock(mutex_);
  for (auto it = again.rbegin(); it != again.rend(); ++it) {
    (*it)->queued = true;
    waiters_.push_front(Queued{nullptr, std::move(*it)});
  }
}

namespace {

// Read-only units run together in one read transaction: at most this many.
constexpr int kReadBatchLimit = 64;
// LightWrite units committed together: at most this many.
constexpr std::size_t kLightWriteGroupLimit = 64;

Result<ExecResult, Error> execute_logged(Connection& connection, std::string_view sql) {
  KELVOR_INFO("kelvor_server::database::sql", "{}", sql);
  return connection.execute(sql, {});
}

}  // namespace

void Pool::run_light_writes(Connection& connection, std::shared_ptr<Job> job) {
  std::vector<std::shared_ptr<Job>> group;
  group.push_back(std::move(job));
  while (group.size() < kLightWriteGroupLimit) {
    std::shared_ptr<Job> more = take_front_if(is_light_write);
    if (!more) break;
    group.push_back(std::move(more));
  }
  // The statements that carry the group are logged in the spans of its first unit.
  log::TaskEntry entry(group.front()->task());
  // Without the lighter setting the units still run, committing as every write does.
  const bool light = execute_logged(connection, "PRAGMA synchronous = NORMAL").has_value();
  // Even a unit alone runs in the transaction: its reads and its write then take the file
  // locks once.
  bool committed = false;
  if (execute_logged(connection, "BEGIN IMMEDIATE")) {
    for (const auto& unit : group) unit->run_and_keep(connection);
    committed = execute_logged(connection, "COMMIT").has_value();
    // It may fail for want of a transaction (the engine ended it already): the units run
    // below show whether the connection still works.
    if (!committed) static_cast<void>(execute_logged(connection, "ROLLBACK"));
  }
  if (!committed) {
    // Again one by one after the group could not commit: each its own outcome.
    for (const auto& unit : group) unit->run_and_keep(connection);
  }
  // The setting is back before any caller goes on (and may end the spans logged in here).
  if (light && !execute_logged(connection, "PRAGMA synchronous = FULL")) connection.mark_broken();
  for (const auto& unit : group) unit->deliver_kept();
}

std::uint64_t Pool::last_submitted() const {
  std::lock_guard lock(mutex_);
  return submitted_;
}

void Pool::run_units(Grant grant, std::shared_ptr<Job> job) {
  Connection& connection = *grant.connection();
  // The number of read-only units run in the read transaction now open, if any.
  int batched = 0;
  // The read transaction's snapshot is taken by its first statement, after the units up to
  // this number were submitted: only those may share it, as a unit submitted later may
  // follow a commit (on another connection or in another process) that the snapshot lacks.
  std::uint64_t newest = 0;
  for (;;) {
    auto pending = connection.has_pending() ? connection.run_pending() : Result<void, Error>();
    if (!pending) {
      job->fail(std::move(pending).error());
    } else if (engine_ == Engine::Sqlite && job->access == UnitAccess::LightWrite) {
      run_light_writes(connection, std::move(job));
    } else {
      if (batched == 0 && engine_ == Engine::Sqlite && job->access == UnitAccess::ReadOnly &&
          front_matches(is_read_only)) {
        // Others are queued behind this one: open the read transaction they will share.
        newest = last_submitted();
        KELVOR_INFO("kelvor_server::database::sql", "BEGIN");
        if (connection.execute("BEGIN", {})) batched = 1;
      }
      if (batched == 0 && engine_ == Engine::Postgres && job->batch_query() &&
          front_matches(is_query)) {
        run_query_batch(connection, std::move(job));
      } else {
        job->run(connection);
      }
    }
    job.reset();
    if (batched > 0) {
      // Only units submitted before the read transaction's snapshot may share it.
      auto shares_snapshot = [newest](const Job& next) {
        return is_read_only(next) && next.seq <= newest;
      };
      if (batched < kReadBatchLimit && !connection.is_broken() &&
          (job = take_front_if(shares_snapshot))) {
        ++batched;
        continue;
      }
      batched = 0;
      KELVOR_INFO("kelvor_server::database::sql", "COMMIT");
      if (!connection.execute("COMMIT", {})) connection.mark_broken();
    }
    Next next = next_for(std::move(grant).take());
    if (next.job && next.grant.has_connection()) {
      // The next unit runs right here, with the same connection.
      job = std::move(next.job);
      grant = std::move(next.grant);
      continue;
    }
    serve(std::move(next));
    return;
  }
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
  std::shared_ptr<ConnectionThread> thread = ConnectionThread::start();
  auto work = [self] { return self->connector_(); };
  auto connection = co_await run_on(thread, work);
  // A failed connect drops the slot, which passes it on or gives it up.
  if (!connection) {
    thread->finish();
    co_return unexpected(std::move(connection).error());
  }
  (*connection)->set_thread(std::move(thread));
  co_return std::move(slot).into_lease(std::move(*connection));
}

asio::awaitable<Result<PooledConnection, Error>> Pool::prepare(Grant grant) {
  PooledConnection lease = std::move(grant).into_lease();
  Connection* raw = lease.get();
  // A savepoint rolled back by drop leaves statements to run before the next use.
  if (!raw->has_pending()) co_return std::move(lease);
  auto work = [raw] { return raw->run_pending(); };
  std::shared_ptr<ConnectionThread> thread = raw->thread();
  auto pending = thread ? co_await run_on(thread, work) : co_await kelvor::spawn_blocking(work);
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

asio::awaitable<Result<std::shared_ptr<Pool>, Error>> open_pool(std::string url) {
  auto engine = engine_for_url(url);
  if (!engine) co_return unexpected(std::move(engine).error());
  Pool::Connector connector = [url] { return open_connection(url); };
  auto pool = co_await Pool::open(*engine, std::move(connector), default_pool_options(*engine));
  if (!pool) co_return unexpected(std::move(pool).error());
  if (*engine == Engine::Sqlite) {
    PoolOptions options = default_pool_options(*engine);
    options.max_connections = kSqliteReadConnections;
    Pool::Connector reader = [url] { return open_sqlite_reader(url); };
    auto readers = co_await Pool::open(*engine, std::move(reader), options);
    if (readers) {
      (*pool)->set_readers(std::move(*readers));
    } else {
      KELVOR_DEBUG("kelvor_server::database::sql", "Reading connections are not used: {}",
                   readers.error().to_string());
    }
  }
  co_return std::move(*pool);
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
