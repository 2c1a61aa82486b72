// Row model of the `object` table (a store path of one cache, pointing at its NAR): its columns in
// order, the row read from a result, and the active form used for inserts and updates.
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

namespace kelvor::server::database::entity::object {

inline constexpr std::string_view kTable = "object";

struct Entity {
  static constexpr std::string_view table_name = kTable;
};
struct PrimaryKey {
  static constexpr std::string_view name = "id";
};

enum class Column {
  Id,
  CacheId,
  NarId,
  StorePathHash,
  StorePath,
  References,
  System,
  Deriver,
  Sigs,
  Ca,
  CreatedAt,
  LastAccessedAt,
  CreatedBy,
};

inline constexpr std::array<Column, 13> kColumns = {
    Column::Id,        Column::CacheId,    Column::NarId,     Column::StorePathHash,
    Column::StorePath, Column::References, Column::System,    Column::Deriver,
    Column::Sigs,      Column::Ca,         Column::CreatedAt, Column::LastAccessedAt,
    Column::CreatedBy,
};

inline constexpr std::array<std::string_view, 13> kColumnNames = {
    "id",      "cache_id", "nar_id", "store_path_hash", "store_path",       "references", "system",
    "deriver", "sigs",     "ca",     "created_at",      "last_accessed_at", "created_by",
};

constexpr std::string_view column_name(Column column) {
  return kColumnNames[static_cast<std::size_t>(column)];
}

// The declared relations, each a join on the equality of two columns.
enum class Relation { Cache, Nar };

// The join condition of a relation, from this table to the other.
constexpr std::string_view join_condition(Relation relation) {
  switch (relation) {
    case Relation::Cache:
      return "\"object\".\"cache_id\" = \"cache\".\"id\"";
    case Relation::Nar:
      return "\"object\".\"nar_id\" = \"nar\".\"id\"";
  }
  return {};
}

struct Model {
  std::int64_t id;
  std::int64_t cache_id;
  std::int64_t nar_id;
  std::string store_path_hash;
  std::string store_path;
  Json<std::vector<std::string>> references;
  std::optional<std::string> system;
  std::optional<std::string> deriver;
  Json<std::vector<std::string>> sigs;
  std::optional<std::string> ca;
  Timestamp created_at;
  std::optional<Timestamp> last_accessed_at;
  std::optional<std::string> created_by;

  // Reads every column, in order, from the result column named `prefix` + column name.
  // Fails on the first missing column, NULL in a non-optional column or undecodable value.
  static Result<Model, sql::Error> from_query_result(const sql::Row& row, std::string_view prefix);

  friend bool operator==(const Model&, const Model&) = default;
};

// Each column set to a value or left unset. Inserts write the set columns (never `id`);
// an update by primary key writes the set columns of the row whose `id` is set.
struct ActiveModel {
  using Model = object::Model;
  static constexpr std::string_view kTable = object::kTable;

  std::optional<std::int64_t> id;
  std::optional<std::int64_t> cache_id;
  std::optional<std::int64_t> nar_id;
  std::optional<std::string> store_path_hash;
  std::optional<std::string> store_path;
  std::optional<Json<std::vector<std::string>>> references;
  std::optional<std::optional<std::string>> system;
  std::optional<std::optional<std::string>> deriver;
  std::optional<Json<std::vector<std::string>>> sigs;
  std::optional<std::optional<std::string>> ca;
  std::optional<Timestamp> created_at;
  std::optional<std::optional<Timestamp>> last_accessed_at;
  std::optional<std::optional<std::string>> created_by;

  // The set columns other than `id`, in column order.
  sql::ColumnValues values() const;
};

}  // namespace kelvor::server::database::entity::object
