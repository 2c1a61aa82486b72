// A connection lent to one unit of work on the connection's own thread: the blocking
// statement calls of a unit run by Pool::run (or Executor::run), with the same statement
// logging as the asynchronous interface. Thread-safety: used only inside its unit.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "database/sql/connection.h"
#include "database/sql/value.h"
#include "kelvor/core/result.h"

namespace kelvor::server::database::sql {

// The quoted column names of `values` and their placeholders ("a, b" and "$3, $4"), the values
// moved onto the end of `params`: the parts of an INSERT, also of an INSERT ... SELECT.
std::pair<std::string, std::string> insert_columns(ColumnValues values, std::vector<Value>& params);

// "INSERT INTO t (a, b) VALUES ($1, $2)" (DEFAULT VALUES without columns), the values moved
// into `params`.
std::string insert_statement(std::string_view table, ColumnValues& values,
                             std::vector<Value>& params);
// "UPDATE t SET a = $1, b = $2 WHERE t.id = $3", the values and the id moved into `params`.
std::string update_by_id_statement(std::string_view table, std::int64_t id, ColumnValues& values,
                                   std::vector<Value>& params);

class Link {
 public:
  explicit Link(Connection& connection) : connection_(connection) {}
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  Engine engine() const { return connection_.engine(); }
  Connection& connection() const { return connection_; }

  // One statement, logged at INFO as its text; statements left pending on the connection
  // (the rollback of an abandoned savepoint) run first.
  Result<ExecResult, Error> execute(std::string_view sql, std::span<const Value> params = {});
  Result<std::vector<Row>, Error> query(std::string_view sql, std::span<const Value> params = {});
  // The rows in compact form, for the caller to turn into Rows off the connection's thread.
  Result<CompactRows, Error> query_compact(std::string_view sql,
                                           std::span<const Value> params = {});
  // The first row, or nullopt.
  Result<std::optional<Row>, Error> query_one(std::string_view sql,
                                              std::span<const Value> params = {});

  // Inserts one row of the given columns and returns its generated "id".
  Result<std::int64_t, Error> insert_row(std::string_view table, ColumnValues values);
  // Updates the given columns of the row with this id and returns the updated row; fails with
  // RecordNotUpdated when no row has the id.
  Result<Row, Error> update_row_by_id(std::string_view table, std::int64_t id, ColumnValues values);
  // Row-model forms, as on Executor.
  template <class ActiveModel>
  Result<std::int64_t, Error> insert(const ActiveModel& model) {
    return insert_row(ActiveModel::kTable, model.values());
  }
  template <class ActiveModel>
  Result<typename ActiveModel::Model, Error> update(const ActiveModel& model) {
    if (!model.id) return unexpected(Error::other("an update by primary key needs the id"));
    auto row = update_row_by_id(ActiveModel::kTable, *model.id, model.values());
    if (!row) return unexpected(std::move(row).error());
    return ActiveModel::Model::from_query_result(*row, "");
  }

  // Runs `work(link)` inside a transaction (BEGIN IMMEDIATE on SQLite, which takes the write
  // lock up front). `work` returns a Result; a value commits, an error rolls back and is
  // returned. A failed BEGIN, COMMIT or ROLLBACK is returned as the error (a failed ROLLBACK
  // marks the connection broken).
  template <class F>
  auto transaction(F&& work) -> std::invoke_result_t<F&, Link&>;

 private:
  Result<void, Error> begin();
  Result<void, Error> commit();
  void rollback();

  Connection& connection_;
};

template <class F>
auto Link::transaction(F&& work) -> std::invoke_result_t<F&, Link&> {
  using R = std::invoke_result_t<F&, Link&>;
  if (auto begun = begin(); !begun) return R(unexpected(std::move(begun).error()));
  R result = work(*this);
  if (!result) {
    rollback();
    return result;
  }
  if (auto committed = commit(); !committed) {
    rollback();
    return R(unexpected(std::move(committed).error()));
  }
  return result;
}

}  // namespace kelvor::server::database::sql
