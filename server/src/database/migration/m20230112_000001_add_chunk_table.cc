/*
 * Creates the chunk table, which keeps a piece of NAR data together with the stored file that
 * holds it. Its file columns match those of the first nar table, so a later step can copy them
 * across one for one. It has to run before the chunkref table is created, which refers to it.
 */
#include "database/entity/cache.h"
#include "database/entity/chunk.h"
#include "database/entity/chunkref.h"
#include "database/entity/nar.h"
#include "database/entity/object.h"
#include "database/migration/migrator.h"
#include "database/migration/schema.h"

namespace kelvor::server::database::migration::m20230112_000001_add_chunk_table {

namespace chunk = entity::chunk;
using C = chunk::Column;

const std::string_view kName = "m20230112_000001_add_chunk_table";

namespace {

std::vector<std::string> statements(Engine e) {
  std::vector<std::string> out;
  auto n = [](C c) { return chunk::column_name(c); };
  // FileHash and FileSize are nullable because the NARs copied in later may lack them. That copy
  // also leaves out HoldersCount and relies on the default of 0.
  out.push_back(
      create_table(e, chunk::kTable,
                   {column(e, n(C::Id), Kind::Key), column(e, n(C::State), Kind::Char1, "NOT NULL"),
                    column(e, n(C::ChunkHash), Kind::String, "NOT NULL"),
                    column(e, n(C::ChunkSize), Kind::BigInteger, "NOT NULL"),
                    column(e, n(C::FileHash), Kind::String, "NULL"),
                    column(e, n(C::FileSize), Kind::BigInteger, "NULL"),
                    column(e, n(C::Compression), Kind::String, "NOT NULL"),
                    column(e, n(C::RemoteFile), Kind::String, "NOT NULL"),
                    column(e, n(C::RemoteFileId), Kind::String, "NOT NULL UNIQUE"),
                    column(e, n(C::HoldersCount), Kind::Integer, "NOT NULL DEFAULT 0"),
                    column(e, n(C::CreatedAt), Kind::Time, "NOT NULL")}));
  out.push_back(create_index("idx-chunk-chunk-hash", chunk::kTable, {n(C::ChunkHash)}));
  return out;
}

}  // namespace

asio::awaitable<Result<void, sql::Error>> up(sql::Executor& db) {
  return exec_all(db, statements(db.engine()));
}

}  // namespace kelvor::server::database::migration::m20230112_000001_add_chunk_table
