/*
 * Adds the chunk count to nar as NOT NULL with default 1, which fills the rows already there; 1 is
 * right for them because each still has one stored file, which the next step turns into one chunk.
 */
#include "database/entity/cache.h"
#include "database/entity/chunk.h"
#include "database/entity/chunkref.h"
#include "database/entity/nar.h"
#include "database/entity/object.h"
#include "database/migration/migrator.h"
#include "database/migration/schema.h"

namespace kelvor::server::database::migration::m20230112_000003_add_nar_num_chunks {

const std::string_view kName = "m20230112_000003_add_nar_num_chunks";

asio::awaitable<Result<void, sql::Error>> up(sql::Executor& db) {
  Engine e = db.engine();
  co_return co_await exec(
      db, add_column(entity::nar::kTable,
                     column(e, entity::nar::column_name(entity::nar::Column::NumChunks),
                            Kind::Integer, "NOT NULL DEFAULT 1")));
}

}  // namespace kelvor::server::database::migration::m20230112_000003_add_nar_num_chunks
