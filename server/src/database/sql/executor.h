// Running statements: the common interface of the pool handle, a held connection (Session)
// and a transaction, with the generic row services built on it (insert returning the new id,
// update by id returning the row, insert ON CONFLICT DO NOTHING counting inserted rows).
// Every statement is logged at INFO as its SQL text (never its bound values) and runs on its
// connection's own thread. Thread-safety: a Session or Transaction is used by one task at a
// time.
//
// One hop per unit of work: each awaited statement is one trip to the connection's thread
// and back. A group of statements that needs nothing asynchronous in between (a lookup and
// its follow-up, or a whole transaction) can go in one trip with run():
//
//   auto result = co_await database.run([&](sql::Link& link) -> Result<Row, sql::Error> {
//     return link.transaction([&](sql::Link& txn) -> Result<Row, sql::Error> {
//       KELVOR_ASSIGN_OR_RETURN(auto rows, txn.query("SELECT ...", params));
//       ...
//     });
//   });
//
// On the pool handle run() takes a connection like a single statement does; on a Session or
// Transaction it uses the held connection (inside the transaction). The work blocks the
// connection's thread, so it must not wait for anything else.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/sql/connection.h"
#include "database/sql/link.h"
#include "database/sql/pool.h"
#include "kelvor/core/result.h"
#include "kelvor/core/runtime.h"

namespace kelvor::server::database::sql {

namespace asio = boost::asio;

// The log target of statement logging.
inline constexpr std::string_view kStatementLogTarget = "kelvor_server::database::sql";

// Writes `name` between double quotes, doubling any quote inside.
std::string quote_ident(std::string_view name);

// Appends a condition testing `expression` against a list of values: "expression IN ($k,
// ...)" with the values appended to `params`, or, for an empty list, a constant condition
// that is false (true for NOT IN), because PostgreSQL refuses an empty IN list.
std::string in_list(std::string_view expression, std::vector<Value> values,
                    std::vector<Value>& params, bool negate = false);

// Runs `f` on the thread of `connection` (held by the caller), or on the blocking pool when it
// has none, and resumes the caller on its own executor with f's result.
template <class F>
asio::awaitable<std::invoke_result_t<F>> on_connection_thread(Connection* connection, F f) {
  if (!connection->thread()) co_return co_await kelvor::spawn_blocking(std::move(f));
  co_return co_await run_on(connection->thread(), std::move(f));
}

// Runs one statement on a connection held by the caller (pending clean-up statements first).
asio::awaitable<Result<ExecResult, Error>> execute_on(Connection* connection, std::string sql,
                                                      std::vector<Value> params);
asio::awaitable<Result<std::vector<Row>, Error>> query_on(Connection* connection, std::string sql,
                                                          std::vector<Value> params);

class Transaction;

class Executor {
 public:
  virtual ~Executor() = default;

  virtual Engine engine() const = 0;
  // Runs one statement; returns the affected-row count (unsigned 64-bit).
  virtual asio::awaitable<Result<ExecResult, Error>> execute(std::string sql,
                                                             std::vector<Value> params = {}) = 0;
  // Runs one statement and returns all its rows at once.
  virtual asio::awaitable<Result<std::vector<Row>, Error>> query_all(
      std::string sql, std::vector<Value> params = {}) = 0;
  // Opens a transaction (on a transaction: a savepoint). It rolls back unless committed.
  virtual asio::awaitable<Result<Transaction, Error>> begin() = 0;

  // The first row, or nullopt when there is none.
  asio::awaitable<Result<std::optional<Row>, Error>> query_one(std::string sql,
                                                               std::vector<Value> params = {});

  // Runs `work(link)` on this executor's connection thread in one hop (see the top of this
  // file) and returns its result, a Result<T, Error>. `work` is moved into the unit.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&, Link&>> run(F work);

  // Inserts one row of the given columns and returns its generated "id": RETURNING on
  // PostgreSQL, the last inserted row id on SQLite.
  asio::awaitable<Result<std::int64_t, Error>> insert_row(std::string table, ColumnValues values);
  // INSERT ... ON CONFLICT (column) DO NOTHING without RETURNING; the number inserted.
  asio::awaitable<Result<std::uint64_t, Error>> insert_row_on_conflict_do_nothing(
      std::string table, ColumnValues values, std::string conflict_column);
  // Updates the given columns of the row with this id and returns the updated row. Fails
  // with RecordNotUpdated when no row has the id; on SQLite the row is read back after the
  // update and a vanished row fails with "Failed to find updated item".
  asio::awaitable<Result<Row, Error>> update_row_by_id(std::string table, std::int64_t id,
                                                       ColumnValues values);

  // Row-model forms: `ActiveModel` gives kTable, the optional `id` and values().
  template <class ActiveModel>
  asio::awaitable<Result<std::int64_t, Error>> insert(const ActiveModel& model) {
    return insert_row(std::string(ActiveModel::kTable), model.values());
  }
  template <class ActiveModel>
  asio::awaitable<Result<std::uint64_t, Error>> insert_on_conflict_do_nothing(
      const ActiveModel& model, std::string_view conflict_column) {
    return insert_row_on_conflict_do_nothing(std::string(ActiveModel::kTable), model.values(),
                                             std::string(conflict_column));
  }
  // Updates the set columns of the row whose id is set and returns it decoded.
  template <class ActiveModel>
  asio::awaitable<Result<typename ActiveModel::Model, Error>> update(ActiveModel model);

 protected:
  // The connection this executor holds (a session or transaction), or null for a handle
  // that takes one from `units_pool()` per unit.
  virtual Result<Connection*, Error> held_connection() const { return nullptr; }
  virtual std::shared_ptr<Pool> units_pool() const { return nullptr; }
};

// Exclusive use of one connection outside any transaction (statements commit on their own).
// Needed where per-connection state must hold across statements, such as a pragma.
class Session final : public Executor {
 public:
  explicit Session(PooledConnection lease)
      : lease_(std::make_shared<PooledConnection>(std::move(lease))) {}

  Engine engine() const override { return (*lease_)->engine(); }
  asio::awaitable<Result<ExecResult, Error>> execute(std::string sql,
                                                     std::vector<Value> params = {}) override;
  asio::awaitable<Result<std::vector<Row>, Error>> query_all(
      std::string sql, std::vector<Value> params = {}) override;
  asio::awaitable<Result<Transaction, Error>> begin() override;

  Connection* connection() const { return lease_->get(); }

 protected:
  Result<Connection*, Error> held_connection() const override { return lease_->get(); }

 private:
  std::shared_ptr<PooledConnection> lease_;
};

// A transaction or savepoint on one connection. Dropped without commit it rolls back: a
// transaction taken from the pool rolls back in a detached task that holds the connection
// until done; a savepoint or a transaction on a Session rolls back before the connection's
// next statement. A savepoint must not outlive its parent's use of the connection.
class Transaction final : public Executor {
 public:
  Transaction(Transaction&& other) noexcept
      : lease_(std::move(other.lease_)),
        engine_(other.engine_),
        depth_(other.depth_),
        owns_(other.owns_) {
    other.lease_.reset();
  }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() override;

  Engine engine() const override { return engine_; }
  asio::awaitable<Result<ExecResult, Error>> execute(std::string sql,
                                                     std::vector<Value> params = {}) override;
  asio::awaitable<Result<std::vector<Row>, Error>> query_all(
      std::string sql, std::vector<Value> params = {}) override;
  // A savepoint inside this transaction.
  asio::awaitable<Result<Transaction, Error>> begin() override;
  // Commits (releases the savepoint). Afterwards the transaction is finished and further
  // statements fail.
  asio::awaitable<Result<void, Error>> commit();

  // 0 for a transaction, 1.. for nested savepoints.
  int depth() const { return depth_; }

  // Opens a transaction on `lease`. `owns` marks a connection taken from the pool for this
  // transaction alone.
  static asio::awaitable<Result<Transaction, Error>> begin_on(
      std::shared_ptr<PooledConnection> lease, bool owns);

 protected:
  Result<Connection*, Error> held_connection() const override { return live(); }

 private:
  Transaction(std::shared_ptr<PooledConnection> lease, int depth, bool owns)
      : lease_(std::move(lease)), engine_((*lease_)->engine()), depth_(depth), owns_(owns) {}
  Result<Connection*, Error> live() const;

  std::shared_ptr<PooledConnection> lease_;
  Engine engine_;
  int depth_ = 0;
  bool owns_ = false;
};

template <class F>
asio::awaitable<std::invoke_result_t<F&, Link&>> Executor::run(F work) {
  using R = std::invoke_result_t<F&, Link&>;
  if (std::shared_ptr<Pool> pool = units_pool()) co_return co_await pool->run(std::move(work));
  Result<Connection*, Error> held = held_connection();
  if (!held) co_return R(unexpected(std::move(held).error()));
  Connection* connection = *held;
  // Only a pointer to the frame's work is captured: g++ 12 mishandles destructors of
  // temporaries around co_await.
  F* pointer = &work;
  log::TaskContext* task = log::current_context();
  auto unit = [connection, pointer, task]() -> R {
    // The caller's task waits for this: its logging context outlives the unit.
    log::TaskEntry entry(task);
    if (connection->has_pending()) {
      auto pending = connection->run_pending();
      if (!pending) return R(unexpected(std::move(pending).error()));
    }
    Link link(*connection);
    return (*pointer)(link);
  };
  co_return co_await on_connection_thread(connection, unit);
}

template <class ActiveModel>
asio::awaitable<Result<typename ActiveModel::Model, Error>> Executor::update(ActiveModel model) {
  if (!model.id) co_return unexpected(Error::other("an update by primary key needs the id"));
  auto row = co_await update_row_by_id(std::string(ActiveModel::kTable), *model.id, model.values());
  if (!row) co_return unexpected(std::move(row).error());
  co_return ActiveModel::Model::from_query_result(*row, "");
}

}  // namespace kelvor::server::database::sql
