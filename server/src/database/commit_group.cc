#include "database/commit_group.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "database/mod.h"
#include "kelvor/core/log.h"
#include "kelvor/core/runtime.h"
#include "kelvor/core/sync.h"

namespace kelvor::server::database {

namespace detail {

// One job waiting for its group, and what became of it.
struct PendingJob {
  explicit PendingJob(CommitJob work) : work(std::move(work)), span(log::current_span()) {}
  CommitJob work;
  // The submitter's span: its statements are logged inside it.
  log::SpanRef span;
  Result<void, sql::Error> result;
  std::shared_ptr<Semaphore> done = Semaphore::create(0);
};

struct CommitGroupState {
  std::mutex mutex;
  std::deque<std::shared_ptr<PendingJob>> queue;
  bool draining = false;
  std::atomic<std::uint64_t> transactions{0};
  std::atomic<std::uint64_t> jobs{0};
};

}  // namespace detail

namespace {

using detail::CommitGroupState;
using detail::PendingJob;

// Jobs carried by one transaction at most: bounds how long one commit keeps the others out.
constexpr std::size_t kMaxJobsPerGroup = 128;

// One job in a transaction of its own, on the connection in hand.
Result<void, sql::Error> run_alone(sql::Link& link, const PendingJob& job) {
  log::SpanScope scope(job.span);
  return link.transaction([&job](sql::Link& txn) { return job.work(txn); });
}

// Runs the group in one transaction; when any job or the commit fails, nothing of it stays
// and every job runs again alone, so each gets the outcome of its own statements. All of it
// is one unit on the connection's thread.
void run_group_on(sql::Link& link, CommitGroupState& state,
                  const std::vector<std::shared_ptr<PendingJob>>& group) {
  ++state.transactions;
  if (group.size() == 1) {
    group.front()->result = run_alone(link, *group.front());
    return;
  }
  auto together = link.transaction([&group](sql::Link& txn) -> Result<void, sql::Error> {
    for (const auto& job : group) {
      log::SpanScope scope(job->span);
      auto result = job->work(txn);
      if (!result) return result;
    }
    return {};
  });
  if (together) {
    for (const auto& job : group) job->result = Result<void, sql::Error>{};
    return;
  }
  for (const auto& job : group) {
    ++state.transactions;
    job->result = run_alone(link, *job);
  }
}

asio::awaitable<void> run_group(std::shared_ptr<CommitGroupState> state, KelvorDatabase database,
                                std::vector<std::shared_ptr<PendingJob>> group) {
  state->jobs += group.size();
  // The unit owns what it uses: it runs to its end even when this task is gone.
  auto unit = [state, group](sql::Link& link) -> Result<void, sql::Error> {
    run_group_on(link, *state, group);
    return {};
  };
  auto ran = co_await database.pool()->run(std::move(unit));
  if (!ran) {
    // No connection came (time-out, failed connect): every job of the group fails with it.
    for (const auto& job : group) job->result = unexpected(ran.error());
  }
}

// Runs groups while jobs wait; the last one out leaves the state idle.
asio::awaitable<void> drain(std::shared_ptr<CommitGroupState> state, KelvorDatabase database) {
  for (;;) {
    std::vector<std::shared_ptr<PendingJob>> group;
    {
      std::lock_guard lock(state->mutex);
      if (state->queue.empty()) {
        state->draining = false;
        break;
      }
      while (!state->queue.empty() && group.size() < kMaxJobsPerGroup) {
        group.push_back(std::move(state->queue.front()));
        state->queue.pop_front();
      }
    }
    co_await run_group(state, database, group);
    for (const auto& job : group) SemaphorePermit(job->done).release();
  }
}

}  // namespace

CommitGroups::CommitGroups() : state_(std::make_shared<CommitGroupState>()) {}

asio::awaitable<Result<void, sql::Error>> CommitGroups::run(const KelvorDatabase& database,
                                                            CommitJob job,
                                                            Atomicity atomicity) const {
  KelvorDatabase db = database;
  if (db.engine() != sql::Engine::Sqlite) {
    if (atomicity == Atomicity::Separately) {
      auto unit = [job = std::move(job)](sql::Link& link) { return job(link); };
      co_return co_await db.pool()->run(std::move(unit));
    }
    auto unit = [job = std::move(job)](sql::Link& link) {
      return link.transaction([&job](sql::Link& txn) { return job(txn); });
    };
    co_return co_await db.pool()->run(std::move(unit));
  }
  auto pending = std::make_shared<PendingJob>(std::move(job));
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(pending);
    start = !state_->draining;
    state_->draining = true;
  }
  // The groups run in a task of their own: a waiter that goes away stops nothing.
  if (start) {
    // The groups belong to no request; each job's statements enter its own submitter's span.
    log::SpanScope no_request(nullptr);
    spawn_detached(drain(state_, std::move(db)), std::string(kLogTarget));
  }
  SemaphorePermit finished = co_await pending->done->acquire();
  co_return pending->result;
}

std::size_t CommitGroups::waiting_for_test() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

CommitGroups::Counts CommitGroups::counts_for_test() const {
  return Counts{state_->transactions.load(), state_->jobs.load()};
}

}  // namespace kelvor::server::database
