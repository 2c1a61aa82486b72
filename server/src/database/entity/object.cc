/*
 * Converts rows of the `object` table to a Model and the set fields of an ActiveModel to column
 * values. The two string lists, `references` and `sigs`, are kept as JSON arrays in text columns
 * and pass through the shared codec both ways. Several other columns may be NULL and are read as
 * optionals.
 */
#include "database/entity/object.h"

#include <utility>

namespace kelvor::server::database::entity::object {

Result<Model, sql::Error> Model::from_query_result(const sql::Row& row, std::string_view prefix) {
  std::string p(prefix);
  KELVOR_ASSIGN_OR_RETURN(auto id_value, row.get<std::int64_t>(p + "id"));
  KELVOR_ASSIGN_OR_RETURN(auto cache_id_value, row.get<std::int64_t>(p + "cache_id"));
  KELVOR_ASSIGN_OR_RETURN(auto nar_id_value, row.get<std::int64_t>(p + "nar_id"));
  KELVOR_ASSIGN_OR_RETURN(auto store_path_hash_value, row.get<std::string>(p + "store_path_hash"));
  KELVOR_ASSIGN_OR_RETURN(auto store_path_value, row.get<std::string>(p + "store_path"));
  // An object without references must store "[]", because NULL or text that is not an array of
  // strings fails the whole read.
  KELVOR_ASSIGN_OR_RETURN(auto references_value,
                          read_json<std::vector<std::string>>(row, p + "references"));
  KELVOR_ASSIGN_OR_RETURN(auto system_value, row.get<std::optional<std::string>>(p + "system"));
  KELVOR_ASSIGN_OR_RETURN(auto deriver_value, row.get<std::optional<std::string>>(p + "deriver"));
  KELVOR_ASSIGN_OR_RETURN(auto sigs_value, read_json<std::vector<std::string>>(row, p + "sigs"));
  KELVOR_ASSIGN_OR_RETURN(auto ca_value, row.get<std::optional<std::string>>(p + "ca"));
  KELVOR_ASSIGN_OR_RETURN(auto created_at_value, row.get<Timestamp>(p + "created_at"));
  // NULL gives an empty optional here, unlike `created_at`, where it is an error.
  KELVOR_ASSIGN_OR_RETURN(auto last_accessed_at_value,
                          row.get<std::optional<Timestamp>>(p + "last_accessed_at"));
  KELVOR_ASSIGN_OR_RETURN(auto created_by_value,
                          row.get<std::optional<std::string>>(p + "created_by"));
  // Order matters more than the compiler can check: `cache_id` and `nar_id` have the same type, as
  // do `system` and `deriver`, so a swap would silently mix them up.
  return Model{std::move(id_value),         std::move(cache_id_value),
               std::move(nar_id_value),     std::move(store_path_hash_value),
               std::move(store_path_value), std::move(references_value),
               std::move(system_value),     std::move(deriver_value),
               std::move(sigs_value),       std::move(ca_value),
               std::move(created_at_value), std::move(last_accessed_at_value),
               std::move(created_by_value)};
}

// Leaves `id` out even when it is set, since it selects the row to update and is not itself
// written.
sql::ColumnValues ActiveModel::values() const {
  sql::ColumnValues out;
  put(out, "cache_id", cache_id);
  put(out, "nar_id", nar_id);
  put(out, "store_path_hash", store_path_hash);
  put(out, "store_path", store_path);
  put(out, "references", references);
  // For this and the other nullable columns, an unset field keeps the column out of the list,
  // while an empty inner optional adds it with NULL.
  put(out, "system", system);
  put(out, "deriver", deriver);
  put(out, "sigs", sigs);
  put(out, "ca", ca);
  put(out, "created_at", created_at);
  put(out, "last_accessed_at", last_accessed_at);
  put(out, "created_by", created_by);
  return out;
}

}  // namespace kelvor::server::database::entity::object
