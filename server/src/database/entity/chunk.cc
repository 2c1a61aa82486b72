/*
 * Converts rows of the `chunk` table to and from their C++ form. Reading pulls one column after
 * another out of a result row and stops at the first that fails, so a caller gets a complete Model
 * or an error. Writing goes the other way and turns the set fields of an ActiveModel into name and
 * value pairs for a statement. Two columns are stored as coded text: the state passes through the
 * shared state parser, the remote file through the JSON codec.
 */
#include "database/entity/chunk.h"

#include <utility>

namespace kelvor::server::database::entity::chunk {

Result<Model, sql::Error> Model::from_query_result(const sql::Row& row, std::string_view prefix) {
  // With prefix "C_" the id is looked up as "C_id", so the prefix must equal the one the select
  // list was built with.
  std::string p(prefix);
  KELVOR_ASSIGN_OR_RETURN(auto id_value, row.get<std::int64_t>(p + "id"));
  KELVOR_ASSIGN_OR_RETURN(auto state_text, row.get<std::string>(p + "state"));
  // The full prefixed name goes along so that a decode error names the result column that held the
  // bad text.
  KELVOR_ASSIGN_OR_RETURN(auto state_value, parse_chunk_state(p + "state", state_text));
  KELVOR_ASSIGN_OR_RETURN(auto chunk_hash_value, row.get<std::string>(p + "chunk_hash"));
  KELVOR_ASSIGN_OR_RETURN(auto chunk_size_value, row.get<std::int64_t>(p + "chunk_size"));
  // An optional type turns NULL into an empty value, while a result without this column still
  // fails.
  KELVOR_ASSIGN_OR_RETURN(auto file_hash_value,
                          row.get<std::optional<std::string>>(p + "file_hash"));
  KELVOR_ASSIGN_OR_RETURN(auto file_size_value,
                          row.get<std::optional<std::int64_t>>(p + "file_size"));
  KELVOR_ASSIGN_OR_RETURN(auto compression_value, row.get<std::string>(p + "compression"));
  KELVOR_ASSIGN_OR_RETURN(auto remote_file_value,
                          read_json<storage::RemoteFile>(row, p + "remote_file"));
  KELVOR_ASSIGN_OR_RETURN(auto remote_file_id_value, row.get<std::string>(p + "remote_file_id"));
  KELVOR_ASSIGN_OR_RETURN(auto holders_count_value, row.get<std::int32_t>(p + "holders_count"));
  KELVOR_ASSIGN_OR_RETURN(auto created_at_value, row.get<Timestamp>(p + "created_at"));
  // Values are matched to fields by position, so this list must follow the declaration order in
  // Model. Swapping two fields of the same type, such as `id` and `chunk_size`, would still
  // compile.
  return Model{std::move(id_value),
               std::move(state_value),
               std::move(chunk_hash_value),
               std::move(chunk_size_value),
               std::move(file_hash_value),
               std::move(file_size_value),
               std::move(compression_value),
               std::move(remote_file_value),
               std::move(remote_file_id_value),
               std::move(holders_count_value),
               std::move(created_at_value)};
}

sql::ColumnValues ActiveModel::values() const {
  sql::ColumnValues out;
  put(out, "state", state);
  put(out, "chunk_hash", chunk_hash);
  put(out, "chunk_size", chunk_size);
  // The outer optional decides whether the column is written, the inner one whether it holds a
  // value or NULL.
  put(out, "file_hash", file_hash);
  put(out, "file_size", file_size);
  put(out, "compression", compression);
  put(out, "remote_file", remote_file);
  put(out, "remote_file_id", remote_file_id);
  put(out, "holders_count", holders_count);
  put(out, "created_at", created_at);
  return out;
}

}  // namespace kelvor::server::database::entity::chunk
