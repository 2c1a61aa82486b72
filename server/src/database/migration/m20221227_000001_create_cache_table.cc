/*
 * Creates the cache table in its first form of nine columns; the retention period arrives with a
 * later migration. The statements are built for the engine in use and handed over with the table
 * ahead of the index, since an index needs its table to exist.
 */
#include "database/entity/cache.h"
#include "database/entity/chunk.h"
#include "database/entity/chunkref.h"
#include "database/entity/nar.h"
#include "database/entity/object.h"
#include "database/migration/migrator.h"
#include "database/migration/schema.h"

namespace kelvor::server::database::migration::m20221227_000001_create_cache_table {

namespace cache = entity::cache;
using C = cache::Column;

const std::string_view kName = "m20221227_000001_create_cache_table";

namespace {

std::vector<std::string> statements(Engine e) {
  std::vector<std::string> out;
  auto n = [](C c) { return cache::column_name(c); };
  // DeletedAt is the one column that may be null, so a cache can be inserted without it, as the
  // migration test does with its old-form row.
  out.push_back(create_table(
      e, cache::kTable,
      {column(e, n(C::Id), Kind::Key), column(e, n(C::Name), Kind::String, "NOT NULL UNIQUE", 50),
       column(e, n(C::Keypair), Kind::String, "NOT NULL"),
       column(e, n(C::IsPublic), Kind::Boolean, "NOT NULL"),
       column(e, n(C::StoreDir), Kind::String, "NOT NULL"),
       column(e, n(C::Priority), Kind::Integer, "NOT NULL"),
       column(e, n(C::UpstreamCacheKeyNames), Kind::String, "NOT NULL"),
       column(e, n(C::CreatedAt), Kind::Time, "NOT NULL"),
       column(e, n(C::DeletedAt), Kind::Time, "NULL")}));
  out.push_back(create_index("idx-cache-name", cache::kTable, {n(C::Name)}));
  return out;
}

}  // namespace

asio::awaitable<Result<void, sql::Error>> up(sql::Executor& db) {
  return exec_all(db, statements(db.engine()));
}

}  // namespace kelvor::server::database::migration::m20221227_000001_create_cache_table
