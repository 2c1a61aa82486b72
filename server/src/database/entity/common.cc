/*
 * Holds the state decoding and select list building that the row models share.
 */
#include "database/entity/common.h"

#include <fmt/format.h>

#include "database/sql/executor.h"

namespace kelvor::server::database::entity {

namespace {

// One template serves both enums because their enumerators have the same names. The match is exact
// and case-sensitive, so "v" and an empty text both end in the decode error, with `enum_name`
// telling the two enums apart.
template <class State>
Result<State, sql::Error> parse_state(const std::string& column, std::string_view text,
                                      std::string_view enum_name) {
  if (text == "V") return State::Valid;
  if (text == "P") return State::PendingUpload;
  if (text == "C") return State::Reserved;
  if (text == "D") return State::Deleted;
  return unexpected(
      sql::Error::decode(column, fmt::format("unexpected value for {} enum: {}", enum_name, text)));
}

}  // namespace

Result<NarState, sql::Error> parse_nar_state(const std::string& column, std::string_view text) {
  return parse_state<NarState>(column, text, "NarState");
}

Result<ChunkState, sql::Error> parse_chunk_state(const std::string& column, std::string_view text) {
  return parse_state<ChunkState>(column, text, "ChunkState");
}

// For table "nar", column "id" and prefix "N_" the item is `"nar"."id" AS "N_id"`, the name
// from_query_result later looks up with the same prefix. No columns give an empty string.
std::string select_list(std::string_view table, std::span<const std::string_view> columns,
                        std::string_view prefix) {
  std::string out;
  std::string quoted_table = sql::quote_ident(table);
  for (std::string_view column : columns) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}.{} AS {}", quoted_table, sql::quote_ident(column),
                       sql::quote_ident(fmt::format("{}{}", prefix, column)));
  }
  return out;
}

}  // namespace kelvor::server::database::entity
