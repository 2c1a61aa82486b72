/*
 * Converts rows of the `nar` table to a Model and the set fields of an ActiveModel to column
 * values. The state is the one column decoded in two steps, first as text and then through the
 * shared parser. No column is optional, so a NULL in any of them makes the read fail.
 */
#include "database/entity/nar.h"

#include <utility>

namespace kelvor::server::database::entity::nar {

Result<Model, sql::Error> Model::from_query_result(const sql::Row& row, std::string_view prefix) {
  std::string p(prefix);
  KELVOR_ASSIGN_OR_RETURN(auto id_value, row.get<std::int64_t>(p + "id"));
  KELVOR_ASSIGN_OR_RETURN(auto state_text, row.get<std::string>(p + "state"));
  KELVOR_ASSIGN_OR_RETURN(auto state_value, parse_nar_state(p + "state", state_text));
  KELVOR_ASSIGN_OR_RETURN(auto nar_hash_value, row.get<std::string>(p + "nar_hash"));
  KELVOR_ASSIGN_OR_RETURN(auto nar_size_value, row.get<std::int64_t>(p + "nar_size"));
  KELVOR_ASSIGN_OR_RETURN(auto compression_value, row.get<std::string>(p + "compression"));
  // The type asked for matches the 32-bit field, as the braces below would reject narrowing from a
  // 64-bit value.
  KELVOR_ASSIGN_OR_RETURN(auto num_chunks_value, row.get<std::int32_t>(p + "num_chunks"));
  KELVOR_ASSIGN_OR_RETURN(auto completeness_hint_value, row.get<bool>(p + "completeness_hint"));
  KELVOR_ASSIGN_OR_RETURN(auto holders_count_value, row.get<std::int32_t>(p + "holders_count"));
  KELVOR_ASSIGN_OR_RETURN(auto created_at_value, row.get<Timestamp>(p + "created_at"));
  // Fields are filled by position, so a new column must take the same place here as in Model.
  return Model{std::move(id_value),
               std::move(state_value),
               std::move(nar_hash_value),
               std::move(nar_size_value),
               std::move(compression_value),
               std::move(num_chunks_value),
               std::move(completeness_hint_value),
               std::move(holders_count_value),
               std::move(created_at_value)};
}

// Each field has a single optional, so a column can be set or left out but not set to NULL. With
// nothing set the list is empty.
sql::ColumnValues ActiveModel::values() const {
  sql::ColumnValues out;
  put(out, "state", state);
  put(out, "nar_hash", nar_hash);
  put(out, "nar_size", nar_size);
  put(out, "compression", compression);
  put(out, "num_chunks", num_chunks);
  put(out, "completeness_hint", completeness_hint);
  put(out, "holders_count", holders_count);
  put(out, "created_at", created_at);
  return out;
}

}  // namespace kelvor::server::database::entity::nar
