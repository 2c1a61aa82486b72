// Shared pieces of the row models: the `Json` column wrapper, the state codes of `nar` and
// `chunk`, and the select list of a table's columns under an alias prefix.
// Thread-safety: plain values and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sql/error.h"
#include "database/sql/value.h"
#include "kelvor/core/json.h"
#include "kelvor/core/result.h"
#include "storage/remote_file.h"

namespace kelvor::server::database::entity {

using sql::Timestamp;

// A value stored as compact JSON text in a text column.
template <class T>
struct Json {
  T value;
  friend bool operator==(const Json&, const Json&) = default;
};

// JSON text codecs of the column types.
template <class T>
struct JsonText;

template <>
struct JsonText<std::vector<std::string>> {
  static std::string write(const std::vector<std::string>& value) {
    return kelvor::json::to_string(value);
  }
  static Result<std::vector<std::string>, std::string> read(std::string_view text) {
    auto value = kelvor::json::from_str<std::vector<std::string>>(text);
    if (!value) return unexpected(value.error().to_string());
    return std::move(*value);
  }
};

template <>
struct JsonText<storage::RemoteFile> {
  static std::string write(const storage::RemoteFile& value) { return value.to_json(); }
  static Result<storage::RemoteFile, std::string> read(std::string_view text) {
    return storage::RemoteFile::from_json(text);
  }
};

// Reads column `name` as text and parses it; NULL and parse failures are Decode errors.
template <class T>
Result<Json<T>, sql::Error> read_json(const sql::Row& row, const std::string& name) {
  auto text = row.get<std::string>(name);
  if (!text) return unexpected(std::move(text).error());
  auto value = JsonText<T>::read(*text);
  if (!value) return unexpected(sql::Error::decode(name, std::move(value).error()));
  return Json<T>{std::move(*value)};
}

template <class T>
sql::Value to_value(const Json<T>& json) {
  return sql::Value(JsonText<T>::write(json.value));
}

// The lifecycle states of a `nar` row (NarState) and of a `chunk` row (ChunkState), stored
// as one-character codes: Valid "V", PendingUpload "P", Reserved "C", Deleted "D".
enum class NarState { Valid, PendingUpload, Reserved, Deleted };
enum class ChunkState { Valid, PendingUpload, Reserved, Deleted };

template <class State>
constexpr std::string_view state_code(State state) {
  switch (state) {
    case State::Valid:
      return "V";
    case State::PendingUpload:
      return "P";
    case State::Reserved:
      return "C";
    case State::Deleted:
      return "D";
  }
  return "V";
}

template <class State>
sql::Value to_value(State state) requires(std::is_same_v<State, NarState> ||
                                          std::is_same_v<State, ChunkState>) {
  return sql::Value(std::string(state_code(state)));
}

// Maps a stored code to its state; any other text fails with "unexpected value for NarState
// enum: " (or ChunkState) followed by the text.
Result<NarState, sql::Error> parse_nar_state(const std::string& column, std::string_view text);
Result<ChunkState, sql::Error> parse_chunk_state(const std::string& column, std::string_view text);

// `"table"."c" AS "<prefix>c"` for every column, joined by ", ".
std::string select_list(std::string_view table, std::span<const std::string_view> columns,
                        std::string_view prefix);

// Appends a set column to an insert or update.
template <class T>
void put(sql::ColumnValues& values, std::string_view name, const std::optional<T>& value) {
  if (!value) return;
  if constexpr (requires { to_value(*value); }) {
    values.emplace_back(std::string(name), to_value(*value));
  } else {
    values.emplace_back(std::string(name), sql::to_value(*value));
  }
}

}  // namespace kelvor::server::database::entity
