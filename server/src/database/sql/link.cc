#include "database/sql/link.h"

#include "database/sql/executor.h"
#include "kelvor/core/log.h"

namespace kelvor::server::database::sql {

namespace {

Result<void, Error> run_pending_of(Connection& connection) {
  if (!connection.has_pending()) return {};
  return connection.run_pending();
}

}  // namespace

Result<ExecResult, Error> Link::execute(std::string_view sql, std::span<const Value> params) {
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
    connection_.mark_broken();
    KELVOR_WARN("kelvor_server::database", "Failed to roll back transaction: {}",
                rolled_back.error().to_string());
  }
}

}  // namespace kelvor::server::database::sql
