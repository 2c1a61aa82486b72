// One connection to a database engine: the blocking driver interface behind the pool. A
// connection is used by one task at a time (the pool hands it out exclusively); every call
// blocks, so callers run it on the connection's own thread (see ConnectionThread), or on the
// blocking pool when it has none. Drivers keep the statements they prepared for reuse.
// Thread-safety: not thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/sql/connection_thread.h"
#include "database/sql/error.h"
#include "database/sql/value.h"
#include "kelvor/core/result.h"

namespace kelvor::server::database::sql {

// One query of a batch (read-only) or one statement of PipelinedQueries (which may write):
// its text and bound parameters.
struct BatchQuery {
  std::string_view sql;
  std::span<const Value> params;
};

struct ExecResult {
  // Rows inserted, updated or deleted by the statement.
  std::uint64_t rows_affected = 0;
  // SQLite: the connection's last inserted row id after the statement; PostgreSQL: 0.
  std::int64_t last_insert_id = 0;
};

// The answer to a query sent by PipelinedQueries::send, under the number send gave it.
struct PipelinedAnswer {
  std::uint64_t ticket = 0;
  Result<CompactRows, Error> rows;
};

// Statements sent on a connection without waiting for their answers, between begin() and
// end(): the connection's socket is non-blocking and watched by the caller, who calls flush()
// while the socket takes more and receive() when it is readable. No call blocks. Each
// statement runs alone, in its own implicit transaction, which has committed when its answer
// comes, and sees every commit made before it started; a failing one fails only itself (and
// kept nothing). When the connection is lost, the statement whose answer was awaited gets its
// own failure, when it had one, or the connection's error, and the others in flight get none
// (they did not run, or their answer is unknown: a write among them may have committed).
class PipelinedQueries {
 public:
  virtual ~PipelinedQueries() = default;
  // Switches the connection to non-blocking pipelined use; returns the socket to watch.
  // Only on a connection with no transaction open.
  virtual Result<int, Error> begin() = 0;
  // Back to blocking use, with no query in flight; a failure marks the connection broken.
  virtual void end() = 0;
  // Queues one query; its text and parameters must stay valid until its answer came.
  // Fails (the connection then broken) when it could not be queued.
  virtual Result<std::uint64_t, Error> send(BatchQuery query) = 0;
  // Passes queued queries to the socket as far as it takes them; true when some are left
  // (wait until the socket is writable). Fails when the connection is lost.
  virtual Result<bool, Error> flush() = 0;
  // Reads what arrived and adds the answers it completed to `out`, in any order. Fails when
  // the connection is lost (after adding the awaited query's answer, as above).
  virtual Result<void, Error> receive(std::vector<PipelinedAnswer>& out) = 0;
  // Queries sent and not yet answered.
  virtual std::size_t in_flight() const = 0;
};

class Connection {
 public:
  Connection() : serial_(next_serial_.fetch_add(1, std::memory_order_relaxed)) {}
  // Lets the connection's thread end, if it has one.
  virtual ~Connection();

  virtual Engine engine() const = 0;

  // Runs one statement with its bound parameters. SQL text uses $1, $2, ... placeholders on
  // both engines. Fails with the engine's error, classified by constraint.
  virtual Result<ExecResult, Error> execute(std::string_view sql,
                                            std::span<const Value> params) = 0;
  // Runs one statement and returns all its rows.
  virtual Result<std::vector<Row>, Error> query(std::string_view sql,
                                                std::span<const Value> params) = 0;
  // The same rows in compact form (see CompactRows). The default reads them with query().
  virtual Result<CompactRows, Error> query_compact(std::string_view sql,
                                                   std::span<const Value> params);

  // Runs read-only queries on a connection with no transaction open and returns, in order,
  // each one's rows or error: a failing query fails only its own entry, the others run as
  // they would alone, each seeing every commit made before the batch started. When the
  // connection is lost, the query it was lost on has the error and those after it have no
  // entry (they did not run, or their answer is unknown), to be run elsewhere. The default
  // runs them one after another with query_compact; the PostgreSQL driver sends them
  // together, in one round trip.
  virtual std::vector<std::optional<Result<CompactRows, Error>>> query_compact_batch(
      std::span<const BatchQuery> queries);

  // The connection's pipelined side, when its driver has one (PostgreSQL), else null.
  virtual PipelinedQueries* pipelined() { return nullptr; }

  // Use from a thread that must not wait (SQLite). Between begin_without_waiting() and
  // end_without_waiting(), a statement that finds the database locked by another connection
  // fails at once instead of retrying for the busy time-out, and met_lock() tells that it
  // happened; a commit that would checkpoint the write-ahead log leaves the checkpoint, which
  // syncs the database file, to run_due_checkpoint() (checkpoint_due()). False when the driver
  // has no such mode; nothing changed then.
  virtual bool begin_without_waiting() { return false; }
  virtual void end_without_waiting() {}
  virtual bool met_lock() const { return false; }
  virtual bool checkpoint_due() const { return false; }
  // Runs the checkpoint left by a commit, if one is due.
  virtual void run_due_checkpoint() {}

  // Whether the connection is unusable (transport lost, or state we could not restore).
  virtual bool is_broken() const { return broken_; }
  void mark_broken() { broken_ = true; }

  // Statements to run before the next use (the rollback of an abandoned savepoint). Runs and
  // clears them; a failure marks the connection broken.
  Result<void, Error> run_pending();
  void add_pending(std::string sql) { pending_.push_back(std::move(sql)); }
  bool has_pending() const { return !pending_.empty(); }

  // The thread that owns this connection (set by the pool when it opens one), or null.
  const std::shared_ptr<ConnectionThread>& thread() const { return thread_; }
  void set_thread(std::shared_ptr<ConnectionThread> thread) { thread_ = std::move(thread); }

  // A number no other connection of this process has: tells a reopened connection from the
  // one it replaced.
  std::uint64_t serial() const { return serial_; }

  std::chrono::steady_clock::time_point created_at() const { return created_at_; }
  std::chrono::steady_clock::time_point last_released_at() const { return last_released_at_; }
  void set_last_released_at(std::chrono::steady_clock::time_point t) { last_released_at_ = t; }

 private:
  static inline std::atomic<std::uint64_t> next_serial_{1};

  bool broken_ = false;
  std::uint64_t serial_;
  std::shared_ptr<ConnectionThread> thread_;
  std::vector<std::string> pending_;
  std::chrono::steady_clock::time_point created_at_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_released_at_ = created_at_;
};

// Opens a SQLite connection from a "sqlite:" URL. The file is opened, not created, unless the
// URL asks for it (mode=rwc). Foreign keys are switched on and the busy time-out is 5 s.
Result<std::unique_ptr<Connection>, Error> open_sqlite(std::string_view url);
// Opens a connection that only reads, beside the one open_sqlite opened on a file database in
// write-ahead-log mode: the same file and settings, with writes refused. Fails for a memory
// database, a read-only or shared-cache URL, and a database without the write-ahead log.
Result<std::unique_ptr<Connection>, Error> open_sqlite_reader(std::string_view url);

// Opens a PostgreSQL connection from a "postgres:"/"postgresql:" URL, with
// client_min_messages set to warning.
Result<std::unique_ptr<Connection>, Error> open_postgres(std::string_view url);

// The engine a URL selects by its scheme; fails with the "has no supporting driver" message
// (the URL's password masked) for any other scheme.
Result<Engine, Error> engine_for_url(std::string_view url);

// Opens a connection with the driver the URL's scheme selects.
Result<std::unique_ptr<Connection>, Error> open_connection(std::string_view url);

// The first keyword of a statement, upper-cased ("SELECT", "CREATE", ...; at most 16 letters).
std::string statement_keyword(std::string_view sql);

// A statement with its $N placeholders rewritten to SQLite's anonymous "?", which SQLite binds
// by position; `params` holds, for each "?" in order, the N it stood for (a $N may appear
// several times and in any order). Quoted text is left untouched.
struct SqliteStatementText {
  std::string sql;
  std::vector<std::size_t> params;
};
SqliteStatementText to_sqlite_placeholders(std::string_view sql);

}  // namespace kelvor::server::database::sql
