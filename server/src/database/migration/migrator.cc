/*
 * Brings a database up to the given list of migrations by comparing the names recorded in the
 * bookkeeping table with the names in the list. A run creates that table if needed, reads the
 * recorded names, refuses to go on when one of them is unknown, and then runs the unrecorded
 * steps, writing a row straight after each one succeeds. The runner opens no transaction itself,
 * so whether a failed run is undone as a whole depends on the executor that the caller passes in.
 */
#include "database/migration/migrator.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "database/migration/schema.h"
#include "kelvor/core/log.h"

namespace kelvor::server::database::migration {

namespace {

constexpr std::string_view kTarget = "kelvor_server::database::migration";

// Array order is the order of application, since the runner walks the list from front to back
// without sorting it. The names are matched against rows in existing databases, so renaming or
// removing an entry that was already applied makes the next run fail.
const Migration kMigrations[] = {
    {m20221227_000001_create_cache_table::kName, &m20221227_000001_create_cache_table::up},
    {m20221227_000002_create_nar_table::kName, &m20221227_000002_create_nar_table::up},
    {m20221227_000003_create_object_table::kName, &m20221227_000003_create_object_table::up},
    {m20221227_000004_add_object_last_accessed::kName,
     &m20221227_000004_add_object_last_accessed::up},
    {m20221227_000005_add_cache_retention_period::kName,
     &m20221227_000005_add_cache_retention_period::up},
    {m20230103_000001_add_object_created_by::kName, &m20230103_000001_add_object_created_by::up},
    {m20230112_000001_add_chunk_table::kName, &m20230112_000001_add_chunk_table::up},
    {m20230112_000002_add_chunkref_table::kName, &m20230112_000002_add_chunkref_table::up},
    {m20230112_000003_add_nar_num_chunks::kName, &m20230112_000003_add_nar_num_chunks::up},
    {m20230112_000004_migrate_nar_remote_files_to_chunks::kName,
     &m20230112_000004_migrate_nar_remote_files_to_chunks::up},
    {m20230112_000005_drop_old_nar_columns::kName, &m20230112_000005_drop_old_nar_columns::up},
    {m20230112_000006_add_nar_completeness_hint::kName,
     &m20230112_000006_add_nar_completeness_hint::up},
    {m20261226_000001_add_hold_tables::kName, &m20261226_000001_add_hold_tables::up},
    {m20261226_000002_add_change_counter::kName, &m20261226_000002_add_change_counter::up},
};

// The statement is repeated on every run and does nothing once the table exists. The primary key
// rejects a second row for the same name.
std::string bookkeeping_table_sql(Engine engine) {
  return create_table(engine, kBookkeepingTable,
                      {column(engine, "version", Kind::String, "NOT NULL PRIMARY KEY"),
                       column(engine, "applied_at", Kind::BigInteger, "NOT NULL")});
}

}  // namespace

std::span<const Migration> migrator() { return kMigrations; }

asio::awaitable<Result<void, sql::Error>> apply_pending(sql::Executor& db,
                                                        std::span<const Migration> list) {
  Engine engine = db.engine();
  KELVOR_CO_TRY(co_await exec(db, bookkeeping_table_sql(engine)));
  KELVOR_INFO(kTarget, "Applying all pending migrations");

  auto rows = co_await db.query_all(
      fmt::format("SELECT \"version\" FROM {}", sql::quote_ident(kBookkeepingTable)));
  if (!rows) co_return unexpected(std::move(rows).error());
  std::set<std::string> applied;
  for (const sql::Row& row : *rows) {
    auto version = row.get<std::string>("version");
    if (!version) co_return unexpected(std::move(version).error());
    applied.insert(std::move(*version));
  }
  // Unknown names are gathered before failing, so a single error lists them all, one per line, in
  // the sorted order of the set.
  std::vector<std::string> missing;
  for (const std::string& name : applied) {
    bool known =
        std::any_of(list.begin(), list.end(), [&](const Migration& m) { return m.name == name; });
    if (!known) {
      missing.push_back(fmt::format(
          "Migration file of version '{}' is missing, this migration has been applied but its "
          "file is missing",
          name));
    }
  }
  if (!missing.empty())
    co_return unexpected(sql::Error::other(fmt::format("{}", fmt::join(missing, "\n"))));

  std::vector<const Migration*> pending;
  for (const Migration& m : list) {
    // An unrecorded entry is picked up wherever it stands in the list: with A and C recorded and a
    // list of A, B, C, step B still runs, although C came first.
    if (!applied.contains(std::string(m.name))) pending.push_back(&m);
  }
  if (pending.empty()) KELVOR_INFO(kTarget, "No pending migrations");

  for (const Migration* m : pending) {
    KELVOR_INFO(kTarget, "Applying migration '{}'", m->name);
    // The step runs before its row is written, so an error in it leaves the name unrecorded and a
    // later run tries it again.
    KELVOR_CO_TRY(co_await m->up(db));
    KELVOR_INFO(kTarget, "Migration '{}' has been applied", m->name);
    auto now = std::chrono::system_clock::now();
    std::int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::vector<sql::Value> params;
    params.emplace_back(std::string(m->name));
    params.emplace_back(seconds);
    auto inserted = co_await db.execute(
        fmt::format("INSERT INTO {} (\"version\", \"applied_at\") VALUES ($1, $2)",
                    sql::quote_ident(kBookkeepingTable)),
        std::move(params));
    if (!inserted) co_return unexpected(std::move(inserted).error());
  }
  co_return Result<void, sql::Error>();
}

}  // namespace kelvor::server::database::migration
