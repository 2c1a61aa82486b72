// Gives every NAR stored so far (one file per NAR) the chunked form: one chunk and one chunk
// reference per NAR.
#include <fmt/format.h>

#include <cstdio>

#include "database/entity/chunk.h"
#include "database/entity/chunkref.h"
#include "database/entity/common.h"
#include "database/entity/nar.h"
#include "database/migration/migrator.h"
#include "database/migration/schema.h"

namespace kelvor::server::database::migration::m20230112_000004_migrate_nar_remote_files_to_chunks {

namespace chunk = entity::chunk;
namespace chunkref = entity::chunkref;
namespace nar = entity::nar;
using sql::quote_ident;

const std::string_view kName = "m20230112_000004_migrate_nar_remote_files_to_chunks";

namespace {

// The temporary column of `chunk` that links each new chunk to the NAR it came from.
struct TempChunkCols {
  static constexpr std::string_view TempNarId = "temp_nar_id";
};

// Joins quoted names with commas and puts the table in front of each when one is given: id and
// state with table nar become "nar"."id", "nar"."state". Without a table the names stay bare, as
// the column list of an INSERT requires.
std::string list(std::initializer_list<std::string_view> names, std::string_view table = {}) {
  std::string out;
  for (std::string_view name : names) {
    if (!out.empty()) out += ", ";
    if (!table.empty()) out += quote_ident(table) + ".";
    out += quote_ident(name);
  }
  return out;
}

asio::awaitable<Result<bool, sql::Error>> sqlite_has_column(sql::Executor& db,
                                                            std::string_view table,
                                                            std::string_view column_name) {
  std::vector<sql::Value> params;
  params.emplace_back(std::string(table));
  params.emplace_back(std::string(column_name));
  auto rows = co_await db.query_all(
      "SELECT COUNT(*) AS \"n\" FROM pragma_table_info($1) WHERE \"name\" = $2", std::move(params));
  if (!rows) co_return unexpected(std::move(rows).error());
  if (rows->empty()) co_return false;
  auto count = rows->front().get<std::int64_t>("n");
  if (!count) co_return unexpected(std::move(count).error());
  co_return *count > 0;
}

// Statement A: one Valid chunk per NAR, carrying the NAR's file.
std::string insert_chunks_sql() {
  using NC = nar::Column;
  using CC = chunk::Column;
  // The two lists are matched by position, so they must be changed together: ten target columns
  // take nine selected ones plus $1, which fills the state at the end. The NAR's own hash and size
  // become the chunk's, because the chunk is the entire NAR.
  std::string insert_chunks = fmt::format(
      "INSERT INTO {} ({}) SELECT {}, $1 AS {} FROM {} RETURNING {}", quote_ident(chunk::kTable),
      list({TempChunkCols::TempNarId, chunk::column_name(CC::RemoteFile),
            chunk::column_name(CC::RemoteFileId), chunk::column_name(CC::ChunkHash),
            chunk::column_name(CC::ChunkSize), chunk::column_name(CC::FileHash),
            chunk::column_name(CC::FileSize), chunk::column_name(CC::Compression),
            chunk::column_name(CC::CreatedAt), chunk::column_name(CC::State)}),
      list({nar::column_name(NC::Id), "remote_file", "remote_file_id",
            nar::column_name(NC::NarHash), nar::column_name(NC::NarSize), "file_hash", "file_size",
            nar::column_name(NC::Compression), nar::column_name(NC::CreatedAt)},
           nar::kTable),
      quote_ident(chunk::column_name(CC::State)), quote_ident(nar::kTable),
      quote_ident(chunk::column_name(CC::Id)));
  return insert_chunks;
}

// Statement B: one chunk reference with seq 0 per chunk.
std::string insert_refs_sql() {
  using CC = chunk::Column;
  using RC = chunkref::Column;
  // There is no WHERE clause, so every row of chunk gets a reference; this relies on statement A
  // being what filled the table. The temporary column supplies the NAR id.
  std::string insert_refs = fmt::format(
      "INSERT INTO {} ({}) SELECT {}, $1 AS {} FROM {} RETURNING {}", quote_ident(chunkref::kTable),
      list({chunkref::column_name(RC::ChunkId), chunkref::column_name(RC::NarId),
            chunkref::column_name(RC::ChunkHash), chunkref::column_name(RC::Compression),
            chunkref::column_name(RC::Seq)}),
      list({chunk::column_name(CC::Id), TempChunkCols::TempNarId, chunk::column_name(CC::ChunkHash),
            chunk::column_name(CC::Compression)},
           chunk::kTable),
      quote_ident(chunkref::column_name(RC::Seq)), quote_ident(chunk::kTable),
      quote_ident(chunkref::column_name(RC::Id)));
  return insert_refs;
}

// Statements A and B, all-or-nothing. On PostgreSQL this runs inside the run's transaction,
// so begin() opens a savepoint there.
asio::awaitable<Result<void, sql::Error>> copy_files_to_chunks(sql::Executor& db) {
  std::string insert_chunks = insert_chunks_sql();
  std::string insert_refs = insert_refs_sql();
  // Each early return below drops the transaction without a commit, which undoes statement A too,
  // so chunks are not left behind without references.
  auto txn = co_await db.begin();
  if (!txn) co_return unexpected(std::move(txn).error());
  std::vector<sql::Value> a_params;
  a_params.emplace_back(std::string(entity::state_code(entity::ChunkState::Valid)));
  auto a = co_await txn->query_all(std::move(insert_chunks), std::move(a_params));
  if (!a) co_return unexpected(std::move(a).error());
  std::vector<sql::Value> b_params;
  b_params.emplace_back(std::int64_t{0});
  auto b = co_await txn->query_all(std::move(insert_refs), std::move(b_params));
  if (!b) co_return unexpected(std::move(b).error());
  co_return co_await txn->commit();
}

}  // namespace

// Adds the temporary column, copies, then removes the column. It has to run after the chunk and
// chunkref tables exist and before the next migration, which drops the nar columns read here.
asio::awaitable<Result<void, sql::Error>> up(sql::Executor& db) {
  std::fputs("* Migrating NARs to chunks...\n", stderr);
  Engine e = db.engine();
  // NOT NULL without a default can be added only while chunk has no rows, so this must come before
  // the copy.
  std::string temp_column = column(e, TempChunkCols::TempNarId, Kind::Integer, "NOT NULL");
  if (e == Engine::Postgres) {
    KELVOR_CO_TRY(co_await exec(db, fmt::format("ALTER TABLE {} ADD COLUMN IF NOT EXISTS {}",
                                                quote_ident(chunk::kTable), temp_column)));
  } else {
    // SQLite runs the migrations without an enclosing transaction, so an attempt that stopped
    // before the final drop leaves the column in place; the check lets the next attempt pass this
    // point.
    auto has = co_await sqlite_has_column(db, chunk::kTable, TempChunkCols::TempNarId);
    if (!has) co_return unexpected(std::move(has).error());
    if (!*has) KELVOR_CO_TRY(co_await exec(db, add_column(chunk::kTable, temp_column)));
  }
  KELVOR_CO_TRY(co_await copy_files_to_chunks(db));
  // Dropped only after the copy has been committed, because statement B reads the NAR ids from it.
  co_return co_await exec(db, drop_column(chunk::kTable, TempChunkCols::TempNarId));
}

}  // namespace
   // kelvor::server::database::migration::m20230112_000004_migrate_nar_remote_files_to_chunks
