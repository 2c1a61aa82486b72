/*
 * Builds schema statements as text for PostgreSQL or SQLite and runs finished statements on an
 * executor. The builders only return strings: column definitions go into a create or alter
 * statement, and the result goes to the two coroutines at the end, which stop at an error.
 * Identifiers pass through quote_ident, while constraints and ON DELETE actions enter the text
 * exactly as given, so they must already be valid SQL.
 */
#include "database/migration/schema.h"

#include <fmt/format.h>

#include "database/sql/executor.h"

namespace kelvor::server::database::migration {

using sql::quote_ident;

std::string column(Engine engine, std::string_view name, Kind kind, std::string_view constraints,
                   std::optional<int> length) {
  bool pg = engine == Engine::Postgres;
  std::string type;
  switch (kind) {
    case Kind::Key:
      // NOT NULL and PRIMARY KEY are part of the type text, so a caller must not pass them again
      // as constraints. SQLite accepts AUTOINCREMENT on an INTEGER PRIMARY KEY column alone, hence
      // no bigint there.
      type = pg ? "bigserial NOT NULL PRIMARY KEY" : "integer NOT NULL PRIMARY KEY AUTOINCREMENT";
      break;
    case Kind::BigInteger:
      type = pg ? "bigint" : "integer";
      break;
    case Kind::Integer:
      type = "integer";
      break;
    case Kind::String:
      type = pg ? "varchar" : "text";
      // A length is used for this kind alone and ignored for the others: 50 gives varchar(50) on
      // PostgreSQL and text(50) on SQLite.
      if (length) type += fmt::format("({})", *length);
      break;
    case Kind::Char1:
      type = pg ? "char(1)" : "text(1)";
      break;
    case Kind::Boolean:
      type = pg ? "bool" : "boolean";
      break;
    case Kind::Time:
      type = pg ? "timestamp with time zone" : "text";
      break;
  }
  std::string out = fmt::format("{} {}", quote_ident(name), type);
  if (!constraints.empty()) out += fmt::format(" {}", constraints);
  return out;
}

std::string create_table(Engine engine, std::string_view table,
                         const std::vector<std::string>& columns,
                         const std::vector<ForeignKey>& foreign_keys) {
  std::string body;
  for (const std::string& c : columns) {
    if (!body.empty()) body += ", ";
    body += c;
  }
  for (const ForeignKey& fk : foreign_keys) {
    // The separator is added without a check, so a table with foreign keys needs at least one
    // column before them.
    body += ", ";
    if (engine == Engine::Postgres) body += fmt::format("CONSTRAINT {} ", quote_ident(fk.name));
    body += fmt::format("FOREIGN KEY ({}) REFERENCES {} ({}) ON DELETE {}", quote_ident(fk.column),
                        quote_ident(fk.referenced_table), quote_ident(fk.referenced_column),
                        fk.on_delete);
  }
  // A table that already exists is left as it is, even if its columns differ from these. The index
  // and alter statements below have no such clause and fail when repeated.
  return fmt::format("CREATE TABLE IF NOT EXISTS {} ( {} )", quote_ident(table), body);
}

std::string create_index(std::string_view name, std::string_view table,
                         const std::vector<std::string_view>& columns, bool unique) {
  std::string list;
  for (std::string_view c : columns) {
    if (!list.empty()) list += ", ";
    list += quote_ident(c);
  }
  return fmt::format("CREATE {}INDEX {} ON {} ({})", unique ? "UNIQUE " : "", quote_ident(name),
                     quote_ident(table), list);
}

std::string add_column(std::string_view table, const std::string& column_definition) {
  return fmt::format("ALTER TABLE {} ADD COLUMN {}", quote_ident(table), column_definition);
}

std::string drop_column(std::string_view table, std::string_view column_name) {
  return fmt::format("ALTER TABLE {} DROP COLUMN {}", quote_ident(table), quote_ident(column_name));
}

std::string drop_table(std::string_view table) {
  return fmt::format("DROP TABLE {}", quote_ident(table));
}

std::string rename_table(std::string_view from, std::string_view to) {
  return fmt::format("ALTER TABLE {} RENAME TO {}", quote_ident(from), quote_ident(to));
}

}  // namespace kelvor::server::database::migration

namespace kelvor::server::database::migration {

boost::asio::awaitable<Result<void, sql::Error>> exec(sql::Executor& db, std::string sql) {
  auto result = co_await db.execute(std::move(sql));
  if (!result) co_return unexpected(std::move(result).error());
  co_return Result<void, sql::Error>();
}

}  // namespace kelvor::server::database::migration

namespace kelvor::server::database::migration {

boost::asio::awaitable<Result<void, sql::Error>> exec_all(sql::Executor& db,
                                                          std::vector<std::string> statements) {
  for (std::string& statement : statements) {
    auto result = co_await db.execute(std::move(statement));
    // Statements that completed earlier are not undone here; that is left to a transaction around
    // the run, if the caller opened one.
    if (!result) co_return unexpected(std::move(result).error());
  }
  co_return Result<void, sql::Error>();
}

}  // namespace kelvor::server::database::migration
