// The schema's migrations and their runner. Each migration has a fixed recorded name and an
// up step; the runner records applied names in its bookkeeping table and applies the missing
// ones in list order. Thread-safety: a run uses one connection and runs alone.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <span>
#include <string_view>

#include "database/sql/executor.h"
#include "kelvor/core/result.h"

namespace kelvor::server::database::migration {

namespace asio = boost::asio;

using UpStep = asio::awaitable<Result<void, sql::Error>> (*)(sql::Executor& db);

struct Migration {
  std::string_view name;  // the recorded name, persisted in existing databases
  UpStep up;
};

// The bookkeeping table of the runner: one row per applied migration.
inline constexpr std::string_view kBookkeepingTable = "kelvor_migrations";

// The migrations, in the order they are applied.
std::span<const Migration> migrator();

// Applies every pending migration of `list` through `db`: a transaction enclosing the run on
// PostgreSQL, a held connection without a transaction on SQLite. Fails before applying
// anything when the database records a name that `list` lacks; otherwise with the first
// error met.
asio::awaitable<Result<void, sql::Error>> apply_pending(sql::Executor& db,
                                                        std::span<const Migration> list);

// The up steps, one per source module.
#define KELVOR_DECLARE_MIGRATION(module)                           \
  namespace module {                                               \
  extern const std::string_view kName;                             \
  asio::awaitable<Result<void, sql::Error>> up(sql::Executor& db); \
  }
KELVOR_DECLARE_MIGRATION(m20221227_000001_create_cache_table)
KELVOR_DECLARE_MIGRATION(m20221227_000002_create_nar_table)
KELVOR_DECLARE_MIGRATION(m20221227_000003_create_object_table)
KELVOR_DECLARE_MIGRATION(m20221227_000004_add_object_last_accessed)
KELVOR_DECLARE_MIGRATION(m20221227_000005_add_cache_retention_period)
KELVOR_DECLARE_MIGRATION(m20230103_000001_add_object_created_by)
KELVOR_DECLARE_MIGRATION(m20230112_000001_add_chunk_table)
KELVOR_DECLARE_MIGRATION(m20230112_000002_add_chunkref_table)
KELVOR_DECLARE_MIGRATION(m20230112_000003_add_nar_num_chunks)
KELVOR_DECLARE_MIGRATION(m20230112_000004_migrate_nar_remote_files_to_chunks)
KELVOR_DECLARE_MIGRATION(m20230112_000005_drop_old_nar_columns)
KELVOR_DECLARE_MIGRATION(m20230112_000006_add_nar_completeness_hint)
KELVOR_DECLARE_MIGRATION(m20261226_000001_add_hold_tables)
KELVOR_DECLARE_MIGRATION(m20261226_000002_add_change_counter)
#undef KELVOR_DECLARE_MIGRATION

}  // namespace kelvor::server::database::migration
