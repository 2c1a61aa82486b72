#include "database/sql/pool.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unordered_map>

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
      note_queue();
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
  note_queue();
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
    note_queue();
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
    // Woken under the lock (the channel never runs the waiter inline): the waiter takes its
    // grant under this lock too, so this side is done with it, and lets go of it, before the
    // waiter can be done and its task's context gone.
    front.waiter->channel.try_send(boost::system::error_code());
  } else if (front.job) {
    front.job->queued = false;
    next.job = std::move(front.job);
    next.grant = std::move(grant);
  }
  return next;
}

void Pool::serve(Next next) {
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
      note_queue();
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
  note_queue();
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
  note_queue();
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
  note_queue();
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

Pool::Grant Pool::take_for_pipeline() {
  std::shared_ptr<Pool> self = shared_from_this();
  std::vector<std::unique_ptr<Connection>> to_close;
  Grant grant;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      take_unusable_idle(to_close);
      if (!idle_.empty() && !idle_.back()->has_pending()) {
        grant = Grant(self, std::move(idle_.back()));
        idle_.pop_back();
      }
    }
  }
  for (auto& connection : to_close) close_connection(std::move(connection));
  return grant;
}

// The pipelined queries of one pool on one I/O thread: the connection the thread holds for
// them, its socket watched by the thread's own event loop, and the callers awaiting answers.
// Touched only on its thread.
class Pool::Pipeline : public std::enable_shared_from_this<Pool::Pipeline> {
 public:
  // An answer, or none when the query was not sent or was left unanswered.
  using Answer = std::optional<Result<CompactRows, Error>>;

  Pipeline(asio::io_context& context, std::weak_ptr<Pool> pool)
      : context_(context), pool_(std::move(pool)), linger_(context) {}
  ~Pipeline() { release(); }

  const std::weak_ptr<Pool>& pool() const { return pool_; }

  // Sends the query and completes with its answer (see Answer). A statement that is not
  // `rerunnable` and whose answer a lost connection took gets the connection's error instead
  // of no answer: it may have run.
  asio::awaitable<Answer> query(BatchQuery query, bool rerunnable) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(Answer)>(
        [](auto handler, Pipeline* self, BatchQuery query, bool rerunnable) {
          self->start(query, rerunnable, std::move(handler));
        },
        asio::use_awaitable, this, query, rerunnable);
  }

  // The event loop is going away: callers are dropped, the connection goes back.
  void shutdown() {
    linger_.cancel();
    waiters_.clear();
    release();
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(Answer answer) = 0;
    bool rerunnable = true;  // whether a lost answer may leave it to run again
  };
  template <class Handler>
  struct WaiterOf final : Waiter {
    explicit WaiterOf(Handler h) : handler(std::move(h)) {}
    void complete(Answer answer) override {
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [handler = std::move(handler), answer = std::move(answer)]() mutable {
        std::move(handler)(std::move(answer));
      });
    }
    Handler handler;
  };

  template <class Handler>
  void start(BatchQuery query, bool rerunnable, Handler handler) {
    auto waiter = std::make_unique<WaiterOf<Handler>>(std::move(handler));
    waiter->rerunnable = rerunnable;
    if (!usable()) {
      // Not sent: it runs as a unit.
      waiter->complete(std::nullopt);
      return;
    }
    auto ticket = queries_->send(query);
    if (!ticket) {
      Error error = ticket.error();
      waiter->complete(Answer(unexpected(std::move(ticket).error())));
      lost(std::move(error));
      return;
    }
    // Logged in the caller's spans: this runs in its task.
    KELVOR_INFO("kelvor_server::database::sql", "{}", query.sql);
    waiters_.emplace(*ticket, std::move(waiter));
    schedule_flush();
    want_read();
  }

  // Whether queries may go out now, taking a connection when the thread holds none.
  bool usable() {
    if (grant_) {
      if (!must_release()) return true;
      // Units or leases wait: they get this connection once its queries are answered.
      if (waiters_.empty()) release();
      return false;
    }
    std::shared_ptr<Pool> pool = pool_.lock();
    if (!pool || pool->has_waiters()) return false;
    Grant grant = pool->take_for_pipeline();
    if (!grant) return false;
    PipelinedQueries* queries = grant.connection()->pipelined();
    if (queries == nullptr) return false;  // the grant gives the connection back
    auto socket = queries->begin();
    if (!socket) return false;
    socket_.emplace(context_);
    boost::system::error_code ec;
    socket_->assign(*socket, ec);
    if (ec) {
      socket_.reset();
      queries->end();
      return false;
    }
    ++generation_;
    held_ = std::move(pool);
    grant_ = std::move(grant);
    queries_ = queries;
    return true;
  }

  bool must_release() const {
    const Connection& connection = *grant_.connection();
    return connection.is_broken() || held_->has_waiters() ||
           Clock::now() - connection.created_at() >= held_->options_.max_lifetime;
  }

  void schedule_flush() {
    if (flush_posted_) return;
    flush_posted_ = true;
    // Queries sent in this turn of the event loop leave together.
    asio::post(context_, [self = shared_from_this()] {
      self->flush_posted_ = false;
      self->flush();
    });
  }

  void flush() {
    if (!queries_) return;
    auto more = queries_->flush();
    if (!more) {
      lost(std::move(more).error());
    } else if (*more) {
      want_write();
    }
  }

  void want_write() {
    if (writing_) return;
    writing_ = true;
    socket_->async_wait(
        asio::posix::stream_descriptor::wait_write,
        [self = shared_from_this(), generation = generation_](const boost::system::error_code& ec) {
          if (generation != self->generation_) return;
          self->writing_ = false;
          if (!ec) self->flush();
        });
  }

  void want_read() {
    if (reading_) return;
    reading_ = true;
    socket_->async_wait(
        asio::posix::stream_descriptor::wait_read,
        [self = shared_from_this(), generation = generation_](const boost::system::error_code& ec) {
          if (generation != self->generation_) return;
          self->reading_ = false;
          if (ec) {
            self->lost(Error::connection(ec.message()));
          } else {
            self->readable();
          }
        });
  }

  void readable() {
    std::vector<PipelinedAnswer> answers;
    auto received = queries_->receive(answers);
    for (PipelinedAnswer& answer : answers) {
      auto found = waiters_.find(answer.ticket);
      if (found == waiters_.end()) continue;
      found->second->complete(Answer(std::move(answer.rows)));
      waiters_.erase(found);
    }
    if (!received) {
      lost(std::move(received).error());
      return;
    }
    if (queries_->in_flight() > 0) {
      want_read();
      return;
    }
    if (must_release()) {
      release();
      return;
    }
    idle_since_ = Clock::now();
    arm_linger(idle_since_ + kLinger);
  }

  void arm_linger(Clock::time_point at) {
    if (linger_armed_) return;
    linger_armed_ = true;
    linger_.expires_at(at);
    linger_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      self->linger_armed_ = false;
      if (ec || !self->grant_ || self->queries_->in_flight() > 0) return;
      Clock::time_point end = self->idle_since_ + kLinger;
      if (Clock::now() >= end || self->must_release()) {
        self->release();
      } else {
        self->arm_linger(end);
      }
    });
  }

  // The connection is lost with `error`: whoever still waits runs its statement as a unit,
  // but for a write that must not run twice, which fails with the error (it may have run).
  void lost(const Error& error) {
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& [ticket, waiter] : waiters) {
      if (waiter->rerunnable) {
        waiter->complete(std::nullopt);
      } else {
        waiter->complete(Answer(unexpected(error)));
      }
    }
    release();
  }

  // Gives the connection back to the pool.
  void release() {
    if (!grant_) return;
    ++generation_;
    reading_ = false;
    writing_ = false;
    if (socket_) {
      // The socket belongs to the connection: it is only unwatched, never closed here.
      static_cast<void>(socket_->release());
      socket_.reset();
    }
    queries_->end();
    queries_ = nullptr;
    Grant grant = std::move(grant_);
    held_.reset();
  }

  asio::io_context& context_;
  std::weak_ptr<Pool> pool_;
  std::shared_ptr<Pool> held_;  // while a connection is held
  Grant grant_;
  PipelinedQueries* queries_ = nullptr;
  std::optional<asio::posix::stream_descriptor> socket_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Waiter>> waiters_;
  asio::steady_timer linger_;
  Clock::time_point idle_since_{};
  // Counts the connections taken, so that waits on the socket of an earlier one do nothing.
  std::uint64_t generation_ = 0;
  bool reading_ = false;
  bool writing_ = false;
  bool flush_posted_ = false;
  bool linger_armed_ = false;
};

// The pipelines of an I/O thread's event loop, one per pool, which end with the loop.
class PipelineService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit PipelineService(asio::execution_context& context)
      : asio::execution_context::service(context) {
    // The services that watch sockets are made first, so that they are shut down after
    // this one, which gives its sockets back.
    asio::posix::stream_descriptor probe(static_cast<asio::io_context&>(context));
  }

  std::shared_ptr<Pool::Pipeline> find(const std::shared_ptr<Pool>& pool,
                                       asio::io_context& context) {
    std::shared_ptr<Pool::Pipeline> found;
    std::erase_if(pipelines_, [&](const std::shared_ptr<Pool::Pipeline>& pipeline) {
      std::shared_ptr<Pool> owner = pipeline->pool().lock();
      if (owner == pool) found = pipeline;
      return owner == nullptr;
    });
    if (!found) {
      found = std::make_shared<Pool::Pipeline>(context, pool);
      pipelines_.push_back(found);
    }
    return found;
  }

 private:
  void shutdown() override {
    auto pipelines = std::move(pipelines_);
    pipelines_.clear();
    for (auto& pipeline : pipelines) pipeline->shutdown();
  }

  std::vector<std::shared_ptr<Pool::Pipeline>> pipelines_;
};

namespace {

// The event loop the caller runs on when it is an I/O thread of the runtime (one thread runs
// each), else null.
asio::io_context* worker_context_here(const asio::any_io_executor& executor) {
  const asio::io_context::executor_type* inner = nullptr;
  if (const auto* task = executor.target<TaskExecutor<asio::io_context::executor_type>>()) {
    inner = &task->inner();
  } else {
    inner = executor.target<asio::io_context::executor_type>();
  }
  if (inner == nullptr || !inner->running_in_this_thread()) return nullptr;
  asio::io_context* context = &inner->context();
  thread_local Runtime* known_runtime = nullptr;
  thread_local asio::io_context* known_context = nullptr;
  thread_local bool known_worker = false;
  Runtime* runtime = Runtime::current();
  if (runtime != known_runtime || context != known_context) {
    known_runtime = runtime;
    known_context = context;
    known_worker = false;
    for (std::size_t i = 0; runtime != nullptr && i < runtime->worker_count(); ++i) {
      if (&runtime->context(i) == context) known_worker = true;
    }
  }
  return known_worker ? context : nullptr;
}

}  // namespace

Pool::Grant Pool::take_idle_here(const asio::any_io_executor& executor) {
  if (engine_ != Engine::Sqlite || has_waiters() || worker_context_here(executor) == nullptr) {
    return Grant();
  }
  std::shared_ptr<Pool> self = shared_from_this();
  Grant grant;
  {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || !waiters_.empty() || idle_.empty()) return Grant();
    Connection& idle = *idle_.back();
    // A connection due for closing, or with statements to run first, is left to the queue.
    if (idle.has_pending() || idle.is_broken() || expired(idle, Clock::now())) return Grant();
    grant = Grant(self, std::move(idle_.back()));
    idle_.pop_back();
  }
  return grant;
}

bool Pool::begin_here(Connection& connection) {
  if (!connection.begin_without_waiting()) return false;
  // Committed as a LightWrite unit is (see run_light_writes).
  if (!execute_logged(connection, "PRAGMA synchronous = NORMAL")) {
    connection.end_without_waiting();
    return false;
  }
  if (!execute_logged(connection, "BEGIN IMMEDIATE")) {
    if (!execute_logged(connection, "PRAGMA synchronous = FULL")) connection.mark_broken();
    connection.end_without_waiting();
    return false;
  }
  return true;
}

bool Pool::end_here(Grant grant, bool ran) {
  Connection& connection = *grant.connection();
  // Takes the LightWrite units queued at the front into the open transaction (beside `own`
  // units run already), commits it unless a statement met a lock, and sends them their
  // results, or puts them back at the queue's front in their order, for the connection's
  // thread to run them again. Whether it committed.
  auto commit_group = [&](std::size_t own) {
    std::vector<std::shared_ptr<Job>> group;
    while (group.size() + own < kLightWriteGroupLimit && !connection.met_lock()) {
      std::shared_ptr<Job> more = take_front_if(is_light_write);
      if (!more) break;
      more->run_and_keep(connection);
      group.push_back(std::move(more));
    }
    bool committed = !connection.met_lock() && execute_logged(connection, "COMMIT").has_value();
    if (!committed) static_cast<void>(execute_logged(connection, "ROLLBACK"));
    if (committed) {
      for (const auto& unit : group) unit->deliver_kept();
    } else if (!group.empty()) {
      std::lock_guard lock(mutex_);
      for (auto it = group.rbegin(); it != group.rend(); ++it) {
        (*it)->queued = true;
        waiters_.push_front(Queued{nullptr, std::move(*it)});
      }
      note_queue();
    }
    return committed;
  };
  bool committed = false;
  if (ran) {
    // Units that came while this one ran would otherwise wait for the connection's thread
    // and cost a hop there and one back: they share this transaction and its commit.
    committed = commit_group(1);
    // Those that came during that commit make one more group here.
    if (committed && front_matches(is_light_write) && connection.begin_without_waiting() &&
        execute_logged(connection, "BEGIN IMMEDIATE")) {
      static_cast<void>(commit_group(0));
    }
    if (!execute_logged(connection, "PRAGMA synchronous = FULL")) connection.mark_broken();
    connection.end_without_waiting();
  }
  if (connection.checkpoint_due()) {
    // The checkpoint syncs the database file: it runs on the connection's own thread, which
    // then gives the connection back.
    std::shared_ptr<ConnectionThread> thread = connection.thread();
    auto checkpoint = [grant = std::move(grant), outside = kelvor::OutsideWork()]() mutable {
      grant.connection()->run_due_checkpoint();
    };
    if (thread) {
      asio::post(thread->executor(), std::move(checkpoint));
    } else {
      asio::post(kelvor::blocking_pool(), std::move(checkpoint));
    }
  }
  return committed;
}

asio::awaitable<Result<CompactRows, Error>> Pool::query(std::string_view sql,
                                                        std::vector<Value> params) {
  if (engine_ != Engine::Postgres)
    return run(QueryWork{sql, std::move(params)}, UnitAccess::ReadOnly);
  return query_pipelined(sql, std::move(params), std::nullopt);
}

asio::awaitable<Result<CompactRows, Error>> Pool::write(std::string_view sql,
                                                        std::vector<Value> params, Rerun rerun) {
  if (engine_ != Engine::Postgres) return run(WriteWork{sql, std::move(params)});
  return query_pipelined(sql, std::move(params), rerun);
}

asio::awaitable<Result<CompactRows, Error>> Pool::query_pipelined(std::string_view sql,
                                                                  std::vector<Value> params,
                                                                  std::optional<Rerun> write) {
  auto executor = co_await asio::this_coro::executor;
  if (asio::io_context* context = worker_context_here(executor)) {
    std::shared_ptr<Pipeline> pipeline =
        asio::use_service<PipelineService>(*context).find(shared_from_this(), *context);
    auto sending = pipeline->query(BatchQuery{sql, params}, !write || *write == Rerun::Safe);
    std::optional<Result<CompactRows, Error>> answer = co_await std::move(sending);
    if (answer) co_return std::move(*answer);
  }
  if (write) {
    auto writing = run(WriteWork{sql, std::move(params)});
    co_return co_await std::move(writing);
  }
  auto running = run(QueryWork{sql, std::move(params)}, UnitAccess::ReadOnly);
  co_return co_await std::move(running);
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
