#include "database/migration/migrator.h"
#include "database/migration/schema.h"
#include "database/mod.h"

namespace kelvor::server::database::migration::m20261226_000001_add_hold_tables {

const std::string_view kName = "m20261226_000001_add_hold_tables";

namespace {

// `holder`: one row per server process (per database pool) that holds rows, with the time of
// its last heartbeat. `hold`: one row per raised holders_count of a `nar` or `chunk` row,
// naming its holder and batch. A holder row cannot go while it has holds (RESTRICT): its
// holds are released, lowering their counts, before it is deleted. The held rows are not
// foreign keys: a row with holds is never deleted, and checking them would slow every
// deletion of chunks.
std::vector<std::string> statements(Engine e) {
  std::vector<std::string> out;
  out.push_back(
      create_table(e, kHolderTable,
                   {column(e, "id", Kind::Key), column(e, "created_at", Kind::Time, "NOT NULL"),
                    column(e, "heartbeat_at", Kind::Time, "NOT NULL")}));
  out.push_back(create_table(
      e, kHoldTable,
      {column(e, "id", Kind::Key), column(e, "holder_id", Kind::BigInteger, "NOT NULL"),
       column(e, "batch", Kind::BigInteger, "NOT NULL"),
       column(e, "nar_id", Kind::BigInteger, "NULL"),
       column(e, "chunk_id", Kind::BigInteger, "NULL")},
      {ForeignKey{"fk_hold_holder", "holder_id", std::string(kHolderTable), "id", "RESTRICT"}}));
  out.push_back(create_index("idx-hold-holder-batch", kHoldTable, {"holder_id", "batch"}));
  return out;
}

}  // namespace

asio::awaitable<Result<void, sql::Error>> up(sql::Executor& db) {
  return exec_all(db, statements(db.engine()));
}

}  // namespace kelvor::server::database::migration::m20261226_000001_add_hold_tables
