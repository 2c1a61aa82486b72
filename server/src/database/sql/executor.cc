/*
 * Builds SQL text and runs it on a held connection, with the row services, sessions and
 * transactions on top. Each statement of a Session or Transaction goes through execute_on or
 * query_on, which log it, hop to the connection's thread and there run the queued clean-up
 * statements before the statement itself. Session and Transaction objects share one lease on the
 * connection, and a transaction is live as long as it keeps its share. A transaction dropped
 * without commit either queues its rollback on the connection or hands the lease to a detached
 * task.
 */
#include "database/sql/executor.h"

#include <fmt/format.h>

#include <iterator>

#include "kelvor/core/log.h"
#include "kelvor/core/runtime.h"

namespace kelvor::server::database::sql {

// Doubling an inner quote keeps it part of the name instead of ending it: a"b becomes "a""b". The
// result is one identifier, so a dotted name is not split into schema and table.
std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string in_list(std::string_view expression, std::vector<Value> values,
                    std::vector<Value>& params, bool negate) {
  if (values.empty()) return negate ? "(1 = 1)" : "(1 = 0)";
  std::string out = fmt::format("{} {}IN (", expression, negate ? "NOT " : "");
  // Room for each value's ", $" and a number of up to six digits, plus the closing parenthesis.
  out.reserve(out.size() + values.size() * 9 + 1);
  params.reserve(params.size() + values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    params.push_back(std::move(values[i]));
    if (i != 0) out += ", ";
    // The placeholder number is the size of params after the push, so numbering continues from
    // what the caller has already bound. With two parameters present and three values, the list
    // reads $3, $4, $5. The text must therefore be used with this same params vector, and nothing
    // may be inserted before these entries.
    fmt::format_to(std::back_inserter(out), "${}", params.size());
  }
  out += ")";
  return out;
}

namespace {

struct Statement {
  Connection* connection;
  std::string sql;
  std::vector<Value> params;
};

Result<ExecResult, Error> run_execute(Statement& statement) {
  // An abandoned savepoint or transaction may still be open on the connection, and without this
  // step the new statement would run inside it. When the clean-up fails, the statement is not run
  // and the caller gets the clean-up's error.
  if (statement.connection->has_pending()) {
    auto pending = statement.connection->run_pending();
    if (!pending) return unexpected(std::move(pending).error());
  }
  return statement.connection->execute(statement.sql, statement.params);
}

Result<std::vector<Row>, Error> run_query(Statement& statement) {
  if (statement.connection->has_pending()) {
    auto pending = statement.connection->run_pending();
    if (!pending) return unexpected(std::move(pending).error());
  }
  return statement.connection->query(statement.sql, statement.params);
}

}  // namespace

// The blocking work captures only a pointer to the frame's statement: g++ 12 mishandles
// destructors of temporaries around co_await.
asio::awaitable<Result<ExecResult, Error>> execute_on(Connection* connection, std::string sql,
                                                      std::vector<Value> params) {
  // Logged before sql is moved into the statement below, and so even when the clean-up or the
  // statement later fails.
  KELVOR_INFO(kStatementLogTarget, "{}", sql);
  Statement statement{connection, std::move(sql), std::move(params)};
  // The pointer stays valid because this frame, which holds the statement, is suspended until the
  // work has returned.
  Statement* pointer = &statement;
  auto work = [pointer] { return run_execute(*pointer); };
  auto result = co_await on_connection_thread(connection, work);
  co_return result;
}

asio::awaitable<Result<std::vector<Row>, Error>> query_on(Connection* connection, std::string sql,
                                                          std::vector<Value> params) {
  KELVOR_INFO(kStatementLogTarget, "{}", sql);
  Statement statement{connection, std::move(sql), std::move(params)};
  Statement* pointer = &statement;
  auto work = [pointer] { return run_query(*pointer); };
  auto result = co_await on_connection_thread(connection, work);
  co_return result;
}

asio::awaitable<Result<std::optional<Row>, Error>> Executor::query_one(std::string sql,
                                                                       std::vector<Value> params) {
  // All rows are fetched and only the first is kept, so a query that can match many should carry
  // its own LIMIT 1.
  auto rows = co_await query_all(std::move(sql), std::move(params));
  if (!rows) co_return unexpected(std::move(rows).error());
  if (rows->empty()) co_return std::optional<Row>();
  co_return std::optional<Row>(std::move(rows->front()));
}

asio::awaitable<Result<std::int64_t, Error>> Executor::insert_row(std::string table,
                                                                  ColumnValues values) {
  std::vector<Value> params;
  std::string sql = insert_statement(table, values, params);
  // PostgreSQL's driver reports 0 as last_insert_id, so the id has to come back as a result row
  // there.
  if (engine() == Engine::Postgres) {
    sql += " RETURNING \"id\"";
    auto row = co_await query_one(std::move(sql), std::move(params));
    if (!row) co_return unexpected(std::move(row).error());
    if (!*row) co_return unexpected(Error::other("the insert returned no row"));
    co_return (*row)->get<std::int64_t>("id");
  }
  auto result = co_await execute(std::move(sql), std::move(params));
  if (!result) co_return unexpected(std::move(result).error());
  co_return result->last_insert_id;
}

asio::awaitable<Result<std::uint64_t, Error>> Executor::insert_row_on_conflict_do_nothing(
    std::string table, ColumnValues values, std::string conflict_column) {
  std::vector<Value> params;
  std::string sql = insert_statement(table, values, params);
  sql += fmt::format(" ON CONFLICT ({}) DO NOTHING", quote_ident(conflict_column));
  auto result = co_await execute(std::move(sql), std::move(params));
  if (!result) co_return unexpected(std::move(result).error());
  // 1 when the row was inserted, 0 when a row with the same conflict column value already existed;
  // the conflict is not an error.
  co_return result->rows_affected;
}

asio::awaitable<Result<Row, Error>> Executor::update_row_by_id(std::string table, std::int64_t id,
                                                               ColumnValues values) {
  // Without a column the SET list would be empty, which is not valid SQL.
  if (values.empty()) co_return unexpected(Error::other("an update needs at least one column"));
  std::vector<Value> params;
  std::string sql = update_by_id_statement(table, id, values, params);
  std::string quoted = quote_ident(table);
  if (engine() == Engine::Postgres) {
    sql += " RETURNING *";
    auto row = co_await query_one(std::move(sql), std::move(params));
    if (!row) co_return unexpected(std::move(row).error());
    if (!*row) co_return unexpected(Error::record_not_updated());
    co_return std::move(**row);
  }
  auto result = co_await execute(std::move(sql), std::move(params));
  if (!result) co_return unexpected(std::move(result).error());
  // Checked before the read-back, so a missing id is reported as RecordNotUpdated and not as a
  // vanished row.
  if (result->rows_affected == 0) co_return unexpected(Error::record_not_updated());
  std::vector<Value> select_params;
  select_params.emplace_back(id);
  // A second statement and a second trip to the connection's thread. Outside a transaction another
  // writer can change or delete the row in between, so the row returned may hold later values or
  // be gone.
  auto row = co_await query_one(
      fmt::format("SELECT * FROM {} WHERE {}.\"id\" = $1 LIMIT 1", quoted, quoted),
      std::move(select_params));
  if (!row) co_return unexpected(std::move(row).error());
  if (!*row) co_return unexpected(Error::other("Failed to find updated item"));
  co_return std::move(**row);
}

// The awaitable holds only the raw connection pointer, so the Session must stay alive until the
// statement has finished.
asio::awaitable<Result<ExecResult, Error>> Session::execute(std::string sql,
                                                            std::vector<Value> params) {
  return execute_on(lease_->get(), std::move(sql), std::move(params));
}

asio::awaitable<Result<std::vector<Row>, Error>> Session::query_all(std::string sql,
                                                                    std::vector<Value> params) {
  return query_on(lease_->get(), std::move(sql), std::move(params));
}

// The transaction shares the session's lease, so statements run through the session while it is
// open take part in it. Passing false makes an abandoned transaction queue its rollback instead of
// spawning a task.
asio::awaitable<Result<Transaction, Error>> Session::begin() {
  return Transaction::begin_on(lease_, false);
}

namespace {

std::string savepoint_name(int depth) { return fmt::format("kelvor_savepoint_{}", depth); }

// Rolls back a transaction abandoned by its owner, then gives the connection back.
asio::awaitable<void> rollback_detached(std::shared_ptr<PooledConnection> lease) {
  // Savepoint clean-up still queued on the connection runs first, inside the same call. The lease
  // lives in this coroutine's frame, so the connection stays held until the rollback has ended.
  auto result = co_await execute_on(lease->get(), "ROLLBACK", {});
  // After a failed rollback the transaction may still be open, so the connection is marked broken
  // to keep it from being used again.
  if (!result) {
    (*lease)->mark_broken();
    KELVOR_WARN("kelvor_server::database", "Failed to roll back transaction: {}",
                result.error().to_string());
  }
}

}  // namespace

asio::awaitable<Result<Transaction, Error>> Transaction::begin_on(
    std::shared_ptr<PooledConnection> lease, bool owns) {
  // IMMEDIATE takes SQLite's write lock up front: a deferred transaction that reads and then
  // writes can fail at once with SQLITE_BUSY when another connection writes meanwhile.
  std::string sql = (*lease)->engine() == Engine::Sqlite ? "BEGIN IMMEDIATE" : "BEGIN";
  auto result = co_await execute_on(lease->get(), std::move(sql), {});
  // No Transaction object exists yet, so a failed BEGIN leaves no rollback behind.
  if (!result) co_return unexpected(std::move(result).error());
  co_return Transaction(std::move(lease), 0, owns);
}

// A destructor cannot await, so the rollback is left to run later. An empty lease means the
// transaction was committed or moved from, and there is nothing to undo.
Transaction::~Transaction() {
  if (!lease_) return;
  Connection* connection = lease_->get();
  if (depth_ > 0) {
    // Both statements are needed, in this order: ROLLBACK TO undoes the changes but keeps the
    // savepoint, and RELEASE then removes it. Nested savepoints dropped from the inside out queue
    // their clean-up in that order too.
    connection->add_pending(fmt::format("ROLLBACK TO SAVEPOINT {}", savepoint_name(depth_)));
    connection->add_pending(fmt::format("RELEASE SAVEPOINT {}", savepoint_name(depth_)));
  } else if (owns_) {
    kelvor::spawn_detached(rollback_detached(std::move(lease_)), "kelvor_server::database");
  } else {
    connection->add_pending("ROLLBACK");
  }
}

// Guards every use of the connection: commit() empties the lease, and later statements, savepoints
// and run() units then get this error instead of a null pointer.
Result<Connection*, Error> Transaction::live() const {
  if (!lease_) return unexpected(Error::other("the transaction is already finished"));
  return lease_->get();
}

asio::awaitable<Result<ExecResult, Error>> Transaction::execute(std::string sql,
                                                                std::vector<Value> params) {
  auto connection = live();
  if (!connection) co_return unexpected(std::move(connection).error());
  co_return co_await execute_on(*connection, std::move(sql), std::move(params));
}

asio::awaitable<Result<std::vector<Row>, Error>> Transaction::query_all(std::string sql,
                                                                        std::vector<Value> params) {
  auto connection = live();
  if (!connection) co_return unexpected(std::move(connection).error());
  co_return co_await query_on(*connection, std::move(sql), std::move(params));
}

asio::awaitable<Result<Transaction, Error>> Transaction::begin() {
  auto connection = live();
  if (!connection) co_return unexpected(std::move(connection).error());
  // The depth gives the savepoint its name: the first level in a transaction is
  // kelvor_savepoint_1, one inside it kelvor_savepoint_2. Savepoints opened one after another at
  // the same level reuse the name, so each should be finished before the next begins.
  int depth = depth_ + 1;
  auto result =
      co_await execute_on(*connection, fmt::format("SAVEPOINT {}", savepoint_name(depth)), {});
  if (!result) co_return unexpected(std::move(result).error());
  co_return Transaction(lease_, depth, false);
}

// Clean-up queued by a dropped inner savepoint runs before the COMMIT or RELEASE, so its changes
// are not kept. Releasing a savepoint only hands its changes to the enclosing transaction, which
// can still roll them back.
asio::awaitable<Result<void, Error>> Transaction::commit() {
  auto connection = live();
  if (!connection) co_return unexpected(std::move(connection).error());
  std::string sql =
      depth_ > 0 ? fmt::format("RELEASE SAVEPOINT {}", savepoint_name(depth_)) : "COMMIT";
  auto result = co_await execute_on(*connection, std::move(sql), {});
  // The lease is kept on failure, so the destructor still rolls back.
  if (!result) co_return unexpected(std::move(result).error());
  // Marks the transaction finished, so the destructor does nothing, and gives up its share of the
  // connection.
  lease_.reset();
  co_return Result<void, Error>();
}

}  // namespace kelvor::server::database::sql
