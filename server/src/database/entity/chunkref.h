// Row model of the `chunkref` table (the ordered chunk references that make up a NAR): its columns
// in order, the row read from a result, and the active form used for inserts and updates.
// Thread-safety: plain values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/entity/common.h"
#include "database/sql/error.h"
#include "database/sql/value.h"
#include "kelvor/core/result.h"

namespace kelvor::server::database::entity::chunkref {

inline constexpr std::string_view kTable = "chunkref";

struct Entity {
  static constexpr std::string_view table_name = kTable;
};
struct PrimaryKey {
  static constexpr std::string_view name = "id";
};

enum class Column {
  Id,
  NarId,
  Seq,
  ChunkId,
  ChunkHash,
  Compression,
};

inline constexpr std::array<Column, 6> kColumns = {
    Column::Id, Column::NarId, Column::Seq, Column::ChunkId, Column::ChunkHash, Column::Compression,
};

inline constexpr std::array<std::string_view, 6> kColumnNames = {
    "id", "nar_id", "seq", "chunk_id", "chunk_hash", "compression",
};

constexpr std::string_view column_name(Column column) {
  return kColumnNames[static_cast<std::size_t>(column)];
}

// The declared relations, each a join on the equality of two columns.
enum class Relation { Chunk, Nar };

// The join condition of a relation, from this table to the other.
constexpr std::string_view join_condition(Relation relation) {
  switch (relation) {
    case Relation::Chunk:
      return "\"chunkref\".\"chunk_id\" = \"chunk\".\"id\"";
    case Relation::Nar:
      return "\"chunkref\".\"nar_id\" = \"nar\".\"id\"";
  }
  return {};
}

struct Model {
  std::int64_t id;
  std::int64_t nar_id;
  std::int32_t seq;
  std::optional<std::int64_t> chunk_id;
  std::string chunk_hash;
  std::string compression;

  // Reads every column, in order, from the result column named `prefix` + column name.
  // Fails on the first missing column, NULL in a non-optional column or undecodable value.
  static Result<Model, sql::Error> from_query_result(const sql::Row& row, std::string_view prefix);

  friend bool operator==(const Model&, const Model&) = default;
};

// Each column set to a value or left unset. Inserts write the set columns (never `id`);
// an update by primary key writes the set columns of the row whose `id` is set.
struct ActiveModel {
  using Model = chunkref::Model;
  static constexpr std::string_view kTable = chunkref::kTable;

  std::optional<std::int64_t> id;
  std::optional<std::int64_t> nar_id;
  std::optional<std::int32_t> seq;
  std::optional<std::optional<std::int64_t>> chunk_id;
  std::optional<std::string> chunk_hash;
  std::optional<std::string> compression;

  // The set columns other than `id`, in column order.
  sql::ColumnValues values() const;
};

}  // namespace kelvor::server::database::entity::chunkref
