// Schema statements built for the engine of the connection: column definitions of the kinds
// the migrations use, CREATE TABLE with foreign keys, indexes and table alterations. All
// identifiers are quoted. Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sql/value.h"

namespace kelvor::server::database::migration {

using sql::Engine;

enum class Kind {
  Key,         // 64-bit generated primary key
  BigInteger,  // bigint / integer
  Integer,     // integer
  String,      // varchar / text, with an optional length
  Char1,       // char(1) / text(1)
  Boolean,     // bool / boolean
  Time,        // timestamp with time zone / text
};

struct ForeignKey {
  std::string name;  // written on PostgreSQL only: SQLite keeps its foreign keys unnamed
  std::string column;
  std::string referenced_table;
  std::string referenced_column;
  std::string on_delete;  // "CASCADE", "SET NULL"
};

// The column's name, its type on `engine`, then `constraints` (for example "NOT NULL
// UNIQUE"); a key column carries its own constraints.
std::string column(Engine engine, std::string_view name, Kind kind,
                   std::string_view constraints = {}, std::optional<int> length = std::nullopt);

std::string create_table(Engine engine, std::string_view table,
                         const std::vector<std::string>& columns,
                         const std::vector<ForeignKey>& foreign_keys = {});
std::string create_index(std::string_view name, std::string_view table,
                         const std::vector<std::string_view>& columns, bool unique = false);
std::string add_column(std::string_view table, const std::string& column_definition);
std::string drop_column(std::string_view table, std::string_view column);
std::string drop_table(std::string_view table);
std::string rename_table(std::string_view from, std::string_view to);

}  // namespace kelvor::server::database::migration

#include <boost/asio/awaitable.hpp>

#include "database/sql/executor.h"
#include "kelvor/core/result.h"

namespace kelvor::server::database::migration {

// Executes one statement without parameters, discarding its count.
boost::asio::awaitable<Result<void, sql::Error>> exec(sql::Executor& db, std::string sql);

}  // namespace kelvor::server::database::migration

namespace kelvor::server::database::migration {

// Executes the statements one after the other; the first error ends the run.
boost::asio::awaitable<Result<void, sql::Error>> exec_all(sql::Executor& db,
                                                          std::vector<std::string> statements);

}  // namespace kelvor::server::database::migration
