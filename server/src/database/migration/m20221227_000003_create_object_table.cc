/*
 * Creates the object table, whose rows tie a store path in one cache to a NAR. Both foreign keys
 * cascade, so while they are enforced, deleting a cache or nar row takes its objects along. The
 * cache and nar tables must therefore exist first, and a later step that drops nar has to keep the
 * cascade from firing.
 */
#include "database/entity/cache.h"
#include "database/entity/chunk.h"
#include "database/entity/chunkref.h"
#include "database/entity/nar.h"
#include "database/entity/object.h"
#include "database/migration/migrator.h"
#include "database/migration/schema.h"

namespace kelvor::server::database::migration::m20221227_000003_create_object_table {

namespace object = entity::object;
using C = object::Column;

// Recorded under this name although the module is the third one: the name is persisted.
const std::string_view kName = "m20221227_000002_create_object_table";

namespace {

std::vector<std::string> statements(Engine e) {
  std::vector<std::string> out;
  auto n = [](C c) { return std::string(object::column_name(c)); };
  // System, Deriver and Ca are given no constraint text and may be null; the migration test
  // inserts objects without them.
  out.push_back(create_table(
      e, object::kTable,
      {column(e, n(C::Id), Kind::Key), column(e, n(C::CacheId), Kind::BigInteger, "NOT NULL"),
       column(e, n(C::NarId), Kind::BigInteger, "NOT NULL"),
       column(e, n(C::StorePathHash), Kind::String, "NOT NULL", 32),
       column(e, n(C::StorePath), Kind::String, "NOT NULL"),
       column(e, n(C::References), Kind::String, "NOT NULL"), column(e, n(C::System), Kind::String),
       column(e, n(C::Deriver), Kind::String), column(e, n(C::Sigs), Kind::String, "NOT NULL"),
       column(e, n(C::Ca), Kind::String), column(e, n(C::CreatedAt), Kind::Time, "NOT NULL")},
      {{"fk_object_cache", n(C::CacheId), std::string(entity::cache::kTable), "id", "CASCADE"},
       {"fk_object_nar", n(C::NarId), std::string(entity::nar::kTable), "id", "CASCADE"}}));
  // The hash column alone is not declared unique, because the same store path may be present in
  // several caches.
  out.push_back(
      create_index("idx-object-cache-hash", object::kTable,
                   {object::column_name(C::CacheId), object::column_name(C::StorePathHash)}, true));
  return out;
}

}  // namespace

asio::awaitable<Result<void, sql::Error>> up(sql::Executor& db) {
  return exec_all(db, statements(db.engine()));
}

}  // namespace kelvor::server::database::migration::m20221227_000003_create_object_table
