/*
 * Creates the nar table in its first form, where one row describes a NAR as well as the stored
 * file that holds it. Later steps copy the file columns into chunk rows and then drop them from
 * here. This step has to run before the object table is created, because a foreign key there
 * points at nar; the run order therefore follows the migrator's list, not the numbers in the
 * recorded names.
 */
#include "database/entity/cache.h"
#include "database/entity/chunk.h"
#include "database/entity/chunkref.h"
#include "database/entity/nar.h"
#include "database/entity/object.h"
#include "database/migration/migrator.h"
#include "database/migration/schema.h"

namespace kelvor::server::database::migration::m20221227_000002_create_nar_table {

namespace nar = entity::nar;
using C = nar::Column;

// Recorded under this name although the module is the second one: the name is persisted.
const std::string_view kName = "m20221227_000003_create_nar_table";

namespace {

std::vector<std::string> statements(Engine e) {
  std::vector<std::string> out;
  auto n = [](C c) { return nar::column_name(c); };
  // The first form of the table keeps one stored file per NAR.
  out.push_back(
      create_table(e, nar::kTable,
                   {column(e, n(C::Id), Kind::Key), column(e, n(C::State), Kind::Char1, "NOT NULL"),
                    column(e, n(C::NarHash), Kind::String, "NOT NULL"),
                    column(e, n(C::NarSize), Kind::BigInteger, "NOT NULL"),
                    column(e, "file_hash", Kind::String, "NULL"),
                    column(e, "file_size", Kind::BigInteger, "NULL"),
                    column(e, n(C::Compression), Kind::String, "NOT NULL"),
                    column(e, "remote_file", Kind::String, "NOT NULL"),
                    column(e, "remote_file_id", Kind::String, "NOT NULL UNIQUE"),
                    column(e, n(C::HoldersCount), Kind::Integer, "NOT NULL DEFAULT 0"),
                    column(e, n(C::CreatedAt), Kind::Time, "NOT NULL")}));
  // The later SQLite rebuild loses this index together with the old table, so after a full run it
  // remains on PostgreSQL alone, as the migration test expects.
  out.push_back(create_index("idx-nar-nar-hash", nar::kTable, {n(C::NarHash)}));
  return out;
}

}  // namespace

asio::awaitable<Result<void, sql::Error>> up(sql::Executor& db) {
  return exec_all(db, statements(db.engine()));
}

}  // namespace kelvor::server::database::migration::m20221227_000002_create_nar_table
