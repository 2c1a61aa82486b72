// Row model of the `chunk` table (one stored chunk file): its columns in order, the row read from a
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

namespace kelvor::server::database::entity::chunk {

inline constexpr std::string_view kTable = "chunk";

struct Entity {
  static constexpr std::string_view table_name = kTable;
};
struct PrimaryKey {
  static constexpr std::string_view name = "id";
};

enum class Column {
  Id,
  State,
  ChunkHash,
  ChunkSize,
  FileHash,
  FileSize,
  Compression,
  RemoteFile,
  RemoteFileId,
  HoldersCount,
  CreatedAt,
};

inline constexpr std::array<Column, 11> kColumns = {
    Column::Id,           Column::State,        Column::ChunkHash,   Column::ChunkSize,
    Column::FileHash,     Column::FileSize,     Column::Compression, Column::RemoteFile,
    Column::RemoteFileId, Column::HoldersCount, Column::CreatedAt,
};

inline constexpr std::array<std::string_view, 11> kColumnNames = {
    "id",          "state",       "chunk_hash",     "chunk_size",    "file_hash",  "file_size",
    "compression", "remote_file", "remote_file_id", "holders_count", "created_at",
};

constexpr std::string_view column_name(Column column) {
  return kColumnNames[static_cast<std::size_t>(column)];
}

struct Model {
  std::int64_t id;
  ChunkState state;
  std::string chunk_hash;
  std::int64_t chunk_size;
  std::optional<std::string> file_hash;
  std::optional<std::int64_t> file_size;
  std::string compression;
  Json<storage::RemoteFile> remote_file;
  std::string remote_file_id;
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
  using Model = chunk::Model;
  static constexpr std::string_view kTable = chunk::kTable;

  std::optional<std::int64_t> id;
  std::optional<ChunkState> state;
  std::optional<std::string> chunk_hash;
  std::optional<std::int64_t> chunk_size;
  std::optional<std::optional<std::string>> file_hash;
  std::optional<std::optional<std::int64_t>> file_size;
  std::optional<std::string> compression;
  std::optional<Json<storage::RemoteFile>> remote_file;
  std::optional<std::string> remote_file_id;
  std::optional<std::int32_t> holders_count;
  std::optional<Timestamp> created_at;

  // The set columns other than `id`, in column order.
  sql::ColumnValues values() const;
};

}  // namespace kelvor::server::database::entity::chunk
