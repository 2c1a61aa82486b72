/*
 * Tests the row models without a database, by building result rows in memory and decoding them.
 * The helpers produce rows whose column names carry a prefix, as a joined query would return them.
 * The cases cover column naming, state codes, missing and NULL columns, JSON text and the pairs an
 * ActiveModel yields.
 */
#include <gtest/gtest.h>

#include <memory>

#include "database/entity/cache.h"
#include "database/entity/chunk.h"
#include "database/entity/chunkref.h"
#include "database/entity/common.h"
#include "database/entity/nar.h"
#include "database/entity/object.h"

namespace kelvor::server::database::entity {
namespace {

using sql::Null;
using sql::Row;
using sql::Value;

// Splits the pairs into two parallel lists, so the name and the value of a column share one index.
// The parameter is taken by value, which lets the loop move the values out without touching the
// caller's list.
Row make_row(std::vector<std::pair<std::string, Value>> columns) {
  auto names = std::make_shared<std::vector<std::string>>();
  std::vector<Value> values;
  for (auto& [name, value] : columns) {
    names->push_back(name);
    values.push_back(std::move(value));
  }
  return Row(std::move(names), std::move(values));
}

// Builds a full `nar` row that decodes when `state` is a known code. Integers are given as 64-bit
// values even where the model has a 32-bit or bool field, so the row's conversions are exercised
// too. `created_at` stays last because a test removes it with pop_back.
std::vector<std::pair<std::string, Value>> nar_columns(std::string prefix, std::string state) {
  return {{prefix + "id", Value(std::int64_t{5})},
          {prefix + "state", Value(std::move(state))},
          {prefix + "nar_hash", Value(std::string("sha256:00"))},
          {prefix + "nar_size", Value(std::int64_t{1234})},
          {prefix + "compression", Value(std::string("zstd"))},
          {prefix + "num_chunks", Value(std::int64_t{1})},
          {prefix + "completeness_hint", Value(std::int64_t{1})},
          {prefix + "holders_count", Value(std::int64_t{0})},
          {prefix + "created_at", Value(std::string("2026-12-21 20:00:00.000000"))}};
}

// column_name indexes the name array by enumerator, so an entry missing from one list would shift
// the later names. Looking up `CompletenessHint` at index 6 and `CreatedBy`, the last of 13, would
// expose such a shift.
TEST(database_Entity, ColumnsInDeclaredOrder) {
  EXPECT_EQ(cache::kColumnNames.size(), 10u);
  EXPECT_EQ(object::kColumnNames.size(), 13u);
  EXPECT_EQ(nar::kColumnNames.size(), 9u);
  EXPECT_EQ(chunk::kColumnNames.size(), 11u);
  EXPECT_EQ(chunkref::kColumnNames.size(), 6u);
  EXPECT_EQ(cache::column_name(cache::Column::UpstreamCacheKeyNames), "upstream_cache_key_names");
  EXPECT_EQ(nar::column_name(nar::Column::CompletenessHint), "completeness_hint");
  EXPECT_EQ(object::column_name(object::Column::CreatedBy), "created_by");
  EXPECT_EQ(chunk::Entity::table_name, "chunk");
  EXPECT_EQ(chunkref::PrimaryKey::name, "id");
  EXPECT_EQ(object::join_condition(object::Relation::Nar),
            "\"object\".\"nar_id\" = \"nar\".\"id\"");
  EXPECT_EQ(chunkref::join_condition(chunkref::Relation::Chunk),
            "\"chunkref\".\"chunk_id\" = \"chunk\".\"id\"");
}

// Runs each code through a whole `nar` row, so the test also shows that a parse error leaves
// from_query_result unchanged. The rejected texts are a wrong case, an empty text, a doubled code
// and an unknown letter.
TEST(database_Entity, StateCodes) {
  struct Case {
    const char* text;
    std::optional<NarState> state;
  } cases[] = {{"V", NarState::Valid},    {"P", NarState::PendingUpload},
               {"C", NarState::Reserved}, {"D", NarState::Deleted},
               {"v", std::nullopt},       {"", std::nullopt},
               {"VV", std::nullopt},      {"X", std::nullopt}};
  for (const Case& c : cases) {
    auto row = make_row(nar_columns("N_", c.text));
    auto model = nar::Model::from_query_result(row, "N_");
    if (c.state) {
      ASSERT_TRUE(model) << c.text;
      EXPECT_EQ(model->state, *c.state);
      // Checks the opposite direction as well: the state must map back to the text it was read
      // from.
      EXPECT_EQ(state_code(*c.state), c.text);
    } else {
      ASSERT_FALSE(model) << c.text;
      EXPECT_EQ(model.error().message,
                std::string("unexpected value for NarState enum: ") + c.text);
      // The error carries the prefixed name, not the bare "state".
      EXPECT_EQ(model.error().column, "N_state");
    }
  }
  // Both enums share one parser, so this checks that the message names the chunk enum.
  EXPECT_EQ(parse_chunk_state("state", "X").error().message,
            "unexpected value for ChunkState enum: X");
  EXPECT_EQ(std::get<std::string>(to_value(ChunkState::Deleted)), "D");
}

TEST(database_Entity, PrefixedReadNeedsEveryColumn) {
  auto row = make_row(nar_columns("N_", "V"));
  auto model = nar::Model::from_query_result(row, "N_");
  ASSERT_TRUE(model);
  EXPECT_EQ(model->nar_size, 1234);
  EXPECT_TRUE(model->completeness_hint);
  // The same row read without the prefix finds no column.
  auto unprefixed = nar::Model::from_query_result(row, "");
  ASSERT_FALSE(unprefixed);
  // `id` is the first column read, so it is the one reported although none of the names match.
  EXPECT_EQ(unprefixed.error().to_string(), "no column found for name: id");
  auto columns = nar_columns("N_", "V");
  // Drops `N_created_at`, the last column read, so the eight reads before it succeed and the error
  // must name this one.
  columns.pop_back();
  auto short_row = make_row(columns);
  auto missing = nar::Model::from_query_result(short_row, "N_");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().column, "N_created_at");
}

// Writing must give compact text with quotes escaped, while reading accepts extra whitespace. Text
// that is not JSON, an object in place of the array, and an array holding a number must all fail
// as decode errors.
TEST(database_Entity, JsonColumns) {
  EXPECT_EQ(std::get<std::string>(to_value(Json<std::vector<std::string>>{{}})), "[]");
  EXPECT_EQ(std::get<std::string>(to_value(Json<std::vector<std::string>>{{"a", "b\"c"}})),
            "[\"a\",\"b\\\"c\"]");
  struct Case {
    const char* text;
    std::optional<std::vector<std::string>> expected;
  } cases[] = {
      {"[]", std::vector<std::string>{}},
      {"[ \"a\" ,\n \"b\" ]", std::vector<std::string>{"a", "b"}},
      {"not json", std::nullopt},
      {"{\"a\":1}", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const Case& c : cases) {
    auto row = make_row({{"references", Value(std::string(c.text))}});
    auto value = read_json<std::vector<std::string>>(row, "references");
    if (c.expected) {
      ASSERT_TRUE(value) << c.text;
      EXPECT_EQ(value->value, *c.expected);
    } else {
      ASSERT_FALSE(value) << c.text;
      EXPECT_EQ(value.error().kind, sql::Error::Kind::Decode);
      EXPECT_FALSE(value.error().message.empty());
    }
  }
  // read_json fetches the column as a plain string, so NULL is an error and does not become an
  // empty list.
  auto null_row = make_row({{"references", Value(Null{})}});
  EXPECT_FALSE(read_json<std::vector<std::string>>(null_row, "references"));

  storage::RemoteFile file = storage::LocalRemoteFile{"abc"};
  EXPECT_EQ(std::get<std::string>(to_value(Json<storage::RemoteFile>{file})),
            "{\"Local\":{\"name\":\"abc\"}}");
  // Well-formed JSON is not enough: the object's key must name a known kind of remote file.
  auto bad = make_row({{"remote_file", Value(std::string("{\"Nope\":{}}"))}});
  EXPECT_FALSE(read_json<storage::RemoteFile>(bad, "remote_file"));
}

// A NULL `chunk_id` must decode to an empty optional, with the hash and compression still readable
// from the reference itself.
TEST(database_Entity, ChunkrefWithMissingChunk) {
  auto row = make_row({{"CHR_id", Value(std::int64_t{1})},
                       {"CHR_nar_id", Value(std::int64_t{2})},
                       {"CHR_seq", Value(std::int64_t{0})},
                       {"CHR_chunk_id", Value(Null{})},
                       {"CHR_chunk_hash", Value(std::string("sha256:ab"))},
                       {"CHR_compression", Value(std::string("xz"))}});
  auto model = chunkref::Model::from_query_result(row, "CHR_");
  ASSERT_TRUE(model);
  EXPECT_EQ(model->chunk_id, std::nullopt);
  EXPECT_EQ(model->chunk_hash, "sha256:ab");
  EXPECT_EQ(model->compression, "xz");
}

TEST(database_Entity, ActiveModelWritesOnlySetColumns) {
  object::ActiveModel model;
  model.id = 9;
  // Assigning std::nullopt directly would clear the outer optional and leave the column out, so an
  // empty inner optional is built instead.
  model.system = std::optional<std::string>();  // set to NULL
  model.sigs = Json<std::vector<std::string>>{{"k:s"}};
  sql::ColumnValues values = model.values();
  // Three fields are set but two pairs come out, since values() never includes `id`.
  ASSERT_EQ(values.size(), 2u);
  // Pairs follow column order, in which `system` comes before `sigs`.
  EXPECT_EQ(values[0].first, "system");
  EXPECT_TRUE(std::holds_alternative<Null>(values[0].second));
  EXPECT_EQ(values[1].first, "sigs");
  EXPECT_EQ(std::get<std::string>(values[1].second), "[\"k:s\"]");
}

}  // namespace
}  // namespace kelvor::server::database::entity
