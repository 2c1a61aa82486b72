/*
 * Builds INSERT and UPDATE statements with numbered placeholders and runs SQL for a Link on its
 * connection. The row helpers turn column values into text plus a parameter list, then go through
 * query_one or execute. Statements, including BEGIN, COMMIT and ROLLBACK, first let the connection
 * finish its pending work, and a failure there is returned in place of the statement's own result.
 * Errors come back as Result values, except in rollback, which marks the connection broken
 * instead.
 */
#include "database/sql/link.h"

#include <fmt/format.h>

#include "database/sql/executor.h"
#include "kelvor/core/log.h"

namespace kelvor::server::database::sql {

namespace {

Result<void, Error> run_pending_of(Connection& connection) {
  if (!connection.has_pending()) return {};
  return connection.run_pending();
}

}  // namespace

// Appends to params and numbers each placeholder by the new size, so numbering continues after
// values already there: with one present, two columns get $2 and $3. Columns and values must stay
// in the same order.
std::pair<std::string, std::string> insert_columns(ColumnValues values,
                                                   std::vector<Value>& params) {
  std::string columns;
  std::string placeholders;
  for (auto& [name, value] : values) {
    if (!columns.empty()) {
      columns += ", ";
      placeholders += ", ";
    }
    params.push_back(std::move(value));
    columns += quote_ident(name);
    placeholders += fmt::format("${}", params.size());
  }
  return {std::move(columns), std::move(placeholders)};
}

std::string insert_statement(std::string_view table, ColumnValues& values,
                             std::vector<Value>& params) {
  // With no columns, a column list and VALUES would both be empty parentheses, so the row is made
  // from the table's defaults.
  if (values.empty()) return fmt::format("INSERT INTO {} DEFAULT VALUES", quote_ident(table));
  auto [columns, placeholders] = insert_columns(std::move(values), params);
  return fmt::format("INSERT INTO {} ({}) VALUES ({})", quote_ident(table), columns, placeholders);
}

// Moves the values out of the caller's list. An empty list would leave SET with nothing after it,
// so callers must rule that out first.
std::string update_by_id_statement(std::string_view table, std::int64_t id, ColumnValues& values,
                                   std::vector<Value>& params) {
  std::string sets;
  for (auto& [name, value] : values) {
    if (!sets.empty()) sets += ", ";
    params.push_back(std::move(value));
    sets += fmt::format("{} = ${}", quote_ident(name), params.size());
  }
  // The id is bound last, after the SET values: with two columns they take $1 and $2, and the id
  // $3.
  params.emplace_back(id);
  std::string quoted = quote_ident(table);
  return fmt::format("UPDATE {} SET {} WHERE {}.\"id\" = ${}", quoted, sets, quoted, params.size());
}

Result<std::int64_t, Error> Link::insert_row(std::string_view table, ColumnValues values) {
  std::vector<Value> params;
  std::string sql = insert_statement(table, values, params);
  // Postgres hands back the new id as a result row, so the insert runs as a query there; otherwise
  // the id comes from the execution result.
  if (engine() == Engine::Postgres) {
    sql += " RETURNING \"id\"";
    auto row = query_one(sql, params);
    if (!row) return unexpected(std::move(row).error());
    if (!*row) return unexpected(Error::other("the insert returned no row"));
    return (*row)->get<std::int64_t>("id");
  }
  auto result = execute(sql, params);
  if (!result) return unexpected(std::move(result).error());
  return result->last_insert_id;
}

Result<Row, Error> Link::update_row_by_id(std::string_view table, std::int64_t id,
                                          ColumnValues values) {
  if (values.empty()) return unexpected(Error::other("an update needs at least one column"));
  std::vector<Value> params;
  // Both engines return the updated row from the statement itself.
  std::string sql = update_by_id_statement(table, id, values, params) + " RETURNING *";
  auto row = query_one(sql, params);
  if (!row) return unexpected(std::move(row).error());
  // No returned row means that no row has this id, which is reported as an error rather than as an
  // empty success.
  if (!*row) return unexpected(Error::record_not_updated());
  return std::move(**row);
}

Result<ExecResult, Error> Link::execute(std::string_view sql, std::span<const Value> params) {
  // Logs the SQL text without its parameters, and before the pending work, so a logged statement
  // may not have reached the connection.
  KELVOR_INFO(kStatementLogTarget, "{}", sql);
  if (auto pending = run_pending_of(connection_); !pending) {
    return unexpected(std::move(pending).error());
  }
  return connection_.execute(sql, params);
}

Result<std::vector<Row>, Error> Link::query(std::string_view sql, std::span<const Value> params) {
  KELVOR_INFO(kStatementLogTarget, "{}", sql);
  if (auto pending = run_pending_of(connection_); !pending) {
    return unexpected(std::move(pending).error());
  }
  return connection_.query(sql, params);
}

Result<CompactRows, Error> Link::query_compact(std::string_view sql,
                                               std::span<const Value> params) {
  KELVOR_INFO(kStatementLogTarget, "{}", sql);
  if (auto pending = run_pending_of(connection_); !pending) {
    return unexpected(std::move(pending).error());
  }
  return connection_.query_compact(sql, params);
}

Result<std::optional<Row>, Error> Link::query_one(std::string_view sql,
                                                  std::span<const Value> params) {
  auto rows = query(sql, params);
  if (!rows) return unexpected(std::move(rows).error());
  // No row is a success holding an empty optional, distinct from a failed query. Rows after the
  // first are dropped.
  if (rows->empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(rows->front()));
}

Result<void, Error> Link::begin() {
  // IMMEDIATE takes SQLite's write lock up front: a deferred transaction that reads and then
  // writes can fail at once with SQLITE_BUSY when another connection writes meanwhile.
  auto begun = execute(engine() == Engine::Sqlite ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!begun) return unexpected(std::move(begun).error());
  return {};
}

Result<void, Error> Link::commit() {
  auto committed = execute("COMMIT");
  if (!committed) return unexpected(std::move(committed).error());
  return {};
}

void Link::rollback() {
  auto rolled_back = execute("ROLLBACK");
  if (!rolled_back) {
    // After a failed rollback the transaction may still be open, so the connection must not pass
    // for a usable one.
    connection_.mark_broken();
    KELVOR_WARN("kelvor_server::database", "Failed to roll back transaction: {}",
                rolled_back.error().to_string());
  }
}

}  // namespace kelvor::server::database::sql
