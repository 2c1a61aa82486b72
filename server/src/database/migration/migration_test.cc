/*
 * Runs the migrations against SQLite and PostgreSQL and checks the resulting schema, the data
 * carried over and the behaviour on failure. A test brings an open database to some point by
 * applying a prefix of the migration list, may fill it with rows in the single-file form, and then
 * applies the rest or one chosen step. Results are read back through the engines' own catalogs and
 * through plain counts. The prefixes are given as lengths, so the tests depend on the position of
 * each migration in the list.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "database/migration/migrator.h"
#include "database/mod.h"
#include "database/test_support.h"

namespace kelvor::server::database::migration {
namespace {

using sql::Value;
using testing::EngineTest;
using testing::run;

// Listed in run order, which is not name order: the nar table is recorded as 000003 but precedes
// the object table, recorded as 000002, whose foreign key needs it. By position, the first 6 end
// before chunks exist, the first 9 end just before the copy into chunks, and the first 10 include
// it.
const std::vector<std::string> kExpectedNames = {
    "m20221227_000001_create_cache_table",
    "m20221227_000003_create_nar_table",
    "m20221227_000002_create_object_table",
    "m20221227_000004_add_object_last_accessed",
    "m20221227_000005_add_cache_retention_period",
    "m20230103_000001_add_object_created_by",
    "m20230112_000001_add_chunk_table",
    "m20230112_000002_add_chunkref_table",
    "m20230112_000003_add_nar_num_chunks",
    "m20230112_000004_migrate_nar_remote_files_to_chunks",
    "m20230112_000005_drop_old_nar_columns",
    "m20230112_000006_add_nar_completeness_hint",
    "m20261226_000001_add_hold_tables",
    "m20261226_000002_add_change_counter",
};

// Applies `list` the way the server's run does: one enclosing transaction on PostgreSQL, one
// held connection on SQLite.
asio::awaitable<Result<void, sql::Error>> apply_list(KelvorDatabase db,
                                                     std::span<const Migration> list) {
  if (db.engine() == sql::Engine::Postgres) {
    auto txn = co_await db.begin();
    if (!txn) co_return unexpected(std::move(txn).error());
    KELVOR_CO_TRY(co_await apply_pending(*txn, list));
    co_return co_await txn->commit();
  }
  // SQLite keeps the foreign_keys setting per connection and ignores changes to it inside a
  // transaction, so the table rebuild needs one connection throughout and no open transaction.
  auto session = co_await db.session();
  if (!session) co_return unexpected(std::move(session).error());
  co_return co_await apply_pending(*session, list);
}

// Each test runs once per engine; the helpers hide how differently the two engines describe their
// tables and indexes.
class MigrationTest : public EngineTest {
 protected:
  // Returns a set, so comparisons check which migrations were recorded but not their order.
  std::set<std::string> recorded(KelvorDatabase& db) {
    auto rows = run(db.query_all("SELECT \"version\" FROM \"kelvor_migrations\""));
    EXPECT_TRUE(rows) << rows.error().to_string();
    std::set<std::string> names;
    for (const auto& row : *rows) names.insert(*row.get<std::string>("version"));
    return names;
  }
  // Gives the names in table order, so a comparison checks positions too. A table that does not
  // exist yields an empty list and no error, which the tests use to show that it was not created
  // or was rolled back.
  std::vector<std::string> columns_of(KelvorDatabase& db, const std::string& table) {
    std::vector<Value> params;
    params.emplace_back(table);
    auto rows = run(db.query_all(
        engine() == sql::Engine::Sqlite
            ? "SELECT \"name\" AS \"c\" FROM pragma_table_info($1) ORDER BY \"cid\""
            : "SELECT CAST(\"column_name\" AS text) AS \"c\" FROM information_schema.columns "
              "WHERE \"table_schema\" = current_schema() AND \"table_name\" = $1 ORDER BY "
              "\"ordinal_position\"",
        std::move(params)));
    EXPECT_TRUE(rows) << rows.error().to_string();
    std::vector<std::string> names;
    for (const auto& row : *rows) names.push_back(*row.get<std::string>("c"));
    return names;
  }
  // Leaves out the indexes that the engines make themselves for primary keys and unique
  // constraints: SQLite stores no SQL text for those, and PostgreSQL by default ends their names
  // in _pkey or _key.
  std::set<std::string> indexes_of(KelvorDatabase& db, const std::string& table) {
    std::vector<Value> params;
    params.emplace_back(table);
    auto rows = run(db.query_all(
        engine() == sql::Engine::Sqlite
            ? "SELECT \"name\" AS \"i\" FROM sqlite_master WHERE \"type\" = 'index' AND "
              "\"tbl_name\" = $1 AND \"sql\" IS NOT NULL"
            : "SELECT CAST(\"indexname\" AS text) AS \"i\" FROM pg_indexes WHERE \"schemaname\" = "
              "current_schema() AND \"tablename\" = $1 AND \"indexname\" NOT LIKE '%_pkey' AND "
              "\"indexname\" NOT LIKE '%_key'",
        std::move(params)));
    EXPECT_TRUE(rows) << rows.error().to_string();
    std::set<std::string> names;
    for (const auto& row : *rows) names.insert(*row.get<std::string>("i"));
    return names;
  }
  std::int64_t count(KelvorDatabase& db, const std::string& sql) {
    auto row = run(db.query_one(sql));
    EXPECT_TRUE(row && *row) << (row ? "no row" : row.error().to_string());
    if (!row || !*row) return -1;
    return std::get<std::int64_t>((*row)->values().front());
  }
};

TEST_P(MigrationTest, EmptyDatabaseGetsTheWholeSchema) {
  std::vector<std::string> listed;
  for (const Migration& m : migrator()) listed.emplace_back(m.name);
  // Compares order as well as content, so a new migration must also be entered in kExpectedNames
  // at its place.
  EXPECT_EQ(listed, kExpectedNames);

  KelvorDatabase db = open();
  ::testing::internal::CaptureStderr();
  auto result = run(run_pending_migrations(db));
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_NE(err.find("* Migrating NARs to chunks...\n"), std::string::npos);
  EXPECT_NE(err.find("* Migrating NAR schema...\n"), std::string::npos);
  EXPECT_EQ(recorded(db), std::set<std::string>(kExpectedNames.begin(), kExpectedNames.end()));

  // The rebuild on SQLite creates num_chunks ahead of holders_count, while ADD COLUMN on
  // PostgreSQL puts it after created_at. The completeness hint is added after the rebuild and so
  // comes last on both.
  std::vector<std::string> nar_columns =
      engine() == sql::Engine::Sqlite
          ? std::vector<std::string>{"id",
                                     "state",
                                     "nar_hash",
                                     "nar_size",
                                     "compression",
                                     "num_chunks",
                                     "holders_count",
                                     "created_at",
                                     "completeness_hint"}
          : std::vector<std::string>{"id",         "state",       "nar_hash",
                                     "nar_size",   "compression", "holders_count",
                                     "created_at", "num_chunks",  "completeness_hint"};
  EXPECT_EQ(columns_of(db, "nar"), nar_columns);
  // Chunk still has the 11 columns it was created with, so the temporary one is gone. Object has
  // its first 11 plus last access and creator, making 13; cache has 9 plus the retention period,
  // making 10.
  EXPECT_EQ(columns_of(db, "chunk").size(), 11u);
  EXPECT_EQ(columns_of(db, "object").size(), 13u);
  EXPECT_EQ(columns_of(db, "cache").size(), 10u);
  EXPECT_EQ(columns_of(db, "chunkref").size(), 6u);
  // The rebuild drops the old nar table along with its index and creates no new one.
  EXPECT_EQ(indexes_of(db, "nar"), engine() == sql::Engine::Sqlite
                                       ? std::set<std::string>{}
                                       : std::set<std::string>{"idx-nar-nar-hash"});
  EXPECT_EQ(indexes_of(db, "object"), std::set<std::string>{"idx-object-cache-hash"});
  EXPECT_EQ(indexes_of(db, "chunkref"),
            (std::set<std::string>{"idx-chunk-nar-id", "idx-chunk-chunk-id"}));

  // A second run applies nothing.
  testing::LogCapture capture;
  ::testing::internal::CaptureStderr();
  auto again = run(run_pending_migrations(db));
  // Two of the steps print a progress line whenever they run, so silence shows that neither ran
  // again.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(again) << again.error().message;
  // Both messages are expected even though nothing is left to apply.
  EXPECT_EQ(capture.subscriber().count(log::Level::Info, "No pending migrations"), 1u);
  EXPECT_EQ(capture.subscriber().count(log::Level::Info, "Applying all pending migrations"), 1u);
  EXPECT_EQ(recorded(db).size(), kExpectedNames.size());
}

TEST_P(MigrationTest, UnknownRecordedNameStopsTheRun) {
  KelvorDatabase db = open();
  ASSERT_TRUE(run(apply_list(db, {})));  // only the bookkeeping table
  // Two unknown names are inserted to check that the error reports both, one per line, and not
  // just the first.
  ASSERT_TRUE(
      run(db.execute("INSERT INTO \"kelvor_migrations\" (\"version\", \"applied_at\") VALUES "
                     "('m29990101_000001_from_the_future', 0), ('m29990101_000002_also', 0)")));
  auto result = run(run_pending_migrations(db));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "Migration file of version 'm29990101_000001_from_the_future' is missing, this "
            "migration has been applied but its file is missing\n"
            "Migration file of version 'm29990101_000002_also' is missing, this migration has "
            "been applied but its file is missing");
  // SQLite has no enclosing transaction to roll back, so an empty result there shows that the
  // names were checked before the first step ran.
  EXPECT_TRUE(columns_of(db, "cache").empty());
}

// Fills a database migrated to the single-file NAR form: one cache, three NARs (one pending,
// one without file hash and size), one object per NAR.
void fill_old_form(KelvorDatabase& db) {
  sql::Timestamp created = sql::now_utc();
  auto cache_id =
      run(db.insert_row("cache", {{"name", Value(std::string("old"))},
                                  {"keypair", Value(std::string("old:key"))},
                                  {"is_public", Value(true)},
                                  {"store_dir", Value(std::string("/nix/store"))},
                                  {"priority", Value(std::int64_t{40})},
                                  {"upstream_cache_key_names", Value(std::string("[]"))},
                                  {"created_at", Value(created)}}));
  ASSERT_TRUE(cache_id) << cache_id.error().to_string();
  for (int i = 0; i < 3; ++i) {
    // Values carry the row's number so that rows can be told apart later: NAR 1 has size 1001,
    // file size 101 and hash sha256:n1. NAR 2 is the one without file hash and size, and NAR 1 the
    // one in state P.
    Value file_hash = i == 2 ? Value(sql::Null{}) : Value(fmt::format("sha256:f{}", i));
    Value file_size = i == 2 ? Value(sql::Null{}) : Value(std::int64_t{100 + i});
    // Leaves out num_chunks and holders_count: the first does not exist yet after six migrations
    // but does after nine, and this helper fills databases at both points. Their defaults cover
    // the rest.
    auto nar_id = run(db.insert_row(
        "nar", {{"state", Value(std::string(i == 1 ? "P" : "V"))},
                {"nar_hash", Value(fmt::format("sha256:n{}", i))},
                {"nar_size", Value(std::int64_t{1000 + i})},
                {"file_hash", file_hash},
                {"file_size", file_size},
                {"compression", Value(std::string("xz"))},
                {"remote_file", Value(fmt::format("{{\"Local\":{{\"name\":\"f{}\"}}}}", i))},
                {"remote_file_id", Value(fmt::format("local:f{}", i))},
                {"created_at", Value(created)}}));
    ASSERT_TRUE(nar_id) << nar_id.error().to_string();
    // The number is padded with zeros to 32 characters, so object 2 has a hash of 31 zeros and a
    // 2; a later query rebuilds this value from the NAR's size.
    auto object_id =
        run(db.insert_row("object", {{"cache_id", Value(*cache_id)},
                                     {"nar_id", Value(*nar_id)},
                                     {"store_path_hash", Value(fmt::format("{:032}", i))},
                                     {"store_path", Value(fmt::format("/nix/store/{:032}-p", i))},
                                     {"references", Value(std::string("[]"))},
                                     {"sigs", Value(std::string("[]"))},
                                     {"created_at", Value(created)}}));
    ASSERT_TRUE(object_id) << object_id.error().to_string();
  }
}

TEST_P(MigrationTest, StoredNarsBecomeChunksAndKeepTheirObjects) {
  KelvorDatabase db = open();
  // Six migrations stop before the chunk table is created, so the NARs are inserted while nar
  // still holds the file columns. The full run below then applies the other eight to real rows.
  ASSERT_TRUE(run(apply_list(db, migrator().first(6))));
  fill_old_form(db);
  auto result = run(run_pending_migrations(db));
  ASSERT_TRUE(result) << result.error().message;

  // No object was removed by a cascade when the nar table was rebuilt (SQLite).
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM \"object\""), 3);
  // Checks that each object still points at its own NAR. Thirty-one zeros followed by nar_size -
  // 1000 give the expected hash: size 1002 yields the one ending in 2. Had the rebuild renumbered
  // the rows, the join would pair the wrong ones.
  EXPECT_EQ(count(db,
                  "SELECT COUNT(*) FROM \"object\" INNER JOIN \"nar\" ON \"object\".\"nar_id\" = "
                  "\"nar\".\"id\" WHERE \"object\".\"store_path_hash\" = ('0000000000000000"
                  "000000000000000' || CAST(\"nar\".\"nar_size\" - 1000 AS TEXT))"),
            3);
  // The count of 1 comes from the default of the step that added the column and must survive the
  // rebuild.
  EXPECT_EQ(count(db,
                  "SELECT COUNT(*) FROM \"nar\" WHERE \"nar\".\"num_chunks\" = 1 AND "
                  "\"nar\".\"completeness_hint\" = TRUE"),
            3);
  // The chunk columns keep their plain names so that the model can be read with an empty prefix;
  // the hashes and compression from the other tables get aliases to stay clear of them. Sorting by
  // NAR hash makes row i the NAR numbered i.
  auto rows = run(db.query_all(
      "SELECT \"nar\".\"nar_hash\" AS \"nh\", \"nar\".\"nar_size\" AS \"ns\", \"chunk\".* , "
      "\"chunkref\".\"seq\" AS \"seq\", \"chunkref\".\"chunk_hash\" AS \"rh\", "
      "\"chunkref\".\"compression\" AS \"rc\" FROM \"nar\" INNER JOIN \"chunkref\" ON "
      "\"nar\".\"id\" = \"chunkref\".\"nar_id\" INNER JOIN \"chunk\" ON "
      "\"chunkref\".\"chunk_id\" = \"chunk\".\"id\" ORDER BY \"nar\".\"nar_hash\""));
  ASSERT_TRUE(rows) << rows.error().to_string();
  // With inner joins, three rows and three chunkref rows in total mean one reference and one chunk
  // per NAR.
  ASSERT_EQ(rows->size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const sql::Row& row = (*rows)[static_cast<std::size_t>(i)];
    auto chunk = chunk::Model::from_query_result(row, "");
    ASSERT_TRUE(chunk) << chunk.error().to_string();
    // Holds for NAR 1 too, although its own state is P: the copy writes Valid for every chunk and
    // does not take over the NAR's state.
    EXPECT_EQ(chunk->state, ChunkState::Valid);
    EXPECT_EQ(chunk->chunk_hash, *row.get<std::string>("nh"));
    EXPECT_EQ(chunk->chunk_size, 1000 + i);
    EXPECT_EQ(chunk->file_hash,
              i == 2 ? std::nullopt : std::optional<std::string>(fmt::format("sha256:f{}", i)));
    EXPECT_EQ(chunk->file_size, i == 2 ? std::nullopt : std::optional<std::int64_t>(100 + i));
    EXPECT_EQ(chunk->compression, "xz");
    EXPECT_EQ(chunk->remote_file.value.remote_file_id(), fmt::format("local:f{}", i));
    EXPECT_EQ(chunk->remote_file_id, fmt::format("local:f{}", i));
    EXPECT_EQ(chunk->holders_count, 0);
    EXPECT_EQ(row.get<std::int64_t>("seq"), 0);
    EXPECT_EQ(row.get<std::string>("rh"), chunk->chunk_hash);
    EXPECT_EQ(row.get<std::string>("rc"), "xz");
  }
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM \"chunkref\""), 3);
  std::vector<std::string> chunk_columns = columns_of(db, "chunk");
  EXPECT_EQ(std::find(chunk_columns.begin(), chunk_columns.end(), "temp_nar_id"),
            chunk_columns.end());
  // Foreign keys are on again for the connection that ran the rebuild.
  if (engine() == sql::Engine::Sqlite) {
    EXPECT_EQ(count(db, "PRAGMA foreign_keys"), 1);
    // Tests the effect and not just the setting: with enforcement on, deleting the cache must
    // remove its three objects by cascade.
    ASSERT_TRUE(run(db.execute("DELETE FROM \"cache\"")));
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM \"object\""), 0);
  }
}

// Calls the rebuild step directly with a transaction already open, the one situation it must
// refuse. Nothing is committed, so the transaction ends with the return.
asio::awaitable<Result<void, sql::Error>> drop_columns_inside_transaction(KelvorDatabase db) {
  auto session = co_await db.session();
  if (!session) co_return unexpected(std::move(session).error());
  auto txn = co_await session->begin();
  if (!txn) co_return unexpected(std::move(txn).error());
  co_return co_await m20230112_000005_drop_old_nar_columns::up(*txn);
}

TEST_P(MigrationTest, NarRebuildRefusesToRunWithForeignKeysOn) {
  if (engine() != sql::Engine::Sqlite) GTEST_SKIP() << "the table rebuild is SQLite's";
  KelvorDatabase db = open();
  ASSERT_TRUE(run(apply_list(db, migrator().first(9))));
  fill_old_form(db);
  ::testing::internal::CaptureStderr();
  // Nine migrations are already recorded, so this applies just the tenth, the copy into chunks. It
  // creates the three chunk references that a cascade from nar could destroy.
  ASSERT_TRUE(run(apply_list(db, migrator().first(10))));
  ::testing::internal::GetCapturedStderr();
  // Inside a transaction SQLite ignores the pragma; dropping nar would cascade.
  ::testing::internal::CaptureStderr();
  auto result = run(drop_columns_inside_transaction(db));
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "Foreign-key enforcement could not be switched off (is a transaction open?); the nar "
            "table was not rebuilt");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM \"object\""), 3);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM \"chunkref\""), 3);
  // The first 11 columns plus num_chunks: the four file columns are still there, so the refusal
  // came before the table was changed.
  EXPECT_EQ(columns_of(db, "nar").size(), 12u);
}

// Reports success although it gives up its work, so the caller can tell that the steps themselves
// ran without error and that an empty database afterwards is due to the rollback.
asio::awaitable<Result<void, sql::Error>> migrate_then_abandon(KelvorDatabase db) {
  auto txn = co_await db.begin();
  if (!txn) co_return unexpected(std::move(txn).error());
  // Ten migrations are needed to include the copy, which opens a transaction of its own inside
  // this one.
  KELVOR_CO_TRY(co_await apply_pending(*txn, migrator().first(10)));
  co_return Result<void, sql::Error>();  // dropped without commit
}

TEST_P(MigrationTest, PostgresRunIsOneTransaction) {
  if (engine() != sql::Engine::Postgres) GTEST_SKIP() << "SQLite runs without a transaction";
  KelvorDatabase db = open();
  ::testing::internal::CaptureStderr();
  auto result = run(migrate_then_abandon(db));
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result) << result.error().to_string();
  // The copy of migration 10 ran in a savepoint: nothing it did survives the rollback.
  EXPECT_TRUE(columns_of(db, "cache").empty());
  // The bookkeeping table disappears as well, so a later run would start again from the first
  // migration.
  EXPECT_TRUE(columns_of(db, "kelvor_migrations").empty());
}

INSTANTIATE_TEST_SUITE_P(database, MigrationTest,
                         ::testing::Values(sql::Engine::Sqlite, sql::Engine::Postgres),
                         testing::engine_name);

}  // namespace
}  // namespace kelvor::server::database::migration
