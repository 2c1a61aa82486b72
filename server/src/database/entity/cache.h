// Row model of the `cache` table (the named caches): its columns in order, the row read from a
// result, and the active form used for inserts and updates. Thread-safety: plain values.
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

namespace kelvor::server::database::entity::cache {

inline constexpr std::string_view kTable = "cache";

struct Entity {
  static constexpr std::string_view table_name = kTable;
};
struct PrimaryKey {
  static constexpr std::string_view name = "id";
};

enum class Column {
  Id,
  Name,
  Keypair,
  IsPublic,
  StoreDir,
  Priority,
  UpstreamCacheKeyNames,
  CreatedAt,
  DeletedAt,
  RetentionPeriod,
};

inline constexpr std::array<Column, 10> kColumns = {
    Column::Id,
    Column::Name,
    Column::Keypair,
    Column::IsPublic,
    Column::StoreDir,
    Column::Priority,
    Column::UpstreamCacheKeyNames,
    Column::CreatedAt,
    Column::DeletedAt,
    Column::RetentionPeriod,
};

inline constexpr std::array<std::string_view, 10> kColumnNames = {
    "id",
    "name",
    "keypair",
    "is_public",
    "store_dir",
    "priority",
    "upstream_cache_key_names",
    "created_at",
    "deleted_at",
    "retention_period",
};

constexpr std::string_view column_name(Column column) {
  return kColumnNames[static_cast<std::size_t>(column)];
}

struct Model {
  std::int64_t id;
  std::string name;
  std::string keypair;
  bool is_public;
  std::string store_dir;
  std::int32_t priority;
  Json<std::vector<std::string>> upstream_cache_key_names;
  Timestamp created_at;
  std::optional<Timestamp> deleted_at;
  std::optional<std::int32_t> retention_period;

  // Reads every column, in order, from the result column named `prefix` + column name.
  // Fails on the first missing column, NULL in a non-optional column or undecodable value.
  static Result<Model, sql::Error> from_query_result(const sql::Row& row, std::string_view prefix);

  friend bool operator==(const Model&, const Model&) = default;
};

// Each column set to a value or left unset. Inserts write the set columns (never `id`);
// an update by primary key writes the set columns of the row whose `id` is set.
struct ActiveModel {
  using Model = cache::Model;
  static constexpr std::string_view kTable = cache::kTable;

  std::optional<std::int64_t> id;
  std::optional<std::string> name;
  std::optional<std::string> keypair;
  std::optional<bool> is_public;
  std::optional<std::string> store_dir;
  std::optional<std::int32_t> priority;
  std::optional<Json<std::vector<std::string>>> upstream_cache_key_names;
  std::optional<Timestamp> created_at;
  std::optional<std::optional<Timestamp>> deleted_at;
  std::optional<std::optional<std::int32_t>> retention_period;

  // The set columns other than `id`, in column order.
  sql::ColumnValues values() const;
};

}  // namespace kelvor::server::database::entity::cache
