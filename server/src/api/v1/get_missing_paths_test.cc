/*
 * Exercises the missing-paths endpoint over HTTP against a running server, on each database
 * engine. The fixture creates three caches through the API and keeps their row ids. Tests then
 * seed objects straight into the database, which lets them choose the cache and the completeness
 * of each NAR, post a list of hashes and compare the answer. They cover what counts as missing, a
 * split lookup, permission answers and a destroyed cache.
 */
#include "api/v1/get_missing_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/v1/test_server.h"
#include "kelvor/core/api.h"
#include "kelvor/core/json.h"

namespace kelvor::server::api {
namespace {

using database::sql::Engine;
using http::Method;
using testing::ApiServerFixture;
using testing::flags;
using testing::Reply;
using testing::store_path_hash;

constexpr std::string_view kPath = "/_api/v1/get-missing-paths";

// Concatenates without JSON escaping, so callers must pass text that holds no quote or backslash.
// No hashes give an empty array.
std::string query_body(std::string_view cache, const std::vector<std::string>& hashes) {
  std::string body = R"({"cache":")" + std::string(cache) + R"(","store_path_hashes":[)";
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (i != 0) body += ",";
    body += "\"" + hashes[i] + "\"";
  }
  return body + "]}";
}

class GetMissingPathsTest : public ApiServerFixture {
 protected:
  void SetUp() override {
    ApiServerFixture::SetUp();
    // A skip in the base SetUp returns only from that function, so it is checked here before a
    // server is started.
    if (IsSkipped()) return;
    start();
    // One token for all the caches: c creates them below, w is the right the endpoint asks for,
    // and x lets a test destroy one.
    push_ = mint({{"*", flags("rwcx")}});
    // The order fixes the indexes of ids_: 0 is main, 1 is other and 2 is open, the only public
    // one.
    const std::pair<std::string, bool> caches[] = {
        {"main", false}, {"other", false}, {"open", true}};
    for (const auto& [name, is_public] : caches) {
      std::string body =
          R"({"keypair":"Generate","is_public":)" + std::string(is_public ? "true" : "false") +
          R"(,"store_dir":"/nix/store","priority":40,"upstream_cache_key_names":[]})";
      Reply created = call(Method::post, "/_api/v1/cache-config/" + name, push_, body);
      ASSERT_EQ(created.status, 200) << created.body;
      auto row = cache_row(name);
      ASSERT_TRUE(row);
      ids_.push_back(row->id);
    }
  }

  // The missing paths answered, sorted; fails the test on another status.
  std::vector<std::string> missing(std::string_view cache, const std::vector<std::string>& hashes) {
    Reply reply = call(Method::post, std::string(kPath), push_, query_body(cache, hashes));
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.content_type, "application/json");
    auto response = json::from_str<GetMissingPathsResponse>(reply.body);
    EXPECT_TRUE(response) << reply.body;
    std::vector<std::string> out;
    if (response) {
      for (const StorePathHash& hash : response->missing_paths) out.push_back(hash.as_str());
    }
    // Sorting drops the order of the answer, so expected lists must be sorted too, and the order
    // itself is not tested.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::int64_t main_id() const { return ids_[0]; }
  std::int64_t other_id() const { return ids_[1]; }

  std::string push_;
  std::vector<std::int64_t> ids_;
};

TEST_P(GetMissingPathsTest, ListsWhatTheCacheLacks) {
  const std::string present = store_path_hash(1);
  const std::string absent = store_path_hash(2);
  const std::string incomplete = store_path_hash(3);
  const std::string elsewhere = store_path_hash(4);
  add_object(main_id(), present);
  add_object(main_id(), incomplete, /*complete=*/false);
  add_object(other_id(), elsewhere);

  // Hash 3 counts as missing because its NAR is incomplete, hash 4 because only the other cache
  // holds it. Hash 2 is asked for twice but reported once.
  EXPECT_EQ(missing("main", {present, absent, incomplete, elsewhere, absent}),
            (std::vector<std::string>{absent, incomplete, elsewhere}));
  EXPECT_EQ(missing("main", {present, present}), std::vector<std::string>{});
  EXPECT_EQ(missing("other", {present, elsewhere}), std::vector<std::string>{present});

  Reply empty = call(Method::post, std::string(kPath), push_, query_body("main", {}));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"missing_paths":[]})");
}

// More hashes than one statement binds: the lookup is split and the answer is the same.
TEST_P(GetMissingPathsTest, ListsLargerThanOneStatement) {
  // These 30003 hashes exceed the 30000 that SQLite gets in one statement. They stay under
  // PostgreSQL's 65000, so on that engine the small batch size further down is what tests the
  // split.
  const std::size_t count = v1::get_missing_paths::kMaxHashesPerStatement + 3;
  std::vector<std::string> hashes;
  for (std::size_t i = 0; i < count; ++i) hashes.push_back(store_path_hash(1000 + i));
  add_object(main_id(), hashes.front());
  // Index 30001 lies past the first 30000, so one seeded hash falls on each side of a split there.
  add_object(main_id(), hashes[v1::get_missing_paths::kMaxHashesPerStatement + 1]);
  std::vector<std::string> expected = hashes;
  // The later index goes first; erasing the front first would shift it by one.
  expected.erase(expected.begin() + v1::get_missing_paths::kMaxHashesPerStatement + 1);
  expected.erase(expected.begin());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(missing("main", hashes), expected);

  // The same split at a small batch size, straight on the lookup.
  auto found = database::testing::run(v1::get_missing_paths::find_present_paths(
      database(), "main", {hashes[0], hashes[1], hashes[2], hashes[3], hashes[4]}, 2));
  ASSERT_TRUE(found) << found.error().to_string();
  // Five hashes at two per statement need at least three statements. Only index 0 of them was
  // seeded, since the other object sits at index 30001.
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().store_path_hash, hashes[0]);
}

TEST_P(GetMissingPathsTest, NeedsPushOnTheCache) {
  const std::string hash = store_path_hash(1);
  add_object(ids_[2], hash);
  const std::string unauthorized =
      R"({"code":401,"error":"Unauthorized","message":"Unauthorized."})";
  const std::string forbidden =
      R"({"code":403,"error":"AccessError","message":"Access error: User does not have )"
      R"(permission to complete this action."})";
  const std::string no_such_cache =
      R"({"code":404,"error":"NoSuchCache","message":"The requested cache does not exist."})";
  // The table pins how refusals differ: 403 when the caller may see the cache but not push, 401
  // when no right covers it, 404 when a right covers a name that has no cache. An anonymous caller
  // gets the same 401 for a private and a missing cache, so the answer does not tell them apart.
  struct Case {
    const char* name;
    std::string cache;
    std::optional<std::string> token;
    std::vector<std::string> hashes;
    int status;
    std::string body;
  } cases[] = {
      {"anonymous on a public cache, every path present",
       "open",
       std::nullopt,
       {hash},
       403,
       forbidden},
      {"pull only", "main", mint({{"main", flags("r")}}), {hash}, 403, forbidden},
      {"anonymous on a private cache", "main", std::nullopt, {hash}, 401, unauthorized},
      {"anonymous with no hashes", "main", std::nullopt, {}, 401, unauthorized},
      {"anonymous on a missing cache", "missing", std::nullopt, {hash}, 401, unauthorized},
      {"a right on the name of a missing cache",
       "missing",
       mint({{"*", flags("w")}}),
       {hash},
       404,
       no_such_cache},
      {"a right on another name only",
       "main",
       mint({{"other", flags("w")}}),
       {hash},
       401,
       unauthorized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = call(Method::post, std::string(kPath), c.token, query_body(c.cache, c.hashes));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  EXPECT_EQ(call(Method::post, std::string(kPath), mint({{"main", flags("w")}}),
                 query_body("main", {hash}))
                .status,
            200);

  // Bodies that do not fit are refused before any lookup.
  Reply bad_hash = call(Method::post, std::string(kPath), push_, query_body("main", {"abc"}));
  EXPECT_EQ(bad_hash.status, 422);
  Reply bad_cache = call(Method::post, std::string(kPath), push_, query_body("-main", {hash}));
  EXPECT_EQ(bad_cache.status, 422);
  EXPECT_TRUE(
      bad_cache.body.starts_with("Failed to deserialize the JSON body into the target type: "));
}

TEST_P(GetMissingPathsTest, ADestroyedCacheIsMissing) {
  EXPECT_EQ(call(Method::delete_, "/_api/v1/cache-config/other", push_).status, 200);
  // The list is empty, so the 404 comes from the cache itself and not from a path lookup.
  Reply reply = call(Method::post, std::string(kPath), push_, query_body("other", {}));
  EXPECT_EQ(reply.status, 404);
}

INSTANTIATE_TEST_SUITE_P(Engines, GetMissingPathsTest,
                         ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         database::testing::engine_name);

}  // namespace
}  // namespace kelvor::server::api
