#include "api/response_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "database/changes.h"
#include "database/sql/connection.h"
#include "database/test_support.h"

namespace kelvor::server::binary_cache {
namespace {

using namespace std::chrono_literals;
using Kind = ResponseCache::Kind;
using database::testing::run;

CachedAnswer answer_with(std::string body, bool is_public = true) {
  CachedAnswer answer;
  answer.found = true;
  answer.is_public = is_public;
  answer.body = std::move(body);
  return answer;
}

// Two store-path hashes whose objects fall in different shards of the change counters.
std::pair<std::string, std::string> hashes_in_two_shards() {
  std::string first(32, 'a');
  std::string second = first;
  for (char c : std::string_view("bcdfghijklmnpqrsvwxyz0123456789")) {
    second[31] = c;
    if (database::changes::shard_of(second) != database::changes::shard_of(first)) break;
  }
  return {first, second};
}

class ResponseCacheTest : public database::testing::EngineTest {
 protected:
  // Polls `find` until `wanted` holds for its result (at most 3 s: the freshness rule is one
  // second, the rest is slack for a loaded machine). Returns whether it did.
  bool eventually(ResponseCache& cache, Kind kind, const std::string& name, const std::string& hash,
                  const database::KelvorDatabase& db,
                  const std::function<bool(const std::optional<CachedAnswer>&)>& wanted) {
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (wanted(cache.find(kind, name, hash, db))) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Stores `answer` read now until it is served, as requests refill the store: an answer
  // read before the first check of a fresh store cannot be served.
  bool store_until_served(ResponseCache& cache, Kind kind, const std::string& name,
                          const std::string& hash, const CachedAnswer& answer,
                          const database::KelvorDatabase& db) {
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
      cache.store(kind, name, hash, cache.ticket(kind, hash), answer);
      if (cache.find(kind, name, hash, db)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool eventually_hidden(ResponseCache& cache, Kind kind, const std::string& name,
                         const std::string& hash, const database::KelvorDatabase& db) {
    return eventually(cache, kind, name, hash, db, [](const auto& found) { return !found; });
  }
};

using ResponseCacheSqliteTest = ResponseCacheTest;

TEST_P(ResponseCacheSqliteTest, AnswersComeBackAsStored) {
  database::KelvorDatabase db = open();
  ResponseCache cache(1 << 20);
  CachedAnswer missing;  // no such object
  ASSERT_TRUE(store_until_served(cache, Kind::NarInfo, "demo", std::string(32, 'a'), missing, db));
  ASSERT_TRUE(store_until_served(cache, Kind::CacheInfo, "demo", "",
                                 answer_with("WantMassQuery: 1\n", false), db));
  auto narinfo = cache.find(Kind::NarInfo, "demo", std::string(32, 'a'), db);
  ASSERT_TRUE(narinfo);
  EXPECT_FALSE(narinfo->found);
  auto info = cache.find(Kind::CacheInfo, "demo", "", db);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->found);
  EXPECT_FALSE(info->is_public);
  EXPECT_EQ(info->body, "WantMassQuery: 1\n");
  // Keys are apart by kind, cache name and store-path hash.
  EXPECT_FALSE(cache.find(Kind::NarInfo, "demo", std::string(32, 'b'), db));
  EXPECT_FALSE(cache.find(Kind::NarInfo, "other", std::string(32, 'a'), db));
  EXPECT_FALSE(cache.find(Kind::CacheInfo, "other", "", db));

  ResponseCache off(0);
  off.store(Kind::CacheInfo, "demo", "", off.ticket(Kind::CacheInfo, ""), answer_with("x"));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(off.find(Kind::CacheInfo, "demo", "", db));
  EXPECT_EQ(off.size(), 0u);
}

// Changes made through this process hide the answers they touch from the next lookup on.
TEST_P(ResponseCacheSqliteTest, ChangesMadeHereHideAnswersAtOnce) {
  database::KelvorDatabase db = open();
  auto [first, second] = hashes_in_two_shards();
  struct Case {
    const char* name;
    std::function<void()> change;
    bool first_served, second_served, info_served, second_download_served;
  } cases[] = {
      {"object of the first hash", [&, first = first] { database::changes::object_changed(first); },
       false, true, true, true},
      {"object of the second hash",
       [&, second = second] { database::changes::object_changed(second); }, true, false, true,
       false},
      {"everything", [] { database::changes::everything_changed(); }, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseCache cache(1 << 20);
    for (const std::string& hash : {first, second}) {
      ASSERT_TRUE(store_until_served(cache, Kind::NarInfo, "demo", hash,
                                     answer_with("narinfo " + hash), db));
    }
    ASSERT_TRUE(store_until_served(cache, Kind::CacheInfo, "demo", "", answer_with("info"), db));
    // The rows of a download follow the changes of their store path as its narinfo does.
    ASSERT_TRUE(
        store_until_served(cache, Kind::NarDownload, "demo", second, answer_with("rows"), db));
    c.change();
    EXPECT_EQ(cache.find(Kind::NarInfo, "demo", first, db).has_value(), c.first_served);
    EXPECT_EQ(cache.find(Kind::NarInfo, "demo", second, db).has_value(), c.second_served);
    EXPECT_EQ(cache.find(Kind::CacheInfo, "demo", "", db).has_value(), c.info_served);
    EXPECT_EQ(cache.find(Kind::NarDownload, "demo", second, db).has_value(),
              c.second_download_served);
  }

  // An answer read before a change is committed and stored after it is never served; one
  // read after the change is.
  ResponseCache cache(1 << 20);
  ASSERT_TRUE(store_until_served(cache, Kind::NarInfo, "demo", second, answer_with("x"), db));
  auto before = cache.ticket(Kind::NarInfo, first);
  database::changes::object_changed(first);
  cache.store(Kind::NarInfo, "demo", first, before, answer_with("old"));
  EXPECT_FALSE(cache.find(Kind::NarInfo, "demo", first, db));
  ASSERT_TRUE(store_until_served(cache, Kind::NarInfo, "demo", first, answer_with("new"), db));
  EXPECT_EQ(cache.find(Kind::NarInfo, "demo", first, db)->body, "new");
}

// A commit by another connection to the same database hides every answer within a second;
// answers read after it are served again.
TEST_P(ResponseCacheSqliteTest, ChangesByOthersHideAnswersWithinASecond) {
  database::KelvorDatabase db = open();
  ASSERT_TRUE(run(db.execute("CREATE TABLE \"marker\" (\"n\" bigint)")));
  ResponseCache cache(1 << 20);
  const std::string hash(32, 'c');
  ASSERT_TRUE(store_until_served(cache, Kind::NarInfo, "demo", hash, answer_with("before"), db));

  auto other = database::sql::open_connection(url());
  ASSERT_TRUE(other) << other.error().to_string();
  ASSERT_TRUE((*other)->execute("INSERT INTO \"marker\" (\"n\") VALUES (1)", {}));
  EXPECT_TRUE(eventually_hidden(cache, Kind::NarInfo, "demo", hash, db));

  // Read again after the change: served until the next change.
  ASSERT_TRUE(store_until_served(cache, Kind::NarInfo, "demo", hash, answer_with("after"), db));
  auto found = cache.find(Kind::NarInfo, "demo", hash, db);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->body, "after");
}

TEST_P(ResponseCacheSqliteTest, CapacityBoundsTheBytesAndKeepsAnswersInUse) {
  database::KelvorDatabase db = open();
  // 64 shards of 2 KiB each: a few answers of 300 bytes per shard.
  ResponseCache cache(64 * 2048);
  const std::string kept(32, 'k');
  ASSERT_TRUE(store_until_served(cache, Kind::NarInfo, "demo", kept,
                                 answer_with(std::string(300, 'x')), db));
  for (int i = 0; i < 5000; ++i) {
    std::string hash = std::to_string(i);
    hash.resize(32, '0');
    cache.store(Kind::NarInfo, "demo", hash, cache.ticket(Kind::NarInfo, hash),
                answer_with(std::string(300, 'y')));
    if (i % 4 == 0) {
      EXPECT_TRUE(cache.find(Kind::NarInfo, "demo", kept, db)) << i;
    }
    EXPECT_LE(cache.bytes(), std::size_t{64 * 2048});
  }
  EXPECT_GT(cache.size(), 64u);
  EXPECT_LT(cache.size(), 5000u);
  // An answer larger than a shard's share is not kept at all.
  const std::string large(32, 'l');
  cache.store(Kind::NarInfo, "demo", large, cache.ticket(Kind::NarInfo, large),
              answer_with(std::string(4096, 'z')));
  EXPECT_FALSE(cache.find(Kind::NarInfo, "demo", large, db));
}

// Through many stores, refreshes and drops (a few dozen answers per shard at a time), every
// answer still stored is found under its own key, with its own body, and no other.
TEST_P(ResponseCacheSqliteTest, EveryAnswerKeptIsFoundUnderItsOwnKey) {
  database::KelvorDatabase db = open();
  ResponseCache cache(64 * 16384);
  const std::string first(32, 'f');
  ASSERT_TRUE(store_until_served(cache, Kind::NarInfo, "demo", first, answer_with("first"), db));
  auto hash_of = [](int i) {
    std::string hash = std::to_string(i);
    hash.resize(32, 'h');
    return hash;
  };
  auto body_of = [](int i, int version) {
    return std::to_string(i) + "/" + std::to_string(version) + std::string(300, 'b');
  };
  constexpr int kKeys = 20000;
  std::vector<int> version(kKeys, 0);
  for (int i = 0; i < kKeys; ++i) {
    cache.store(Kind::NarInfo, "demo", hash_of(i), cache.ticket(Kind::NarInfo, hash_of(i)),
                answer_with(body_of(i, 0)));
    // Every seventh store refreshes a recent answer instead (it may have been dropped).
    if (i % 7 == 0 && i >= 50) {
      int again = i - 50 + (i % 13);
      ++version[again];
      cache.store(Kind::NarInfo, "demo", hash_of(again),
                  cache.ticket(Kind::NarInfo, hash_of(again)),
                  answer_with(body_of(again, version[again])));
    }
  }
  ASSERT_GT(cache.size(), 1000u);
  ASSERT_LT(cache.size(), static_cast<std::size_t>(kKeys));
  // Every stored answer is reachable: as many are found as are stored (retried while a
  // check of a loaded machine lets answers go stale for a moment).
  auto deadline = std::chrono::steady_clock::now() + 3s;
  std::size_t found = 0;
  do {
    found = cache.find(Kind::NarInfo, "demo", first, db) ? 1 : 0;
    for (int i = 0; i < kKeys; ++i) {
      auto answer = cache.find(Kind::NarInfo, "demo", hash_of(i), db);
      if (!answer) continue;
      ++found;
      ASSERT_EQ(answer->body, body_of(i, version[i])) << i;
    }
  } while (found != cache.size() && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(found, cache.size());
  EXPECT_FALSE(cache.find(Kind::NarInfo, "demo", hash_of(kKeys), db));
  EXPECT_FALSE(cache.find(Kind::NarInfo, "other", hash_of(1), db));
}

TEST_P(ResponseCacheSqliteTest, SignaturesAreReusedOnlyOverTheSameDigest) {
  ResponseCache cache(1 << 20);
  const std::string hash(32, 's');
  CachedAnswer answer = answer_with("StorePath: /nix/store/x\nSig: key:c2lnbmF0dXJl\n");
  answer.signed_digest[0] = 7;
  answer.signature_begin = static_cast<std::uint32_t>(answer.body.find("key:"));
  answer.signature_size = static_cast<std::uint32_t>(std::string("key:c2lnbmF0dXJl").size());
  cache.store(Kind::NarInfo, "demo", hash, cache.ticket(Kind::NarInfo, hash), answer);
  // Also after the answer itself may no longer be served.
  database::changes::object_changed(hash);
  EXPECT_EQ(cache.signature_for("demo", hash, answer.signed_digest), "key:c2lnbmF0dXJl");
  std::array<std::uint8_t, 32> other = answer.signed_digest;
  other[0] = 8;
  EXPECT_EQ(cache.signature_for("demo", hash, other), std::nullopt);
  EXPECT_EQ(cache.signature_for("other", hash, answer.signed_digest), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(api, ResponseCacheSqliteTest,
                         ::testing::Values(database::sql::Engine::Sqlite),
                         database::testing::engine_name);

// On PostgreSQL without the change counter, the check reads the server's snapshot, which any
// commit moves.
using ResponseCachePostgresTest = ResponseCacheTest;

TEST_P(ResponseCachePostgresTest, ChangesByOthersHideAnswersWithinASecond) {
  database::KelvorDatabase db = open();
  ASSERT_TRUE(run(db.execute("CREATE TABLE \"marker\" (\"n\" bigint)")));
  ResponseCache cache(1 << 20);
  const std::string hash(32, 'p');
  // Other tests may commit on the same server at any time, so whether an answer is served
  // first cannot be relied on; that none is served after our own commit can.
  for (int i = 0; i < 20; ++i) {
    cache.store(Kind::NarInfo, "demo", hash, cache.ticket(Kind::NarInfo, hash),
                answer_with("before"));
    cache.find(Kind::NarInfo, "demo", hash, db);
    std::this_thread::sleep_for(30ms);
  }
  auto other = database::sql::open_connection(url());
  ASSERT_TRUE(other) << other.error().to_string();
  ASSERT_TRUE((*other)->execute("INSERT INTO \"marker\" (\"n\") VALUES (1)", {}));
  EXPECT_TRUE(eventually_hidden(cache, Kind::NarInfo, "demo", hash, db));
}

// With the migrations applied, commits by others hide answers when they change a cache, an
// object or a NAR as answers show them, and only then: commits to other tables, access times,
// holder counts and rolled-back changes leave answers served.
TEST_P(ResponseCachePostgresTest, OnlyChangesToAnsweredRowsHideAnswers) {
  database::KelvorDatabase db = open_migrated();
  auto other = database::sql::open_connection(url());
  ASSERT_TRUE(other) << other.error().to_string();
  auto execute = [&](const std::string& sql) {
    auto done = (*other)->execute(sql, {});
    EXPECT_TRUE(done) << sql << ": " << done.error().to_string();
  };
  execute("CREATE TABLE \"marker\" (\"n\" bigint)");
  execute(
      "INSERT INTO \"cache\" (\"name\", \"keypair\", \"is_public\", \"store_dir\", "
      "\"priority\", \"upstream_cache_key_names\", \"created_at\") VALUES ('demo', 'k', true, "
      "'/nix/store', 40, '[]', now())");
  execute(
      "INSERT INTO \"nar\" (\"state\", \"nar_hash\", \"nar_size\", \"compression\", "
      "\"num_chunks\", \"created_at\") VALUES ('V', 'sha256:x', 10, 'none', 1, now())");
  execute(
      "INSERT INTO \"object\" (\"cache_id\", \"nar_id\", \"store_path_hash\", "
      "\"store_path\", \"references\", \"sigs\", \"created_at\") SELECT c.\"id\", n.\"id\", "
      "repeat('q', 32), '/nix/store/x', '[]', '[]', now() FROM \"cache\" c, \"nar\" n");

  ResponseCache cache(1 << 20);
  const std::string hash(32, 'q');
  // Served, and still served after `wait`: at least two checks have run since.
  auto served_throughout = [&](std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      if (!cache.find(Kind::NarInfo, "demo", hash, db)) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  };

  using Statements = std::vector<std::string>;
  const Statements unrelated[] = {
      {"INSERT INTO \"marker\" (\"n\") VALUES (1)"},
      {"UPDATE \"object\" SET \"last_accessed_at\" = now()"},
      {"UPDATE \"nar\" SET \"holders_count\" = \"holders_count\" + 1"},
      {"BEGIN", "UPDATE \"object\" SET \"store_path\" = '/nix/store/y'", "ROLLBACK"},
  };
  ASSERT_TRUE(store_until_served(cache, Kind::NarInfo, "demo", hash, answer_with("x"), db));
  for (const Statements& statements : unrelated) {
    SCOPED_TRACE(statements.back());
    for (const std::string& sql : statements) execute(sql);
    EXPECT_TRUE(served_throughout(1500ms));
  }

  // Each through the same connection, one after the other: every transaction counts.
  const Statements related[] = {
      {"UPDATE \"object\" SET \"store_path\" = '/nix/store/z'"},
      {"UPDATE \"nar\" SET \"state\" = 'V'"},
      {"UPDATE \"cache\" SET \"priority\" = 41"},
      {"BEGIN", "UPDATE \"nar\" SET \"nar_size\" = 11", "UPDATE \"object\" SET \"sigs\" = '[]'",
       "COMMIT"},
      {"DELETE FROM \"object\""},
      {"INSERT INTO \"cache\" (\"name\", \"keypair\", \"is_public\", \"store_dir\", "
       "\"priority\", \"upstream_cache_key_names\", \"created_at\") VALUES ('more', 'k', true, "
       "'/nix/store', 40, '[]', now())"},
  };
  for (const Statements& statements : related) {
    SCOPED_TRACE(statements.front() + " ... " + statements.back());
    ASSERT_TRUE(store_until_served(cache, Kind::NarInfo, "demo", hash, answer_with("x"), db));
    for (const std::string& sql : statements) execute(sql);
    EXPECT_TRUE(eventually_hidden(cache, Kind::NarInfo, "demo", hash, db));
  }
}

INSTANTIATE_TEST_SUITE_P(api, ResponseCachePostgresTest,
                         ::testing::Values(database::sql::Engine::Postgres),
                         database::testing::engine_name);

}  // namespace
}  // namespace kelvor::server::binary_cache
