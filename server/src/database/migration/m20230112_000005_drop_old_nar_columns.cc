// Removes the four file columns from `nar`. SQLite rebuilds the table to do so.
#include <fmt/format.h>

#include <cstdio>

#include "database/entity/chunk.h"
#include "database/entity/chunkref.h"
#include "database/entity/common.h"
#include "database/entity/nar.h"
#include "database/migration/migrator.h"
#include "database/migration/schema.h"
#include "kelvor/core/log.h"

namespace kelvor::server::database::migration::m20230112_000005_drop_old_nar_columns {

namespace nar = entity::nar;
using C = nar::Column;
using sql::quote_ident;

const std::string_view kName = "m20230112_000005_drop_old_nar_columns";

namespace {

constexpr std::string_view kNewTable = "nar_new";

asio::awaitable<Result<std::int64_t, sql::Error>> foreign_keys_setting(sql::Executor& db) {
  auto rows = co_await db.query_all("PRAGMA foreign_keys");
  if (!rows) co_return unexpected(std::move(rows).error());
  if (rows->empty() || rows->front().values().empty()) {
    co_return unexpected(sql::Error::other("PRAGMA foreign_keys returned no value"));
  }
  auto* value = std::get_if<std::int64_t>(&rows->front().values().front());
  if (!value) co_return unexpected(sql::Error::other("PRAGMA foreign_keys returned no integer"));
  co_return *value;
}

std::vector<std::string> rebuild_statements(Engine e) {
  auto n = [](C c) { return nar::column_name(c); };
  std::vector<std::string> out;
  out.push_back(
      create_table(e, kNewTable,
                   {column(e, n(C::Id), Kind::Key), column(e, n(C::State), Kind::Char1, "NOT NULL"),
                    column(e, n(C::NarHash), Kind::String, "NOT NULL"),
                    column(e, n(C::NarSize), Kind::BigInteger, "NOT NULL"),
                    column(e, n(C::Compression), Kind::String, "NOT NULL"),
                    column(e, n(C::NumChunks), Kind::Integer, "NOT NULL DEFAULT 1"),
                    column(e, n(C::HoldersCount), Kind::Integer, "NOT NULL DEFAULT 0"),
                    column(e, n(C::CreatedAt), Kind::Time, "NOT NULL")}));
  std::string columns;
  for (C c : {C::Id, C::State, C::NarHash, C::NarSize, C::Compression, C::NumChunks,
              C::HoldersCount, C::CreatedAt}) {
    if (!columns.empty()) columns += ", ";
    columns += quote_ident(n(c));
  }
  // Row ids stay the same, so every object and chunk reference still points at its NAR.
  out.push_back(fmt::format("INSERT INTO {} ({}) SELECT {} FROM {}", quote_ident(kNewTable),
                            columns, columns, quote_ident(nar::kTable)));
  out.push_back(drop_table(nar::kTable));
  out.push_back(rename_table(kNewTable, nar::kTable));
  return out;
}

std::vector<std::string> drop_column_statements() {
  std::vector<std::string> out;
  for (std::string_view name : {"file_hash", "file_size", "remote_file", "remote_file_id"}) {
    out.push_back(drop_column(nar::kTable, name));
  }
  return out;
}

// With foreign keys enforced, dropping the old table would first delete its rows and with
// them, by cascade, every object and chunk reference. SQLite ignores the pragma inside a
// transaction, so the setting is checked before anything is dropped.
asio::awaitable<Result<void, sql::Error>> rebuild_sqlite(sql::Executor& db) {
  KELVOR_CO_TRY(co_await exec(db, "PRAGMA foreign_keys = OFF"));
  auto off = co_await foreign_keys_setting(db);
  if (!off) co_return unexpected(std::move(off).error());
  if (*off != 0) {
    co_return unexpected(sql::Error::other(
        "Foreign-key enforcement could not be switched off (is a transaction open?); the nar "
        "table was not rebuilt"));
  }
  auto rebuilt = co_await exec_all(db, rebuild_statements(db.engine()));
  // Switched back on whether or not the rebuild succeeded.
  auto on = co_await exec(db, "PRAGMA foreign_keys = ON");
  if (!rebuilt) co_return rebuilt;
  if (!on) co_return on;
  auto setting = co_await foreign_keys_setting(db);
  if (!setting) co_return unexpected(std::move(setting).error());
  if (*setting != 1) {
    co_return unexpected(sql::Error::other("Foreign-key enforcement could not be switched on"));
  }
  co_return Result<void, sql::Error>();
}

}  // namespace

asio::awaitable<Result<void, sql::Error>> up(sql::Executor& db) {
  std::fputs("* Migrating NAR schema...\n", stderr);
  if (db.engine() == Engine::Sqlite) co_return co_await rebuild_sqlite(db);
  co_return co_await exec_all(db, drop_column_statements());
}

}  // namespace kelvor::server::database::migration::m20230112_000005_drop_old_nar_columns
