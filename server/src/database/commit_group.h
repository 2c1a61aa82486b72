// Short write transactions of concurrent tasks, committed together where that saves syncs.
// On SQLite the pool's one connection syncs its log at every commit, so the jobs waiting at
// one time run in one transaction with one commit (a failed group is run again job by job,
// so one job's failure is its own). On PostgreSQL every job runs at once on its own
// connection: the server already shares one log flush between concurrent commits.
// A job is a unit of blocking statements: a whole group (or a whole job on PostgreSQL) runs
// in one trip to the connection's thread and back.
// Thread-safety: safe for concurrent use from any task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "database/sql/error.h"
#include "database/sql/link.h"
#include "kelvor/core/result.h"

namespace kelvor::server::database {

namespace asio = boost::asio;

class KelvorDatabase;

// The statements of one job, run on the connection's thread through `link`: inside a
// transaction, or for a job that needs no atomicity on PostgreSQL, outside any (each statement
// commits on its own). A job may run more than once (after its group failed) and must then
// start afresh, keeping nothing from an earlier run. It blocks the connection's thread, so it
// must not wait for anything else; on SQLite the group's transaction holds the pool's one
// connection.
using CommitJob = std::function<Result<void, sql::Error>(sql::Link&)>;

// Whether the statements of a job must commit as one.
enum class Atomicity { Together, Separately };

namespace detail {
struct CommitGroupState;
}  // namespace detail

// The group runner of one pool; copies of a KelvorDatabase share it.
class CommitGroups {
 public:
  CommitGroups();

  // Runs `job` and returns once its changes are committed (durable when the engine syncs at
  // commit), or with the failure of its own statements or of their commit. A caller that
  // stops waiting does not stop the job.
  asio::awaitable<Result<void, sql::Error>> run(const KelvorDatabase& database, CommitJob job,
                                                Atomicity atomicity = Atomicity::Together) const;

  // How many SQLite transactions have carried the jobs, and how many jobs they carried.
  struct Counts {
    std::uint64_t transactions = 0;
    std::uint64_t jobs = 0;
  };
  Counts counts_for_test() const;
  // Jobs queued and not yet taken into a group.
  std::size_t waiting_for_test() const;

 private:
  std::shared_ptr<detail::CommitGroupState> state_;
};

}  // namespace kelvor::server::database
