// Row model of the `nar` table (one stored NAR archive, shared by every cache that holds it): its
// columns in order, the row read from a result, and the active form used for inserts and updates.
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

namespace kelvor::server::database::entity::nar {

inline constexpr std::string_view kTable = "nar";

struct Entity {
  static constexpr std::string_view table_name = kTable;
};
struct PrimaryKey {
  static constexpr std::string_view name = "id";
};

enum class Column {
  Id,
  State,
  NarHash,
  NarSize,
  Compression,
  NumChunks,
  CompletenessHint,
  HoldersCount,
  CreatedAt,
};

inline constexpr std::array<Column, 9> kColumns = {
    Column::Id,          Column::State,     Column::NarHash,          Column::NarSize,
    Column::Compression, Column::NumChunks, Column::CompletenessHint, Column::HoldersCount,
    Column::CreatedAt,
};

inline constexpr std::array<std::string_view, 9> kColumnNames = {
    "id",          "state",      "nar_hash",          "nar_size",
    "compression", "num_chunks", "completeness_hint", "holders_count",
    "created_at",
};

constexpr std::string_view column_name(Column column) {
  return kColumnNames[static_cast<std::size_t>(column)];
}

// The declared relations, each a join on the equality of two columns.
enum class Relation { Object, Chunkref };

// The join condition of a relation, from this table to the other.
constexpr std::string_view join_condition(Relation relation) {
  switch (relation) {
    case Relation::Object:
      return "\"nar\".\"id\" = \"object\".\"nar_id\"";
    case Relation::Chunkref:
      return "\"nar\".\"id\" = \"chunkref\".\"nar_id\"";
  }
  return {};
}

struct Model {
  std::int64_t id;
  NarState state;
  std::string nar_hash;
  std::int64_t nar_size;
  std::string compression;
  std::int32_t num_chunks;
  bool completeness_hint;
  std::int32_t holders_count;
  Timestamp created_at;

  // Reads every column, in order, from the result column named `prefix` + column name.
  // Fails on the first missing column, NULL in a non-optional column or undecodable value.
  static Result<Model, sql::Error> from_query_result(const sql::Row& row, std::string_view prefix);

  friend bool operator==(const Model&, const Model&) = default;
};

// Each column set to a value or left unset. Inserts write the set columns (never `id`);
// an update by primary key writes the set columns of the row whose `id` is set.
struct ActiveModel {
  using Model = nar::Model;
  static constexpr std::string_view kTable = nar::kTable;

  std::optional<std::int64_t> id;
  std::optional<NarState> state;
  std::optional<std::string> nar_hash;
  std::optional<std::int64_t> nar_size;
  std::optional<std::string> compression;
  std::optional<std::int32_t> num_chunks;
  std::optional<bool> completeness_hint;
  std::optional<std::int32_t> holders_count;
  std::optional<Timestamp> created_at;

  // The set columns other than `id`, in column order.
  sql::ColumnValues values() const;
};

}  // namespace kelvor::server::database::entity::nar
