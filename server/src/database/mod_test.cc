#include "database/mod.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "database/changes.h"
#include "database/test_support.h"
#include "kelvor/core/sync.h"

namespace kelvor::server::database {
namespace {

using sql::Value;
using testing::EngineTest;
using testing::eventually;
using testing::run;

std::string hash_text(int n) { return fmt::format("sha256:{:064x}", n); }
std::string path_hash(int n) { return fmt::format("{:032}", n); }

class QueryTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    db_.emplace(open_migrated());
  }
  void TearDown() override {
    db_.reset();
    EngineTest::TearDown();
  }
  KelvorDatabase& db() { return *db_; }

  std::int64_t add_cache(const std::string& name, bool deleted = false) {
    cache::ActiveModel model;
    model.name = name;
    model.keypair = name + ":secret";
    model.is_public = true;
    model.store_dir = "/nix/store";
    model.priority = 41;
    model.upstream_cache_key_names = Json<std::vector<std::string>>{{"cache.nixos.org-1"}};
    model.created_at = sql::now_utc();
    if (deleted) model.deleted_at = std::optional<Timestamp>(sql::now_utc());
    auto id = run(db().insert(model));
    EXPECT_TRUE(id) << id.error().to_string();
    return id.value_or(0);
  }
  std::int64_t add_nar(int hash, NarState state, int num_chunks = 1) {
    nar::ActiveModel model;
    model.state = state;
    model.nar_hash = hash_text(hash);
    model.nar_size = 1000;
    model.compression = "zstd";
    model.num_chunks = num_chunks;
    model.created_at = sql::now_utc();
    auto id = run(db().insert(model));
    EXPECT_TRUE(id) << id.error().to_string();
    return id.value_or(0);
  }
  std::int64_t add_object(std::int64_t cache_id, std::int64_t nar_id, int hash) {
    object::ActiveModel model;
    model.cache_id = cache_id;
    model.nar_id = nar_id;
    model.store_path_hash = path_hash(hash);
    model.store_path = "/nix/store/" + path_hash(hash) + "-hello";
    model.references = Json<std::vector<std::string>>{{"a-ref", "b-ref"}};
    model.system = std::optional<std::string>("x86_64-linux");
    model.sigs = Json<std::vector<std::string>>{{}};
    model.created_at = sql::now_utc();
    auto id = run(db().insert(model));
    EXPECT_TRUE(id) << id.error().to_string();
    return id.value_or(0);
  }
  std::int64_t add_chunk(int hash, ChunkState state, const std::string& compression = "zstd") {
    chunk::ActiveModel model;
    model.state = state;
    model.chunk_hash = hash_text(hash);
    model.chunk_size = 10 + hash;
    model.compression = compression;
    model.remote_file =
        Json<storage::RemoteFile>{storage::LocalRemoteFile{fmt::format("chunk-{}", hash)}};
    model.remote_file_id = fmt::format("local:chunk-{}-{}", hash, counter_++);
    model.created_at = sql::now_utc();
    auto id = run(db().insert(model));
    EXPECT_TRUE(id) << id.error().to_string();
    return id.value_or(0);
  }
  void add_chunkref(std::int64_t nar_id, int seq, std::optional<std::int64_t> chunk_id, int hash) {
    chunkref::ActiveModel model;
    model.nar_id = nar_id;
    model.seq = seq;
    model.chunk_id = chunk_id;
    model.chunk_hash = hash_text(hash);
    model.compression = "zstd";
    auto id = run(db().insert(model));
    EXPECT_TRUE(id) << id.error().to_string();
  }
  // Objects 1-4 of the cache, each on a valid NAR: 1 has three valid chunks whose references
  // were inserted out of order; 2 has one of three chunks still pending; 3 has lost the row
  // of its middle chunk; 4 has no chunk reference. Returns the three valid chunks' ids.
  std::array<std::int64_t, 3> add_objects_of_chunks(std::int64_t cache_id) {
    std::int64_t c0 = add_chunk(10, ChunkState::Valid);
    std::int64_t c1 = add_chunk(11, ChunkState::Valid);
    std::int64_t c2 = add_chunk(12, ChunkState::Valid);
    std::int64_t nar1 = add_nar(1, NarState::Valid, 3);
    add_object(cache_id, nar1, 1);
    add_chunkref(nar1, 2, c2, 12);
    add_chunkref(nar1, 0, c0, 10);
    add_chunkref(nar1, 1, c1, 11);
    std::int64_t nar2 = add_nar(2, NarState::Valid, 3);
    add_object(cache_id, nar2, 2);
    add_chunkref(nar2, 0, c0, 10);
    add_chunkref(nar2, 1, add_chunk(20, ChunkState::PendingUpload), 20);
    add_chunkref(nar2, 2, c2, 12);
    std::int64_t nar3 = add_nar(3, NarState::Valid, 3);
    add_object(cache_id, nar3, 3);
    add_chunkref(nar3, 0, c0, 10);
    add_chunkref(nar3, 1, std::nullopt, 30);
    add_chunkref(nar3, 2, c2, 12);
    add_object(cache_id, add_nar(4, NarState::Valid, 1), 4);
    return {c0, c1, c2};
  }
  std::int64_t holders(std::string_view table, std::int64_t id) {
    std::vector<Value> params;
    params.emplace_back(id);
    auto row = run(
        db().query_one(fmt::format("SELECT \"holders_count\" FROM \"{}\" WHERE \"id\" = $1", table),
                       std::move(params)));
    if (!row || !*row) return -1000;
    return *(*row)->get<std::int64_t>("holders_count");
  }
  std::string database_message(const ServerError& error) {
    EXPECT_EQ(error.kind.tag(), ErrorKind::DatabaseError);
    return error.kind.boxed() ? error.kind.boxed()->message : "";
  }

  std::optional<KelvorDatabase> db_;
  int counter_ = 0;
};

// Inserts a cache row named `name`, or fails when `name` is empty. With `gate`, it then
// blocks its connection's thread (keeping its transaction open) until the gate opens.
Result<void, sql::Error> insert_cache_in(sql::Link& link, const std::string& name,
                                         const std::shared_ptr<std::atomic<bool>>& gate,
                                         const std::shared_ptr<std::atomic<bool>>& entered) {
  if (name.empty()) {
    auto failed = link.execute("INSERT INTO \"nowhere\" DEFAULT VALUES");
    if (!failed) return unexpected(std::move(failed).error());
    return {};
  }
  cache::ActiveModel model;
  model.name = name;
  model.keypair = name + ":secret";
  model.is_public = true;
  model.store_dir = "/nix/store";
  model.priority = 41;
  model.upstream_cache_key_names = Json<std::vector<std::string>>{{}};
  model.created_at = sql::now_utc();
  auto id = link.insert(model);
  if (!id) return unexpected(std::move(id).error());
  if (gate) {
    entered->store(true);
    while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

TEST_P(QueryTest, FindCache) {
  add_cache("live");
  add_cache("gone", true);
  auto found = run(db().find_cache(std::string("live")));
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->name, "live");
  EXPECT_EQ(found->keypair, "live:secret");
  EXPECT_TRUE(found->is_public);
  EXPECT_EQ(found->priority, 41);
  EXPECT_EQ(found->upstream_cache_key_names.value, std::vector<std::string>{"cache.nixos.org-1"});
  EXPECT_EQ(found->deleted_at, std::nullopt);
  EXPECT_EQ(found->retention_period, std::nullopt);
  for (const char* name : {"gone", "missing"}) {
    auto none = run(db().find_cache(std::string(name)));
    ASSERT_FALSE(none) << name;
    EXPECT_EQ(none.error().kind.tag(), ErrorKind::NoSuchCache) << name;
  }
  auto typed = CacheName::parse("live");
  ASSERT_TRUE(typed);
  EXPECT_TRUE(run(db().find_cache(*typed)));
}

TEST_P(QueryTest, FindObjectWithoutChunks) {
  std::int64_t cache_id = add_cache("main");
  std::int64_t deleted_id = add_cache("deleted", true);
  std::int64_t valid = add_nar(1, NarState::Valid, 3);
  std::int64_t pending = add_nar(2, NarState::PendingUpload);
  std::int64_t object_id = add_object(cache_id, valid, 1);
  add_object(cache_id, pending, 2);
  add_object(deleted_id, valid, 3);

  auto found = run(db().find_object_and_chunks_by_store_path_hash("main", path_hash(1), false));
  ASSERT_TRUE(found) << found.error().to_string();
  auto& [object_row, cache_row, nar_row, chunks] = *found;
  EXPECT_EQ(object_row.id, object_id);
  EXPECT_EQ(object_row.references.value, (std::vector<std::string>{"a-ref", "b-ref"}));
  EXPECT_EQ(object_row.system, "x86_64-linux");
  EXPECT_EQ(object_row.deriver, std::nullopt);
  EXPECT_EQ(cache_row.id, cache_id);
  EXPECT_EQ(nar_row.id, valid);
  EXPECT_EQ(nar_row.nar_hash, hash_text(1));
  EXPECT_TRUE(nar_row.completeness_hint);
  // Without chunks the list stays empty whatever the NAR's chunks are.
  EXPECT_TRUE(chunks.empty());

  struct Miss {
    const char* cache;
    int hash;
  } misses[] = {{"main", 2}, {"deleted", 3}, {"nope", 1}, {"main", 9}};
  for (const Miss& miss : misses) {
    auto none = run(
        db().find_object_and_chunks_by_store_path_hash(miss.cache, path_hash(miss.hash), false));
    ASSERT_FALSE(none) << miss.cache << miss.hash;
    EXPECT_EQ(none.error().kind.tag(), ErrorKind::NoSuchObject);
    EXPECT_TRUE(none.error().discovery_permission);
  }
}

TEST_P(QueryTest, FindObjectWithChunks) {
  std::int64_t cache_id = add_cache("main");
  auto [c0, c1, c2] = add_objects_of_chunks(cache_id);

  auto ordered = run(db().find_object_and_chunks_by_store_path_hash("main", path_hash(1), true));
  ASSERT_TRUE(ordered) << ordered.error().to_string();
  const auto& chunks = std::get<3>(*ordered);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0]->id, c0);
  EXPECT_EQ(chunks[1]->id, c1);
  EXPECT_EQ(chunks[2]->id, c2);
  EXPECT_EQ(chunks[1]->remote_file.value,
            storage::RemoteFile(storage::LocalRemoteFile{"chunk-11"}));
  EXPECT_EQ(chunks[1]->chunk_size, 21);

  auto wrong = run(db().find_object_and_chunks_by_store_path_hash("main", path_hash(2), true));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(database_message(wrong.error()),
            "Database returned the wrong number of chunks: Expected 3, got 2");

  auto holes = run(db().find_object_and_chunks_by_store_path_hash("main", path_hash(3), true));
  ASSERT_TRUE(holes) << holes.error().to_string();
  const auto& with_hole = std::get<3>(*holes);
  ASSERT_EQ(with_hole.size(), 3u);
  EXPECT_TRUE(with_hole[0].has_value());
  EXPECT_FALSE(with_hole[1].has_value());
  EXPECT_TRUE(with_hole[2].has_value());

  auto no_refs = run(db().find_object_and_chunks_by_store_path_hash("main", path_hash(4), true));
  ASSERT_FALSE(no_refs);
  EXPECT_EQ(no_refs.error().kind.tag(), ErrorKind::NoSuchObject);
}

// The lookup of a download reads the same rows as the joined lookup with chunks, and records
// the access only when the download will go on.
TEST_P(QueryTest, DownloadLookupAnswersAsTheJoinedLookup) {
  std::int64_t cache_id = add_cache("main");
  auto [c0, c1, c2] = add_objects_of_chunks(cache_id);
  add_object(cache_id, add_nar(5, NarState::PendingUpload, 1), 5);

  const std::optional<std::int64_t> gone;
  struct Case {
    int path;
    PullAccess access;
    std::string error;  // the message, "NoSuchObject", or empty for an answer
    std::vector<std::optional<std::int64_t>> chunk_ids;
    bool recorded;
  };
  const PullAccess pull{true, true};
  const Case cases[] = {
      {1, pull, "", {c0, c1, c2}, true},
      // The cache is public: without pull there the access is not recorded.
      {1, PullAccess{true, false}, "", {c0, c1, c2}, false},
      {2, pull, "Database returned the wrong number of chunks: Expected 3, got 2", {}, false},
      {3, pull, "", {c0, gone, c2}, false},
      {4, pull, "NoSuchObject", {}, false},
      {5, pull, "NoSuchObject", {}, false},
      {6, pull, "NoSuchObject", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto found = run(db().find_nar_and_bump_last_accessed(
        CacheName::parse("main").value(), StorePathHash::create(path_hash(c.path)).value(),
        c.access));
    if (!c.error.empty()) {
      ASSERT_FALSE(found);
      if (c.error == "NoSuchObject") {
        EXPECT_EQ(found.error().kind.tag(), ErrorKind::NoSuchObject);
      } else {
        EXPECT_EQ(database_message(found.error()), c.error);
      }
      continue;
    }
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_TRUE(std::get<3>(found->found).empty());
    ASSERT_TRUE(found->chunks);
    std::vector<std::optional<std::int64_t>> ids;
    for (const auto& entry : *found->chunks) {
      ids.push_back(entry ? std::optional<std::int64_t>(entry->id) : std::nullopt);
    }
    EXPECT_EQ(ids, c.chunk_ids);
    EXPECT_EQ(found->recorded.has_value(), c.recorded);
    if (found->recorded) {
      EXPECT_TRUE(*found->recorded);
    }
    auto object =
        run(db().find_object_and_chunks_by_store_path_hash("main", path_hash(c.path), false));
    ASSERT_TRUE(object);
    EXPECT_EQ(std::get<0>(*object).last_accessed_at.has_value(), c.recorded);
    if (c.recorded) {
      std::vector<Value> params{Value(std::get<0>(*object).id)};
      ASSERT_TRUE(run(db().execute(
          "UPDATE \"object\" SET \"last_accessed_at\" = NULL WHERE \"id\" = $1", params)));
    }
  }
}

// A NAR of many chunks has its chunk list kept for the downloads after the first. A kept list
// is never taken for another NAR (an object pointed at a new NAR, a NAR deleted), and a change
// that may delete NARs (a collection run) makes the next download read the rows again.
TEST_P(QueryTest, KeptChunkListsNeverOutliveTheirNar) {
  constexpr int kChunks = 64;
  std::int64_t cache_id = add_cache("main");
  auto add_long_nar = [&](int hash) {
    std::int64_t nar_id = add_nar(hash, NarState::Valid, kChunks);
    std::vector<std::int64_t> ids;
    for (int seq = 0; seq < kChunks; ++seq) {
      int chunk_hash = hash * 1000 + seq;
      ids.push_back(add_chunk(chunk_hash, ChunkState::Valid));
      add_chunkref(nar_id, seq, ids.back(), chunk_hash);
    }
    return std::pair(nar_id, ids);
  };
  auto lookup = [&](int path) {
    return run(db().find_nar_and_bump_last_accessed(CacheName::parse("main").value(),
                                                    StorePathHash::create(path_hash(path)).value(),
                                                    PullAccess{true, true}));
  };
  auto ids_of = [](const DownloadLookup& found) {
    std::vector<std::int64_t> ids;
    for (const auto& entry : *found.chunks) ids.push_back(entry ? entry->id : -1);
    return ids;
  };
  auto execute = [&](const std::string& sql, std::int64_t id) {
    std::vector<Value> params{Value(id)};
    auto done = run(db().execute(sql, params));
    ASSERT_TRUE(done) << done.error().to_string();
  };

  auto [first_nar, first_ids] = add_long_nar(1);
  std::int64_t object_id = add_object(cache_id, first_nar, 1);
  auto first = lookup(1);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(ids_of(*first), first_ids);
  auto again = lookup(1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->chunks, first->chunks);  // the kept list itself
  ASSERT_TRUE(again->recorded && *again->recorded);

  // The object now points at another NAR: its chunks, not the kept ones.
  auto [second_nar, second_ids] = add_long_nar(2);
  execute("UPDATE \"object\" SET \"nar_id\" = $1 WHERE \"id\" = " + std::to_string(object_id),
          second_nar);
  auto replaced = lookup(1);
  ASSERT_TRUE(replaced) << replaced.error().to_string();
  EXPECT_EQ(ids_of(*replaced), second_ids);

  // That NAR is deleted (and its object with it).
  execute("DELETE FROM \"nar\" WHERE \"id\" = $1", second_nar);
  auto deleted = lookup(1);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind.tag(), ErrorKind::NoSuchObject);

  // A chunk row of a kept list is deleted: until a change that may delete NARs, the kept list
  // still names its file (which is gone with it, so the download is cut off there); after
  // one, the hole is seen and the access is not recorded.
  auto [third_nar, third_ids] = add_long_nar(3);
  add_object(cache_id, third_nar, 3);
  ASSERT_TRUE(lookup(3));
  execute("DELETE FROM \"chunk\" WHERE \"id\" = $1", third_ids[5]);
  auto kept = lookup(3);
  ASSERT_TRUE(kept);
  EXPECT_EQ(ids_of(*kept), third_ids);
  changes::everything_changed();
  auto reread = lookup(3);
  ASSERT_TRUE(reread) << reread.error().to_string();
  std::vector<std::int64_t> with_hole = third_ids;
  with_hole[5] = -1;
  EXPECT_EQ(ids_of(*reread), with_hole);
  EXPECT_FALSE(reread->recorded.has_value());
}

TEST_P(QueryTest, NarGuardsHoldAndRelease) {
  std::int64_t nar_id = add_nar(1, NarState::Valid);
  std::int64_t pending_id = add_nar(2, NarState::PendingUpload);
  testing::LogCapture capture;
  {
    auto first = run(db().find_and_lock_nar(hash_text(1)));
    ASSERT_TRUE(first) << first.error().to_string();
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ((*first)->nar().holders_count, 1);
    auto second = run(db().find_and_lock_nar(hash_text(1)));
    ASSERT_TRUE(second && second->has_value());
    EXPECT_EQ((*second)->nar().holders_count, 2);
    EXPECT_EQ((*second)->nar().id, nar_id);
    EXPECT_EQ(holders("nar", nar_id), 2);
    // A moved-from guard releases nothing.
    NarGuard moved = std::move(**second);
    second->reset();
  }
  EXPECT_TRUE(eventually([&] { return holders("nar", nar_id) == 0; }));
  EXPECT_TRUE(eventually(
      [&] { return capture.subscriber().count(log::Level::Debug, "Unlocking NAR") == 2; }));
  EXPECT_EQ(holders("nar", nar_id), 0);

  // Only valid rows are pinned; nothing changes otherwise.
  auto pending = run(db().find_and_lock_nar(hash_text(2)));
  ASSERT_TRUE(pending);
  EXPECT_FALSE(pending->has_value());
  EXPECT_EQ(holders("nar", pending_id), 0);
  auto typed = Hash::from_typed(hash_text(1));
  ASSERT_TRUE(typed);
  auto by_hash = run(db().find_and_lock_nar(*typed));
  ASSERT_TRUE(by_hash && by_hash->has_value());
  EXPECT_EQ(holders("nar", nar_id), 1);
  by_hash->reset();
  EXPECT_TRUE(eventually([&] { return holders("nar", nar_id) == 0; }));
}

TEST_P(QueryTest, FailedReleaseIsLoggedAndKeepsTheCount) {
  std::int64_t nar_id = add_nar(1, NarState::Valid);
  testing::LogCapture capture;
  {
    auto guard = run(db().find_and_lock_nar(hash_text(1)));
    ASSERT_TRUE(guard && guard->has_value());
    ASSERT_TRUE(run(db().execute("ALTER TABLE \"nar\" RENAME TO \"nar_elsewhere\"")));
  }
  auto warned = [&] {
    for (const auto& record : capture.subscriber().records()) {
      if (record.level == log::Level::Warn && record.target == "kelvor_server::database" &&
          record.message.starts_with("Failed to decrement holders count: error returned from "
                                     "database: ")) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(eventually(warned));
  ASSERT_TRUE(run(db().execute("ALTER TABLE \"nar_elsewhere\" RENAME TO \"nar\"")));
  EXPECT_EQ(holders("nar", nar_id), 1);
}

TEST_P(QueryTest, ChunkGuardsMatchCompression) {
  std::int64_t chunk_id = add_chunk(5, ChunkState::Valid, "zstd");
  auto other = run(db().find_and_lock_chunk(hash_text(5), Compression::Xz));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value());
  testing::LogCapture capture;
  {
    auto guard = run(db().find_and_lock_chunk(hash_text(5), Compression::Zstd));
    ASSERT_TRUE(guard && guard->has_value());
    EXPECT_EQ((*guard)->chunk().id, chunk_id);
    EXPECT_EQ(holders("chunk", chunk_id), 1);
    // A guard made from a row whose count the maker raised itself.
    ASSERT_TRUE(run(db().execute(
        fmt::format("UPDATE \"chunk\" SET \"holders_count\" = \"holders_count\" + 1 WHERE "
                    "\"chunk\".\"id\" = {}",
                    chunk_id))));
    ChunkGuard made(db(), (*guard)->chunk());
    EXPECT_EQ(holders("chunk", chunk_id), 2);
  }
  EXPECT_TRUE(eventually([&] { return holders("chunk", chunk_id) == 0; }));
  EXPECT_EQ(capture.subscriber().count(log::Level::Debug, "Unlocking chunk"), 2u);
}

asio::awaitable<Result<std::pair<bool, std::optional<std::int64_t>>, ServerError>> lock_while_held(
    KelvorDatabase db, std::int64_t locked_id, std::string hash) {
  auto txn = co_await db.begin();
  if (!txn) co_return unexpected(database_error(txn.error()));
  std::vector<Value> params;
  params.emplace_back(locked_id);
  auto locked = co_await txn->query_all(
      "SELECT \"id\" FROM \"nar\" WHERE \"nar\".\"id\" = $1 FOR UPDATE", std::move(params));
  if (!locked) co_return unexpected(database_error(locked.error()));
  auto guard = co_await db.find_and_lock_nar(hash);
  if (!guard) co_return unexpected(std::move(guard).error());
  std::optional<std::int64_t> got;
  if (*guard) got = (**guard).nar().id;
  co_return std::make_pair(guard->has_value(), got);
}

TEST_P(QueryTest, LockedRowsAreSkipped) {
  if (engine() != sql::Engine::Postgres) GTEST_SKIP() << "SQLite has no row locks";
  std::int64_t only = add_nar(1, NarState::Valid);
  auto skipped = run(lock_while_held(db(), only, hash_text(1)));
  ASSERT_TRUE(skipped) << skipped.error().to_string();
  EXPECT_FALSE(skipped->first);
  EXPECT_EQ(holders("nar", only), 0);

  std::int64_t twin = add_nar(1, NarState::Valid);
  auto other = run(lock_while_held(db(), only, hash_text(1)));
  ASSERT_TRUE(other) << other.error().to_string();
  EXPECT_EQ(other->second, twin);
  EXPECT_TRUE(eventually([&] { return holders("nar", twin) == 0; }));
}

TEST_P(QueryTest, BumpObjectLastAccessed) {
  std::int64_t object_id = add_object(add_cache("main"), add_nar(1, NarState::Valid), 1);
  Timestamp before = sql::now_utc();
  ASSERT_TRUE(run(db().bump_object_last_accessed(object_id)));
  auto found = run(db().find_object_and_chunks_by_store_path_hash("main", path_hash(1), false));
  ASSERT_TRUE(found);
  ASSERT_TRUE(std::get<0>(*found).last_accessed_at.has_value());
  EXPECT_GE(*std::get<0>(*found).last_accessed_at, before);
  EXPECT_LE(*std::get<0>(*found).last_accessed_at, sql::now_utc());

  auto missing = run(db().bump_object_last_accessed(object_id + 1000));
  ASSERT_FALSE(missing);
  EXPECT_EQ(database_message(missing.error()), "no record was updated");

  // The update's own relaxed sync setting never outlives it: every other commit on the
  // connection still syncs (FULL is 2), after a bump that worked and one that failed.
  if (engine() == sql::Engine::Sqlite) {
    auto synchronous = run(db().query_one("PRAGMA synchronous"));
    ASSERT_TRUE(synchronous && *synchronous);
    EXPECT_EQ(std::get<std::int64_t>((*synchronous)->values().front()), 2);
  }
}

// Access time updates of concurrent downloads, queued behind a held connection: `ids` by
// bump_object_last_accessed, and the download of `path` by the lookup that records it.
struct QueuedBumps {
  std::vector<ServerResult<void>> bumps;
  std::optional<ServerResult<DownloadLookup>> download;
};

asio::awaitable<QueuedBumps> bumps_behind_a_lease(KelvorDatabase db, std::vector<std::int64_t> ids,
                                                  std::string path) {
  auto held = co_await db.pool()->acquire();
  EXPECT_TRUE(held);
  auto executor = co_await asio::this_coro::executor;
  auto out = std::make_shared<QueuedBumps>();
  out->bumps.resize(ids.size(), ServerResult<void>(unexpected(ServerError(ErrorKind::NotFound))));
  auto remaining = std::make_shared<int>(static_cast<int>(ids.size()) + 1);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto bump = [](KelvorDatabase db, std::int64_t id, std::shared_ptr<QueuedBumps> out,
                   std::size_t i, std::shared_ptr<int> remaining) -> asio::awaitable<void> {
      out->bumps[i] = co_await db.bump_object_last_accessed(id);
      --*remaining;
    };
    asio::co_spawn(executor, bump(db, ids[i], out, i, remaining), asio::detached);
  }
  auto download = [](KelvorDatabase db, std::string path, std::shared_ptr<QueuedBumps> out,
                     std::shared_ptr<int> remaining) -> asio::awaitable<void> {
    out->download.emplace(co_await db.find_nar_and_bump_last_accessed(
        CacheName::parse("main").value(), StorePathHash::create(path).value(),
        PullAccess{true, true}));
    --*remaining;
  };
  asio::co_spawn(executor, download(db, std::move(path), out, remaining), asio::detached);
  asio::steady_timer timer(executor);
  timer.expires_after(std::chrono::milliseconds(50));
  co_await timer.async_wait(asio::use_awaitable);
  *held = sql::PooledConnection();
  for (int i = 0; i < 2000 && *remaining > 0; ++i) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
  EXPECT_EQ(*remaining, 0);
  co_return std::move(*out);
}

// Downloads arriving together (on SQLite sharing one transaction for their access times) each
// wait for their own row's update and get their own outcome: an object gone before its
// update fails that download alone.
TEST_P(QueryTest, AccessTimesOfConcurrentDownloadsAreEachRecorded) {
  std::int64_t cache_id = add_cache("main");
  std::vector<std::int64_t> ids;
  for (int hash = 1; hash <= 3; ++hash)
    ids.push_back(add_object(cache_id, add_nar(hash, NarState::Valid), hash));
  std::int64_t downloaded_nar = add_nar(4, NarState::Valid);
  std::int64_t chunk_id = add_chunk(40, ChunkState::Valid);
  add_chunkref(downloaded_nar, 0, chunk_id, 40);
  std::int64_t downloaded = add_object(cache_id, downloaded_nar, 4);
  const std::int64_t gone = downloaded + 1000;
  std::vector<std::int64_t> queued = {ids[0], gone, ids[1], ids[2]};

  testing::LogCapture capture;
  Timestamp before = sql::now_utc();
  QueuedBumps done = run(bumps_behind_a_lease(db(), queued, path_hash(4)));
  ASSERT_EQ(done.bumps.size(), queued.size());
  for (std::size_t i = 0; i < queued.size(); ++i) {
    SCOPED_TRACE(i);
    if (queued[i] == gone) {
      ASSERT_FALSE(done.bumps[i]);
      EXPECT_EQ(database_message(done.bumps[i].error()), "no record was updated");
    } else {
      EXPECT_TRUE(done.bumps[i]) << done.bumps[i].error().to_string();
    }
  }
  ASSERT_TRUE(done.download && *done.download) << done.download->error().to_string();
  ASSERT_TRUE((*done.download)->recorded);
  EXPECT_TRUE(*(*done.download)->recorded);
  for (int hash = 1; hash <= 4; ++hash) {
    SCOPED_TRACE(hash);
    auto found =
        run(db().find_object_and_chunks_by_store_path_hash("main", path_hash(hash), false));
    ASSERT_TRUE(found);
    ASSERT_TRUE(std::get<0>(*found).last_accessed_at.has_value());
    EXPECT_GE(*std::get<0>(*found).last_accessed_at, before);
  }
  if (engine() == sql::Engine::Sqlite) {
    // One transaction carried them all.
    std::size_t begun = 0;
    for (const auto& record : capture.subscriber().records()) {
      if (record.message == "BEGIN IMMEDIATE") ++begun;
    }
    EXPECT_EQ(begun, 1u);
  }
}

// An update refused for one object (here by a trigger) fails that download alone, however
// the updates waiting together were sent; the others are recorded.
TEST_P(QueryTest, AnUpdateRefusedAmongConcurrentOnesFailsOnlyItsOwnDownload) {
  std::int64_t cache_id = add_cache("main");
  std::vector<std::int64_t> ids;
  for (int hash = 1; hash <= 3; ++hash)
    ids.push_back(add_object(cache_id, add_nar(hash, NarState::Valid), hash));
  std::int64_t downloaded_nar = add_nar(4, NarState::Valid);
  add_chunkref(downloaded_nar, 0, add_chunk(40, ChunkState::Valid), 40);
  add_object(cache_id, downloaded_nar, 4);
  const std::int64_t refused = ids[1];
  if (engine() == sql::Engine::Sqlite) {
    ASSERT_TRUE(run(db().execute(fmt::format(
        "CREATE TRIGGER \"refuse_one\" BEFORE UPDATE OF \"last_accessed_at\" ON \"object\" "
        "WHEN NEW.\"id\" = {} BEGIN SELECT RAISE(ABORT, 'refused'); END",
        refused))));
  } else {
    ASSERT_TRUE(
        run(db().execute("CREATE FUNCTION \"refuse_one\"() RETURNS trigger LANGUAGE plpgsql AS "
                         "$$BEGIN RAISE EXCEPTION 'refused'; END$$")));
    ASSERT_TRUE(run(db().execute(fmt::format(
        "CREATE TRIGGER \"refuse_one\" BEFORE UPDATE OF \"last_accessed_at\" ON \"object\" "
        "FOR EACH ROW WHEN (NEW.\"id\" = {}) EXECUTE FUNCTION \"refuse_one\"()",
        refused))));
  }
  std::vector<std::int64_t> queued = {ids[0], refused, ids[2], ids[0]};
  QueuedBumps done = run(bumps_behind_a_lease(db(), queued, path_hash(4)));
  ASSERT_EQ(done.bumps.size(), queued.size());
  for (std::size_t i = 0; i < queued.size(); ++i) {
    SCOPED_TRACE(i);
    if (queued[i] == refused) {
      ASSERT_FALSE(done.bumps[i]);
      EXPECT_EQ(done.bumps[i].error().kind, ErrorKind::DatabaseError);
      EXPECT_NE(database_message(done.bumps[i].error()).find("refused"), std::string::npos);
    } else {
      EXPECT_TRUE(done.bumps[i]) << done.bumps[i].error().to_string();
    }
  }
  ASSERT_TRUE(done.download && *done.download) << done.download->error().to_string();
  ASSERT_TRUE((*done.download)->recorded);
  EXPECT_TRUE(*(*done.download)->recorded);
  for (int hash : {1, 3, 4}) {
    SCOPED_TRACE(hash);
    auto found =
        run(db().find_object_and_chunks_by_store_path_hash("main", path_hash(hash), false));
    ASSERT_TRUE(found);
    EXPECT_TRUE(std::get<0>(*found).last_accessed_at.has_value());
  }
  auto untouched = run(db().find_object_and_chunks_by_store_path_hash("main", path_hash(2), false));
  ASSERT_TRUE(untouched);
  EXPECT_FALSE(std::get<0>(*untouched).last_accessed_at.has_value());
}

TEST_P(QueryTest, RowModelsRoundTrip) {
  std::int64_t chunk_id = add_chunk(7, ChunkState::PendingUpload);
  chunk::ActiveModel update;
  update.id = chunk_id;
  update.state = ChunkState::Valid;
  update.file_hash = std::optional<std::string>(hash_text(8));
  update.file_size = std::optional<std::int64_t>(99);
  auto updated = run(db().update(update));
  ASSERT_TRUE(updated) << updated.error().to_string();
  EXPECT_EQ(updated->id, chunk_id);
  EXPECT_EQ(updated->state, ChunkState::Valid);
  EXPECT_EQ(updated->file_hash, hash_text(8));
  EXPECT_EQ(updated->file_size, 99);
  EXPECT_EQ(updated->chunk_hash, hash_text(7));

  // Whatever is written reads back unchanged, times at microsecond precision.
  Timestamp created = sql::now_utc();
  cache::ActiveModel model;
  model.name = "exact";
  model.keypair = "exact:key";
  model.is_public = false;
  model.store_dir = "/nix/store";
  model.priority = -3;
  model.upstream_cache_key_names = Json<std::vector<std::string>>{{}};
  model.created_at = created;
  model.retention_period = std::optional<std::int32_t>(3600);
  auto id = run(db().insert(model));
  ASSERT_TRUE(id);
  auto found = run(db().find_cache(std::string("exact")));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found,
            (cache::Model{*id, "exact", "exact:key", false, "/nix/store", -3,
                          Json<std::vector<std::string>>{{}}, created, std::nullopt, 3600}));
  auto raw = run(db().query_one("SELECT \"upstream_cache_key_names\" AS \"u\" FROM \"cache\""));
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ((*raw)->get<std::string>("u"), "[]");

  update.id = chunk_id + 100;
  auto gone = run(db().update(update));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, sql::Error::Kind::RecordNotUpdated);
}

TEST(database_Compression, TextFormsAreExact) {
  const std::pair<Compression, const char*> names[] = {{Compression::None, "none"},
                                                       {Compression::Xz, "xz"},
                                                       {Compression::Bzip2, "bzip2"},
                                                       {Compression::Brotli, "br"},
                                                       {Compression::Zstd, "zstd"}};
  for (const auto& [compression, name] : names) {
    EXPECT_EQ(narinfo::compression_name(compression), name);
    auto parsed = narinfo::compression_from_str(name);
    ASSERT_TRUE(parsed) << name;
    EXPECT_EQ(*parsed, compression);
  }
  for (const char* bad : {"ZSTD", " zstd", "zstd ", "brotli", ""}) {
    auto parsed = narinfo::compression_from_str(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().kind.tag(), ErrorKind::InvalidCompressionType);
    EXPECT_EQ(parsed.error().kind.compression_name(), bad);
  }
}

TEST(database_Lookup, JoinedSelectAliasesEveryColumn) {
  auto count_aliases = [](const std::string& sql) {
    std::size_t n = 0;
    for (std::size_t at = sql.find(" AS "); at != std::string::npos;
         at = sql.find(" AS ", at + 1)) {
      ++n;
    }
    return n;
  };
  std::string plain = KelvorDatabase::build_cache_object_nar_query(false);
  EXPECT_EQ(count_aliases(plain), 13u + 10u + 9u);
  EXPECT_TRUE(plain.starts_with("SELECT \"object\".\"id\" AS \"O_id\", "));
  EXPECT_TRUE(plain.ends_with(
      " FROM \"object\" INNER JOIN \"cache\" ON \"object\".\"cache_id\" = \"cache\".\"id\" "
      "INNER JOIN \"nar\" ON \"object\".\"nar_id\" = \"nar\".\"id\""));
  std::string chunked = KelvorDatabase::build_cache_object_nar_query(true);
  EXPECT_EQ(count_aliases(chunked), 13u + 10u + 9u + 11u + 6u);
  EXPECT_NE(chunked.find("\"chunkref\".\"compression\" AS \"CHR_compression\" FROM"),
            std::string::npos);
  EXPECT_TRUE(chunked.ends_with(
      " INNER JOIN \"chunkref\" ON \"nar\".\"id\" = \"chunkref\".\"nar_id\" LEFT JOIN "
      "\"chunk\" ON \"chunkref\".\"chunk_id\" = \"chunk\".\"id\""));
}

TEST(database_Open, FailuresAreDatabaseErrors) {
  auto mysql = run(open_database(DatabaseConfig{"mysql://root:pw@localhost/kelvor", false}));
  ASSERT_FALSE(mysql);
  EXPECT_EQ(mysql.error().kind.tag(), ErrorKind::DatabaseError);
  EXPECT_EQ(mysql.error().kind.boxed()->message,
            "The connection string 'mysql://root:***@localhost/kelvor' has no supporting driver.");
  auto missing = run(open_database(DatabaseConfig{"sqlite:///nonexistent-dir/kelvor.db", false}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind.tag(), ErrorKind::DatabaseError);
}

// ---- batched and attributed holds ----

std::int64_t count_rows(KelvorDatabase& db, const std::string& sql) {
  auto row = run(db.query_one(sql));
  if (!row || !*row) return -1;
  return *(*row)->get<std::int64_t>("n");
}

std::size_t statements_in(const testing::CapturingSubscriber& subscriber) {
  std::size_t n = 0;
  for (const auto& record : subscriber.records()) n += record.target == sql::kStatementLogTarget;
  return n;
}

TEST_P(QueryTest, BatchedHoldsAreReleasedTogetherInAFewStatements) {
  const std::int64_t nar_id = add_nar(1, NarState::Valid);
  std::vector<std::int64_t> chunk_ids;
  for (int i = 0; i < 50; ++i) chunk_ids.push_back(add_chunk(100 + i, ChunkState::Valid));
  HoldBatch batch(db());
  {
    auto nar = run(db().find_and_lock_nar(*Hash::from_typed(hash_text(1)), batch));
    ASSERT_TRUE(nar && nar->has_value()) << (nar ? "" : nar.error().to_string());
    // Every chunk once, the first one three times: a chunk repeated within one upload.
    for (int pass = 0; pass < 3; ++pass) {
      for (int i = 0; i < (pass == 0 ? 50 : 1); ++i) {
        auto chunk = run(db().find_and_lock_chunk(*Hash::from_typed(hash_text(100 + i)),
                                                  Compression::Zstd, batch));
        ASSERT_TRUE(chunk && chunk->has_value());
      }
    }
  }
  // The guards are gone, the holds stay with the batch.
  EXPECT_EQ(holders("nar", nar_id), 1);
  EXPECT_EQ(holders("chunk", chunk_ids[0]), 3);
  EXPECT_EQ(holders("chunk", chunk_ids[49]), 1);
  EXPECT_EQ(count_rows(db(), "SELECT COUNT(*) AS n FROM \"hold\""), 53);

  testing::LogCapture capture;
  run([](HoldBatch batch) -> asio::awaitable<bool> {
    co_await batch.release();
    co_return true;
  }(batch));
  const std::size_t release_statements = statements_in(capture.subscriber());
  EXPECT_EQ(holders("nar", nar_id), 0);
  for (std::int64_t id : chunk_ids) EXPECT_EQ(holders("chunk", id), 0) << id;
  EXPECT_EQ(count_rows(db(), "SELECT COUNT(*) AS n FROM \"hold\""), 0);
  EXPECT_LE(release_statements, 8u) << "the release grew with its holds";
  EXPECT_EQ(capture.subscriber().count(log::Level::Debug, "Unlocking 1 NARs and 52 chunks"), 1u);
}

TEST_P(QueryTest, AnAbandonedBatchIsReleasedOnceItsLastCopyGoes) {
  const std::int64_t nar_id = add_nar(1, NarState::Valid);
  const std::int64_t chunk_id = add_chunk(5, ChunkState::Valid);
  testing::LogCapture capture;
  {
    HoldBatch batch(db());
    auto nar = run(db().find_and_lock_nar(*Hash::from_typed(hash_text(1)), batch));
    auto chunk =
        run(db().find_and_lock_chunk(*Hash::from_typed(hash_text(5)), Compression::Zstd, batch));
    ASSERT_TRUE(nar && nar->has_value() && chunk && chunk->has_value());
    EXPECT_EQ(holders("chunk", chunk_id), 1);
  }
  EXPECT_TRUE(eventually([&] { return holders("nar", nar_id) == 0; }));
  EXPECT_TRUE(eventually([&] { return holders("chunk", chunk_id) == 0; }));
  EXPECT_EQ(capture.subscriber().count(log::Level::Debug, "Unlocking 1 NARs and 1 chunks"), 1u);
  EXPECT_EQ(count_rows(db(), "SELECT COUNT(*) AS n FROM \"hold\""), 0);
}

asio::awaitable<Result<void, sql::Error>> verify(HoldBatch batch) {
  KelvorDatabase database = batch.database();
  auto txn = co_await database.begin();
  if (!txn) co_return unexpected(std::move(txn).error());
  co_return co_await batch.verify_in(*txn);
}

asio::awaitable<bool> release(HoldBatch batch) {
  co_await batch.release();
  co_return true;
}

TEST_P(QueryTest, OnlyTheHoldsOfStoppedHoldersAreCleared) {
  const std::int64_t nar_id = add_nar(1, NarState::Valid);
  const std::int64_t shared_chunk = add_chunk(5, ChunkState::Valid);
  const std::int64_t own_chunk = add_chunk(6, ChunkState::Valid);
  // Two handles on one database, as two server processes would have.
  KelvorDatabase live = db();
  KelvorDatabase stopped(db().pool());
  HoldBatch live_batch(live);
  HoldBatch stopped_batch(stopped);
  auto lock_all = [&](KelvorDatabase& handle, HoldBatch& batch, std::vector<int> chunks) {
    auto nar = run(handle.find_and_lock_nar(*Hash::from_typed(hash_text(1)), batch));
    ASSERT_TRUE(nar && nar->has_value());
    for (int hash : chunks) {
      auto chunk = run(
          handle.find_and_lock_chunk(*Hash::from_typed(hash_text(hash)), Compression::Zstd, batch));
      ASSERT_TRUE(chunk && chunk->has_value());
    }
  };
  lock_all(live, live_batch, {5});
  lock_all(stopped, stopped_batch, {5, 6});
  ASSERT_EQ(holders("nar", nar_id), 2);
  ASSERT_EQ(holders("chunk", shared_chunk), 2);
  ASSERT_EQ(count_rows(db(), "SELECT COUNT(*) AS n FROM \"holder\""), 2);

  // Nothing is cleared while both show life.
  auto none = run(reclaim_stopped_holders(db()));
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_EQ(none->holders, 0u);

  // The second one stops: its heartbeat grows old.
  std::vector<Value> params;
  params.emplace_back(sql::now_utc() - std::chrono::hours(1));
  params.emplace_back(own_chunk);
  ASSERT_TRUE(run(db().execute(
      "UPDATE \"holder\" SET \"heartbeat_at\" = $1 WHERE \"id\" IN (SELECT \"holder_id\" FROM "
      "\"hold\" WHERE \"chunk_id\" = $2)",
      std::move(params))));
  auto cleared = run(reclaim_stopped_holders(db()));
  ASSERT_TRUE(cleared) << cleared.error().to_string();
  EXPECT_EQ(cleared->holders, 1u);
  EXPECT_EQ(cleared->holds, 3u);
  EXPECT_EQ(holders("nar", nar_id), 1);
  EXPECT_EQ(holders("chunk", shared_chunk), 1);
  EXPECT_EQ(holders("chunk", own_chunk), 0);
  EXPECT_EQ(count_rows(db(), "SELECT COUNT(*) AS n FROM \"holder\""), 1);

  // The cleared holder's upload can no longer commit, and its own release lowers nothing
  // a second time.
  EXPECT_FALSE(run(verify(stopped_batch)));
  EXPECT_TRUE(run(verify(live_batch)));
  run(release(stopped_batch));
  EXPECT_EQ(holders("nar", nar_id), 1);
  EXPECT_EQ(holders("chunk", shared_chunk), 1);

  // Its next hold fails once on the lost registration, then it registers anew.
  HoldBatch after(stopped);
  EXPECT_FALSE(run(stopped.find_and_lock_chunk(*Hash::from_typed(hash_text(6)), Compression::Zstd,
                                               stopped_batch)));
  auto again =
      run(stopped.find_and_lock_chunk(*Hash::from_typed(hash_text(6)), Compression::Zstd, after));
  ASSERT_TRUE(again && again->has_value()) << (again ? "" : again.error().to_string());
  run(release(after));

  run(release(live_batch));
  EXPECT_EQ(holders("nar", nar_id), 0);
  EXPECT_EQ(holders("chunk", shared_chunk), 0);
  EXPECT_EQ(holders("chunk", own_chunk), 0);
  EXPECT_EQ(count_rows(db(), "SELECT COUNT(*) AS n FROM \"hold\""), 0);
}

TEST_P(QueryTest, TheHeartbeatKeepsAHolderAliveAndRetriesFailedReleases) {
  const HolderTiming defaults = holder_timing();
  set_holder_timing_for_test(
      HolderTiming{std::chrono::milliseconds(100), std::chrono::milliseconds(800)});
  const std::int64_t nar_id = add_nar(1, NarState::Valid);
  KelvorDatabase handle(db().pool());  // registers with the short timing
  {
    HoldBatch batch(handle);
    auto nar = run(handle.find_and_lock_nar(*Hash::from_typed(hash_text(1)), batch));
    ASSERT_TRUE(nar && nar->has_value());
    // Well past the liveness timeout, the holder still shows life.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    auto reclaimed = run(reclaim_stopped_holders(db()));
    ASSERT_TRUE(reclaimed) << reclaimed.error().to_string();
    EXPECT_EQ(reclaimed->holders, 0u);
    EXPECT_EQ(holders("nar", nar_id), 1);

    // A release that fails is retried until it succeeds.
    ASSERT_TRUE(run(db().execute("ALTER TABLE \"nar\" RENAME TO \"nar_elsewhere\"")));
    run(release(batch));
    ASSERT_TRUE(run(db().execute("ALTER TABLE \"nar_elsewhere\" RENAME TO \"nar\"")));
    EXPECT_EQ(holders("nar", nar_id), 1);
  }
  EXPECT_TRUE(eventually([&] { return holders("nar", nar_id) == 0; }));
  EXPECT_EQ(count_rows(db(), "SELECT COUNT(*) AS n FROM \"hold\""), 0);
  set_holder_timing_for_test(defaults);
}

INSTANTIATE_TEST_SUITE_P(database, QueryTest,
                         ::testing::Values(sql::Engine::Sqlite, sql::Engine::Postgres),
                         testing::engine_name);

// A job that inserts a cache row named `name`, or fails when `name` is empty; `gate`, when
// given, keeps the job (and its transaction) open until it opens.
CommitJob cache_insert_job(std::string name, std::shared_ptr<std::atomic<bool>> gate,
                           std::shared_ptr<std::atomic<bool>> entered) {
  return
      [name, gate, entered](sql::Link& link) { return insert_cache_in(link, name, gate, entered); };
}

// Jobs that wait at one time share one transaction on SQLite; a job that fails fails alone,
// and the rows of the others stay. On PostgreSQL each job commits on its own.
TEST_P(QueryTest, CommitGroupsShareTransactionsAndKeepFailuresApart) {
  constexpr int kJobs = 6;
  for (int failing : {-1, 3}) {
    SCOPED_TRACE(failing);
    ASSERT_TRUE(run(db().execute("DELETE FROM \"cache\"")));
    const CommitGroups::Counts before = db().commit_groups().counts_for_test();
    auto gate = std::make_shared<std::atomic<bool>>(false);
    auto entered = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::optional<bool>> succeeded(kJobs);
    std::vector<std::thread> jobs;
    auto start = [&](int i) {
      std::string name = i == failing ? "" : fmt::format("group-{}", i);
      jobs.emplace_back([&, i, name] {
        KelvorDatabase database = db();
        succeeded[i] = run(database.commit_groups().run(
                               database, cache_insert_job(name, i == 0 ? gate : nullptr,
                                                          i == 0 ? entered : nullptr)))
                           .has_value();
      });
    };
    start(0);
    if (engine() == sql::Engine::Sqlite) {
      // The first job holds its group open until every other job waits for the next one.
      ASSERT_TRUE(eventually([&] { return entered->load(); }));
      for (int i = 1; i < kJobs; ++i) start(i);
      ASSERT_TRUE(eventually([&] { return db().commit_groups().waiting_for_test() == kJobs - 1; }));
      gate->store(true);
    } else {
      gate->store(true);
      for (int i = 1; i < kJobs; ++i) start(i);
    }
    for (auto& job : jobs) job.join();
    for (int i = 0; i < kJobs; ++i) EXPECT_EQ(succeeded[i], i != failing) << i;
    auto caches = run(db().query_one("SELECT COUNT(*) AS n FROM \"cache\""));
    ASSERT_TRUE(caches && *caches);
    EXPECT_EQ(*(*caches)->get<std::int64_t>("n"), failing < 0 ? kJobs : kJobs - 1);
    if (engine() == sql::Engine::Sqlite) {
      const CommitGroups::Counts after = db().commit_groups().counts_for_test();
      EXPECT_EQ(after.jobs - before.jobs, static_cast<std::uint64_t>(kJobs));
      // The first group, the group of the others, and with a failure the others alone.
      EXPECT_EQ(after.transactions - before.transactions,
                failing < 0 ? 2u : 2u + static_cast<std::uint64_t>(kJobs - 1));
    }
  }
}

}  // namespace
}  // namespace kelvor::server::database
