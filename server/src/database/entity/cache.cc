/*
 * Converts between table rows and their in-memory forms. Reading builds a whole Model from a
 * result row or returns the first error; writing gathers from an ActiveModel the column values for
 * inserts and updates. Both directions spell the column names as literals, which must agree with
 * kColumnNames.
 */
#include "database/entity/cache.h"

#include <utility>

namespace kelvor::server::database::entity::cache {

Result<Model, sql::Error> Model::from_query_result(const sql::Row& row, std::string_view prefix) {
  // With prefix "c_" the id is read from column "c_id"; an empty prefix reads the plain names.
  std::string p(prefix);
  KELVOR_ASSIGN_OR_RETURN(auto id_value, row.get<std::int64_t>(p + "id"));
  KELVOR_ASSIGN_OR_RETURN(auto name_value, row.get<std::string>(p + "name"));
  KELVOR_ASSIGN_OR_RETURN(auto keypair_value, row.get<std::string>(p + "keypair"));
  KELVOR_ASSIGN_OR_RETURN(auto is_public_value, row.get<bool>(p + "is_public"));
  KELVOR_ASSIGN_OR_RETURN(auto store_dir_value, row.get<std::string>(p + "store_dir"));
  KELVOR_ASSIGN_OR_RETURN(auto priority_value, row.get<std::int32_t>(p + "priority"));
  KELVOR_ASSIGN_OR_RETURN(auto upstream_cache_key_names_value,
                          read_json<std::vector<std::string>>(row, p + "upstream_cache_key_names"));
  KELVOR_ASSIGN_OR_RETURN(auto created_at_value, row.get<Timestamp>(p + "created_at"));
  KELVOR_ASSIGN_OR_RETURN(auto deleted_at_value,
                          row.get<std::optional<Timestamp>>(p + "deleted_at"));
  KELVOR_ASSIGN_OR_RETURN(auto retention_period_value,
                          row.get<std::optional<std::int32_t>>(p + "retention_period"));
  // The initializers are positional and must follow the member order of Model: swapping two of the
  // same type, such as name and keypair, would still compile.
  return Model{std::move(id_value),
               std::move(name_value),
               std::move(keypair_value),
               std::move(is_public_value),
               std::move(store_dir_value),
               std::move(priority_value),
               std::move(upstream_cache_key_names_value),
               std::move(created_at_value),
               std::move(deleted_at_value),
               std::move(retention_period_value)};
}

sql::ColumnValues ActiveModel::values() const {
  sql::ColumnValues out;
  put(out, "name", name);
  put(out, "keypair", keypair);
  put(out, "is_public", is_public);
  put(out, "store_dir", store_dir);
  put(out, "priority", priority);
  put(out, "upstream_cache_key_names", upstream_cache_key_names);
  put(out, "created_at", created_at);
  // Here and in retention_period the optional is nested: an unset outer one leaves the column
  // alone, while a set outer one with an empty inner one stands for NULL.
  put(out, "deleted_at", deleted_at);
  put(out, "retention_period", retention_period);
  return out;
}

}  // namespace kelvor::server::database::entity::cache
