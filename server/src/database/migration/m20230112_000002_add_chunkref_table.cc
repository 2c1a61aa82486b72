/*
 * Creates the chunkref table, which places chunks at numbered positions within a NAR. Deleting a
 * NAR deletes its references, while deleting a chunk keeps the reference and sets its chunk id to
 * null, so the hash and compression stored beside it survive. The nar and chunk tables must exist
 * first.
 */
#include "database/entity/cache.h"
#include "database/entity/chunk.h"
#include "database/entity/chunkref.h"
#include "database/entity/nar.h"
#include "database/entity/object.h"
#include "database/migration/migrator.h"
#include "database/migration/schema.h"

namespace kelvor::server::database::migration::m20230112_000002_add_chunkref_table {

namespace chunkref = entity::chunkref;
using C = chunkref::Column;

const std::string_view kName = "m20230112_000002_add_chunkref_table";

namespace {

std::vector<std::string> statements(Engine e) {
  std::vector<std::string> out;
  auto n = [](C c) { return std::string(chunkref::column_name(c)); };
  // ChunkId has to stay nullable: with NOT NULL, the SET NULL action would make the deletion of a
  // referenced chunk fail.
  out.push_back(create_table(
      e, chunkref::kTable,
      {column(e, n(C::Id), Kind::Key), column(e, n(C::NarId), Kind::BigInteger, "NOT NULL"),
       column(e, n(C::Seq), Kind::Integer, "NOT NULL"),
       column(e, n(C::ChunkId), Kind::BigInteger, "NULL"),
       column(e, n(C::ChunkHash), Kind::String, "NOT NULL"),
       column(e, n(C::Compression), Kind::String, "NOT NULL")},
      {{"fk_chunkref_chunk", n(C::ChunkId), std::string(entity::chunk::kTable), "id", "SET NULL"},
       {"fk_chunkref_nar", n(C::NarId), std::string(entity::nar::kTable), "id", "CASCADE"}}));
  // Both index names start with idx-chunk although they belong to chunkref, so indexes on chunk
  // cannot reuse them.
  out.push_back(
      create_index("idx-chunk-nar-id", chunkref::kTable, {chunkref::column_name(C::NarId)}));
  out.push_back(
      create_index("idx-chunk-chunk-id", chunkref::kTable, {chunkref::column_name(C::ChunkId)}));
  return out;
}

}  // namespace

asio::awaitable<Result<void, sql::Error>> up(sql::Executor& db) {
  return exec_all(db, statements(db.engine()));
}

}  // namespace kelvor::server::database::migration::m20230112_000002_add_chunkref_table
