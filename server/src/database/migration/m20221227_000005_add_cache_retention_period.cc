/*
 * Adds the retention period to the cache table in a single statement; the column is nullable and
 * has no default, so caches created before this step read as null and the change succeeds however
 * many rows there are.
 */
#include "database/entity/cache.h"
#include "database/entity/chunk.h"
#include "database/entity/chunkref.h"
#include "database/entity/nar.h"
#include "database/entity/object.h"
#include "database/migration/migrator.h"
#include "database/migration/schema.h"

namespace kelvor::server::database::migration::m20221227_000005_add_cache_retention_period {

const std::string_view kName = "m20221227_000005_add_cache_retention_period";

asio::awaitable<Result<void, sql::Error>> up(sql::Executor& db) {
  Engine e = db.engine();
  co_return co_await exec(
      db, add_column(entity::cache::kTable,
                     column(e, entity::cache::column_name(entity::cache::Column::RetentionPeriod),
                            Kind::Integer, "NULL")));
}

}  // namespace kelvor::server::database::migration::m20221227_000005_add_cache_retention_period
