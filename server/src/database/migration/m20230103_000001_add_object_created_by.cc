/*
 * Adds a nullable text column to the object table, so objects stored earlier keep null in it; the
 * change-counting trigger of a later migration names this column in its update list and needs it
 * to exist by then.
 */
#include "database/entity/cache.h"
#include "database/entity/chunk.h"
#include "database/entity/chunkref.h"
#include "database/entity/nar.h"
#include "database/entity/object.h"
#include "database/migration/migrator.h"
#include "database/migration/schema.h"

namespace kelvor::server::database::migration::m20230103_000001_add_object_created_by {

const std::string_view kName = "m20230103_000001_add_object_created_by";

asio::awaitable<Result<void, sql::Error>> up(sql::Executor& db) {
  Engine e = db.engine();
  co_return co_await exec(
      db, add_column(entity::object::kTable,
                     column(e, entity::object::column_name(entity::object::Column::CreatedBy),
                            Kind::String, "NULL")));
}

}  // namespace kelvor::server::database::migration::m20230103_000001_add_object_created_by
