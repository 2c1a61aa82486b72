/*
 * Reads and writes rows of the `chunkref` table, with the same prefixed lookup and stop at the
 * first error as the other row models. No column needs a text codec here, so each value comes
 * straight from the row.
 */
#include "database/entity/chunkref.h"

#include <utility>

namespace kelvor::server::database::entity::chunkref {

Result<Model, sql::Error> Model::from_query_result(const sql::Row& row, std::string_view prefix) {
  std::string p(prefix);
  KELVOR_ASSIGN_OR_RETURN(auto id_value, row.get<std::int64_t>(p + "id"));
  KELVOR_ASSIGN_OR_RETURN(auto nar_id_value, row.get<std::int64_t>(p + "nar_id"));
  KELVOR_ASSIGN_OR_RETURN(auto seq_value, row.get<std::int32_t>(p + "seq"));
  // NULL is a legal value here: the reference then has no chunk row to join, but still carries its
  // hash and compression.
  KELVOR_ASSIGN_OR_RETURN(auto chunk_id_value,
                          row.get<std::optional<std::int64_t>>(p + "chunk_id"));
  KELVOR_ASSIGN_OR_RETURN(auto chunk_hash_value, row.get<std::string>(p + "chunk_hash"));
  KELVOR_ASSIGN_OR_RETURN(auto compression_value, row.get<std::string>(p + "compression"));
  return Model{std::move(id_value),         std::move(nar_id_value),
               std::move(seq_value),        std::move(chunk_id_value),
               std::move(chunk_hash_value), std::move(compression_value)};
}

sql::ColumnValues ActiveModel::values() const {
  sql::ColumnValues out;
  put(out, "nar_id", nar_id);
  put(out, "seq", seq);
  // Unset leaves the column out of the statement, while a set but empty inner optional writes
  // NULL.
  put(out, "chunk_id", chunk_id);
  put(out, "chunk_hash", chunk_hash);
  put(out, "compression", compression);
  return out;
}

}  // namespace kelvor::server::database::entity::chunkref
