/*
 * Shared plumbing for the SQL backends: the URL scheme picks the SQLite or Postgres opener, and
 * the resulting connection offers helpers built on its own query and execute. Query helpers repack
 * rows into a compact form, singly or in batches, while queued statements run in order and mark
 * the connection broken on failure. Two text helpers extract a statement's leading keyword and
 * rewrite numbered placeholders for SQLite.
 */
#include "database/sql/connection.h"

#include <fmt/format.h>

#include <cctype>

#include "kelvor/core/log.h"

namespace kelvor::server::database::sql {

Connection::~Connection() {
  if (thread_) thread_->finish();
}

Result<CompactRows, Error> Connection::query_compact(std::string_view sql,
                                                     std::span<const Value> params) {
  auto rows = query(sql, params);
  if (!rows) return unexpected(std::move(rows).error());
  CompactRows compact;
  for (const Row& row : *rows) {
    // Column names are taken from the first row only and shared by the whole result, so a query
    // that returns no rows leaves them unset.
    if (!compact.names())
      compact.set_names(std::make_shared<std::vector<std::string>>(row.names()));
    for (const Value& value : row.values()) {
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Null>) {
              compact.add_null();
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
              compact.add_integer(x);
            } else if constexpr (std::is_same_v<T, double>) {
              compact.add_real(x);
            } else if constexpr (std::is_same_v<T, bool>) {
              compact.add_bool(x);
            } else if constexpr (std::is_same_v<T, std::string>) {
              compact.add_text(x);
            } else {
              // Every remaining alternative of Value ends up here, so a newly added type needs its
              // own branch above unless add_time accepts it.
              compact.add_time(x);
            }
          },
          value);
    }
    compact.end_row();
  }
  return compact;
}

std::vector<std::optional<Result<CompactRows, Error>>> Connection::query_compact_batch(
    std::span<const BatchQuery> queries) {
  std::vector<std::optional<Result<CompactRows, Error>>> results(queries.size());
  // A failed query does not stop the batch; only a broken connection does. Entries not reached
  // stay nullopt, which lets callers tell "never ran" from "ran and failed".
  for (std::size_t i = 0; i < queries.size() && !is_broken(); ++i) {
    results[i].emplace(query_compact(queries[i].sql, queries[i].params));
  }
  return results;
}

Result<void, Error> Connection::run_pending() {
  // The queue is emptied before anything runs, so after a failure neither the failing statement
  // nor those behind it are retried by a later call.
  std::vector<std::string> pending = std::move(pending_);
  pending_.clear();
  for (const std::string& statement : pending) {
    KELVOR_INFO("kelvor_server::database::sql", "{}", statement);
    auto result = execute(statement, {});
    if (!result) {
      mark_broken();
      return unexpected(std::move(result).error());
    }
  }
  return {};
}

namespace {

// The URL with the password of its user-info part replaced by "***".
std::string mask_password(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  std::size_t authority = scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  std::size_t at = url.rfind('@', authority_end);
  if (at == std::string_view::npos || at < authority) return std::string(url);
  std::size_t colon = url.find(':', authority);
  // A first colon after the '@' belongs to the port, as in bob@db:5432, so there is no password to
  // mask.
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return fmt::format("{}***{}", url.substr(0, colon + 1), url.substr(at));
}

}  // namespace

Result<Engine, Error> engine_for_url(std::string_view url) {
  std::size_t colon = url.find(':');
  std::string_view scheme =
      colon == std::string_view::npos ? std::string_view() : url.substr(0, colon);
  if (scheme == "sqlite") return Engine::Sqlite;
  if (scheme == "postgres" || scheme == "postgresql") return Engine::Postgres;
  return unexpected(Error::configuration(
      fmt::format("The connection string '{}' has no supporting driver.", mask_password(url))));
}

Result<std::unique_ptr<Connection>, Error> open_connection(std::string_view url) {
  auto engine = engine_for_url(url);
  if (!engine) return unexpected(std::move(engine).error());
  if (*engine == Engine::Sqlite) return open_sqlite(url);
  return open_postgres(url);
}

// Skips leading whitespace and opening parentheses, then uppercases the letters that follow, at
// most 16: " (select 1)" gives "SELECT". The result is empty if something other than a letter
// comes first.
std::string statement_keyword(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) {
    ++i;
  }
  std::string word;
  while (i < sql.size() && word.size() < 16 && std::isalpha(static_cast<unsigned char>(sql[i]))) {
    word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i]))));
    ++i;
  }
  return word;
}

// Turns each $N outside quotes into a plain '?' and records N in params, in order of appearance.
// "a = $2 OR b = $1 OR c = $2" yields three '?' and params 2, 1, 2, so a repeated number is listed
// again and the numbers stay 1-based as written.
SqliteStatementText to_sqlite_placeholders(std::string_view sql) {
  SqliteStatementText out;
  out.sql.reserve(sql.size());
  char quote = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (quote != 0) {
      out.sql.push_back(c);
      // A doubled quote inside a literal closes and at once reopens it, so 'it''s $1' is copied
      // unchanged.
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      out.sql.push_back(c);
    } else if (c == '$' && i + 1 < sql.size() && sql[i + 1] >= '0' && sql[i + 1] <= '9') {
      std::size_t number = 0;
      // Looking one character ahead leaves i on the last digit, and the for loop's increment then
      // steps past it; $12 is read as 12, not as $1 followed by 2.
      while (i + 1 < sql.size() && sql[i + 1] >= '0' && sql[i + 1] <= '9') {
        number = number * 10 + static_cast<std::size_t>(sql[i + 1] - '0');
        ++i;
      }
      out.sql.push_back('?');
      out.params.push_back(number);
    } else {
      out.sql.push_back(c);
    }
  }
  return out;
}

}  // namespace kelvor::server::database::sql
