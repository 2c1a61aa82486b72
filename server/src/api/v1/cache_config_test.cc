/*
 * Sends HTTP requests to a test server and checks the status, the exact reply text and often the
 * stored cache row as well, with SQLite and with Postgres. A test first calls start(), passing a
 * Config beforehand if it needs special settings, then mints tokens and issues requests through
 * the fixture's helpers. The create, read and patch helpers go through the routes, while rows and
 * key pairs are read straight from the database, so that a wrong reply and a wrong write can be
 * told apart. Tests that expect a refusal also look at the row or at a later read, since an error
 * status alone would not show that nothing was written.
 */
#include "api/v1/cache_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/v1/test_server.h"
#include "kelvor/core/api.h"
#include "kelvor/core/codec.h"
#include "kelvor/core/json.h"
#include "kelvor/core/signing.h"

namespace kelvor::server::api {
namespace {

using database::sql::Engine;
using http::Method;
using testing::ApiServerFixture;
using testing::flags;
using testing::Grant;
using testing::Reply;

// The values matter to later tests: priority 41 is the mark of an unchanged row, and is_public
// false makes this the private cache of the permission checks.
constexpr std::string_view kCreateBody =
    R"({"keypair":"Generate","is_public":false,"store_dir":"/nix/store","priority":41,)"
    R"("upstream_cache_key_names":["cache.nixos.org-1"]})";

// The reply to a caller with no right on the name, the same for a private cache and for a missing
// one, so that it does not reveal which of them it is.
const std::string kUnauthorized =
    R"({"code":401,"error":"Unauthorized","message":"Unauthorized."})";
// The reply to a caller who may know of the name but lacks the flag for this route.
const std::string kForbidden =
    R"({"code":403,"error":"AccessError","message":"Access error: User does not have )"
    R"(permission to complete this action."})";
// The reply for a missing cache when the caller holds some right on its name. A soft-deleted cache
// gives the same text.
const std::string kNoSuchCache =
    R"({"code":404,"error":"NoSuchCache","message":"The requested cache does not exist."})";

// The name goes into the path as it is, without escaping, so an invalid name such as "-demo"
// reaches the server's own name check.
std::string config_path(std::string_view cache) {
  return "/_api/v1/cache-config/" + std::string(cache);
}

// The message is inserted without JSON escaping, so it must not contain quotes or backslashes.
std::string request_error(std::string_view message) {
  return R"({"code":400,"error":"RequestError","message":"General request error: )" +
         std::string(message) + R"("})";
}

// Parameterised by database engine, so each TEST_P below runs once for SQLite and once for
// Postgres.
class CacheConfigTest : public ApiServerFixture {
 protected:
  // A root token: every flag on every cache.
  std::string root() { return mint({{"*", flags("rwdcfqx")}}); }

  // ASSERT_EQ leaves only this helper, not the calling test: after a failed creation the test runs
  // on and may report further failures.
  void create(std::string_view cache, std::string_view body = kCreateBody) {
    Reply reply = call(Method::post, config_path(cache), root(), std::string(body));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, "");
  }

  // Reads through the route with a root token. ASSERT macros need a void function, so this one
  // uses EXPECT and returns a default CacheConfig when the reply cannot be parsed, instead of
  // dereferencing an empty result.
  CacheConfig read(std::string_view cache) {
    Reply reply = call(Method::get, config_path(cache), root());
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto config = json::from_str<CacheConfig>(reply.body);
    EXPECT_TRUE(config) << reply.body;
    return config ? *config : CacheConfig{};
  }

  // Derives the public key from the stored key pair without asking the route, so comparing it with
  // a reply checks the route. A missing row and an unreadable key pair both give an empty text.
  std::string public_key_of(const std::string& cache) {
    auto row = cache_row(cache);
    if (!row) return "";
    auto keypair = NixKeypair::from_str(row->keypair);
    return keypair ? keypair->export_public_key() : "";
  }

  // Joins status and body with one space so that a single comparison covers both. A successful
  // change has an empty body and therefore reads "200 " with the trailing space.
  std::string patch(std::string_view cache, std::string body, std::optional<std::string> token) {
    Reply reply = call(Method::patch, config_path(cache), std::move(token), std::move(body));
    return std::to_string(reply.status) + " " + reply.body;
  }
};

TEST_P(CacheConfigTest, CreateReadChangeDestroy) {
  start();
  create("demo");

  // Built after create() because the server generates the key. The comparison is of the whole
  // text, so field order counts too, and a key pair appearing in the answer would fail it.
  // Retention is "Global" because the creation body sets no period.
  const std::string expected =
      R"({"substituter_endpoint":"http://cache.example:8080/demo",)"
      R"("api_endpoint":"http://cache.example:8080/","public_key":")" +
      public_key_of("demo") +
      R"(","is_public":false,"store_dir":"/nix/store","priority":41,)"
      R"("upstream_cache_key_names":["cache.nixos.org-1"],"retention_period":"Global"})";
  EXPECT_TRUE(public_key_of("demo").starts_with("demo:"));
  // The pull flag on this one name is enough to read a private cache; the other calls here use
  // root.
  Reply got = call(Method::get, config_path("demo"), mint({{"demo", flags("r")}}));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, expected);
  EXPECT_EQ(got.content_type, "application/json");
  EXPECT_FALSE(got.visibility);
  // The second route must give the same text as the first, byte for byte.
  Reply info = call(Method::get, "/demo/kelvor-cache-info", root());
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.body, expected);
  // HEAD takes the status of GET but carries no body.
  Reply head = call(Method::head, config_path("demo"), root());
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  // Sets a single field; the checks that follow show that the other settings and the key keep
  // their values.
  EXPECT_EQ(patch("demo", R"({"priority":10})", root()), "200 ");
  CacheConfig changed = read("demo");
  EXPECT_EQ(changed.priority, 10);
  EXPECT_EQ(changed.is_public, false);
  EXPECT_EQ(changed.store_dir, "/nix/store");
  EXPECT_EQ(changed.upstream_cache_key_names, std::vector<std::string>{"cache.nixos.org-1"});
  EXPECT_EQ(changed.public_key, public_key_of("demo"));
  EXPECT_EQ(changed.retention_period, RetentionPeriodConfig::global());

  Reply destroyed = call(Method::delete_, config_path("demo"), root());
  EXPECT_EQ(destroyed.status, 200);
  EXPECT_EQ(destroyed.body, "");
  // Root holds rights on every name, so a missing cache shows as 404 here rather than as 401.
  Reply gone = call(Method::get, config_path("demo"), root());
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, kNoSuchCache);
  // Without soft delete the row is gone and the name is free again.
  EXPECT_FALSE(cache_row("demo"));
  create("demo");
}

TEST_P(CacheConfigTest, CreateRefusesATakenNameAndKeepsAGivenKeypair) {
  start();
  // The key pair is named differently from the cache on purpose: the checks below show that a
  // given key pair is stored and published as it is, without being renamed to "given".
  auto keypair = NixKeypair::generate("other-name");
  ASSERT_TRUE(keypair);
  // The field "unknown" is ignored rather than refused, and a negative priority is accepted.
  create("given", R"({"keypair":{"Keypair":")" + keypair->export_keypair() +
                      R"("},"is_public":true,"store_dir":"/x","priority":-7,)"
                      R"("upstream_cache_key_names":[],"unknown":1})");
  auto row = cache_row("given");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->keypair, keypair->export_keypair());
  EXPECT_EQ(row->retention_period, std::nullopt);
  EXPECT_EQ(row->deleted_at, std::nullopt);
  CacheConfig config = read("given");
  EXPECT_EQ(config.public_key, keypair->export_public_key());
  EXPECT_EQ(config.priority, -7);
  EXPECT_EQ(config.is_public, true);

  // This body asks for a generated key pair, so if the second creation replaced the row, the
  // stored key pair would no longer be the given one.
  Reply again = call(Method::post, config_path("given"), root(), std::string(kCreateBody));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body,
            R"({"code":400,"error":"CacheAlreadyExists","message":"The cache already exists."})");
  // The first row is untouched.
  EXPECT_EQ(cache_row("given")->keypair, keypair->export_keypair());
}

TEST_P(CacheConfigTest, BodiesThatDoNotFitAreRefusedAsPlainText) {
  start();
  // Leaves out upstream_cache_key_names. The body is valid JSON, so the refusal comes from fitting
  // it to the target type.
  Reply missing_field = call(Method::post, config_path("demo"), root(),
                             std::string(R"({"keypair":"Generate","is_public":false,)"
                                         R"("store_dir":"/nix/store","priority":1})"));
  EXPECT_EQ(missing_field.status, 422);
  EXPECT_TRUE(
      missing_field.body.starts_with("Failed to deserialize the JSON body into the target type: "))
      << missing_field.body;
  // The body itself is the valid one, so the content type is the sole reason for the refusal.
  Reply wrong_type =
      call(Method::post, config_path("demo"), root(), std::string(kCreateBody), "text/plain");
  EXPECT_EQ(wrong_type.status, 415);
  EXPECT_EQ(wrong_type.body, "Expected request with `Content-Type: application/json`");
  EXPECT_FALSE(cache_row("demo"));

  create("demo");
  // 4294967296 is one above the largest unsigned 32-bit value, so it already fails while the body
  // is read and gives 422. The smaller 2147483648 passes that step and is refused later with 400,
  // as PatchChangesExactlyTheGivenFields shows.
  Reply too_long = call(Method::patch, config_path("demo"), root(),
                        std::string(R"({"retention_period":{"Period":4294967296}})"));
  EXPECT_EQ(too_long.status, 422) << too_long.body;
  Reply bad_name = call(Method::get, config_path("-demo"), root());
  EXPECT_EQ(bad_name.status, 400);
  EXPECT_EQ(bad_name.body, "Invalid URL: Invalid cache name \"-demo\"");
}

// Each route with callers that lack its permission: the answer tells the cache's existence
// only to callers holding some right on the name.
TEST_P(CacheConfigTest, EveryRouteChecksItsPermission) {
  start();
  create("private");
  create("public", R"({"keypair":"Generate","is_public":true,"store_dir":"/nix/store",)"
                   R"("priority":40,"upstream_cache_key_names":[]})");
  // Differs from the priorities 41 and 40 of the two caches, so a write by a refused request would
  // show in the checks after the loop.
  const std::string priority = R"({"priority":1})";
  // The expected answers follow one pattern. No right on a private or missing name gives 401; some
  // right without the needed flag gives 403; a right on a missing name gives 404, except when
  // creating, where pull alone gives 403. A public cache grants pull to everyone, so even an
  // anonymous change or deletion gets 403. In the retention case the caller may change the
  // priority, yet the whole request is refused.
  struct Case {
    const char* name;
    Method method;
    std::string cache;
    std::vector<Grant> grants;  // empty: anonymous
    std::optional<std::string> body;
    int status;
    std::string answer;
  } cases[] = {
      {"create anonymous", Method::post, "fresh", {}, std::string(kCreateBody), 401, kUnauthorized},
      {"create with pull only",
       Method::post,
       "fresh",
       {{"fresh", flags("r")}},
       std::string(kCreateBody),
       403,
       kForbidden},
      {"create with a right on another name",
       Method::post,
       "fresh",
       {{"other", flags("c")}},
       std::string(kCreateBody),
       401,
       kUnauthorized},
      {"get private anonymous", Method::get, "private", {}, std::nullopt, 401, kUnauthorized},
      {"get private with push only",
       Method::get,
       "private",
       {{"private", flags("w")}},
       std::nullopt,
       403,
       kForbidden},
      {"get missing anonymous", Method::get, "missing", {}, std::nullopt, 401, kUnauthorized},
      {"get missing with a wildcard right",
       Method::get,
       "missing",
       {{"*", flags("w")}},
       std::nullopt,
       404,
       kNoSuchCache},
      {"patch public anonymous", Method::patch, "public", {}, priority, 403, kForbidden},
      {"patch private anonymous", Method::patch, "private", {}, priority, 401, kUnauthorized},
      {"patch with pull only",
       Method::patch,
       "private",
       {{"private", flags("r")}},
       priority,
       403,
       kForbidden},
      {"patch with retention only",
       Method::patch,
       "private",
       {{"private", flags("q")}},
       priority,
       403,
       kForbidden},
      {"patch missing with a right",
       Method::patch,
       "missing",
       {{"missing", flags("r")}},
       priority,
       404,
       kNoSuchCache},
      {"retention without its permission",
       Method::patch,
       "private",
       {{"private", flags("rf")}},
       std::string(R"({"priority":1,"retention_period":"Global"})"),
       403,
       kForbidden},
      {"delete private anonymous",
       Method::delete_,
       "private",
       {},
       std::nullopt,
       401,
       kUnauthorized},
      {"delete public anonymous", Method::delete_, "public", {}, std::nullopt, 403, kForbidden},
      {"delete with configure only",
       Method::delete_,
       "private",
       {{"private", flags("fq")}},
       std::nullopt,
       403,
       kForbidden},
      {"delete missing with a right",
       Method::delete_,
       "missing",
       {{"mis*", flags("r")}},
       std::nullopt,
       404,
       kNoSuchCache},
  };
  // The cases share one server and two caches. Each of them must be refused, so none alters what
  // the next one meets.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> token;
    // Without grants no token is sent at all, which is not the same as sending a token that grants
    // nothing.
    if (!c.grants.empty()) token = mint(c.grants);
    Reply reply = call(c.method, config_path(c.cache), token, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.answer);
  }
  // Nothing was changed or created by the refused requests.
  EXPECT_EQ(read("private").priority, 41);
  EXPECT_EQ(read("public").priority, 40);
  EXPECT_FALSE(cache_row("fresh"));
  // The allowed roads: anonymous read of a public cache, and each route with exactly its flag.
  EXPECT_EQ(call(Method::get, config_path("public")).status, 200);
  // Must come after the priority checks above, since this request does change the priority of
  // "private" to 1.
  EXPECT_EQ(patch("private", priority, mint({{"private", flags("f")}})), "200 ");
  EXPECT_EQ(call(Method::post, config_path("fresh"), mint({{"fresh", flags("c")}}),
                 std::string(kCreateBody))
                .status,
            200);
  // Relies on the creation just before it: without that row the answer would be 404.
  EXPECT_EQ(call(Method::delete_, config_path("fresh"), mint({{"fresh", flags("x")}})).status, 200);
}

// A key pair whose public half is not its seed's own would let two signatures of one message
// reveal the secret key: it is refused like any unreadable key pair, without echoing it.
TEST_P(CacheConfigTest, KeypairWhoseHalvesDoNotBelongTogetherIsRefused) {
  start();
  // Both key pairs carry the name "mixed", so the name cannot be the cause of the refusal.
  NixKeypair seed_owner = NixKeypair::generate("mixed").value();
  NixKeypair other = NixKeypair::generate("mixed").value();
  // The seed of one key pair followed by the public key of another.
  std::vector<std::uint8_t> bytes = base64_decode(seed_owner.export_keypair().substr(6)).value();
  // substr(6) cuts off "mixed:", five letters and a colon, and leaves the base64 part.
  std::vector<std::uint8_t> other_bytes = base64_decode(other.export_keypair().substr(6)).value();
  // The first 32 bytes stay the seed of seed_owner and the rest becomes the public key of the
  // other pair. Length and encoding stay valid, so just the mismatch is left to be found.
  std::copy(other_bytes.begin() + 32, other_bytes.end(), bytes.begin() + 32);
  const std::string mixed = "mixed:" + base64_encode(bytes);
  // Compared as a prefix. "keypair.Keypair" is the path of the field at fault within the body, the
  // same for creation and change.
  const std::string refusal =
      "Failed to deserialize the JSON body into the target type: keypair.Keypair: Signing "
      "error: Signature error: The public key of the key pair does not belong to its secret key";

  Reply created = call(Method::post, config_path("mixed"), root(),
                       R"({"keypair":{"Keypair":")" + mixed +
                           R"("},"is_public":true,"store_dir":"/nix/store","priority":1,)"
                           R"("upstream_cache_key_names":[]})");
  EXPECT_EQ(created.status, 422);
  EXPECT_TRUE(created.body.starts_with(refusal)) << created.body;
  // Looks for the first 20 base64 characters of the key, which encode 15 bytes of the seed: no
  // part of the secret may come back in the error text.
  EXPECT_EQ(created.body.find(mixed.substr(6, 20)), std::string::npos);
  EXPECT_FALSE(cache_row("mixed"));

  // Succeeds only because the refused creation left no row behind under this name.
  create("mixed");
  const std::string stored = cache_row("mixed")->keypair;
  Reply patched = call(Method::patch, config_path("mixed"), root(),
                       R"({"keypair":{"Keypair":")" + mixed + R"("}})");
  EXPECT_EQ(patched.status, 422);
  EXPECT_TRUE(patched.body.starts_with(refusal)) << patched.body;
  EXPECT_EQ(patched.body.find(mixed.substr(6, 20)), std::string::npos);
  EXPECT_EQ(cache_row("mixed")->keypair, stored);
}

// nix-cache-info writes the store directory as one line: a control character in it is
// refused before it is stored.
TEST_P(CacheConfigTest, StoreDirWithAControlCharacterIsRefused) {
  start();
  create("kept");
  const std::string refusal = request_error("store_dir must not contain control characters");
  for (std::string store_dir :
       {std::string("/nix/store\\nPriority: 1"), std::string("/nix\\rstore"),
        std::string("/nix/store\\u0000"), std::string("/nix/\\u001bstore"),
        std::string("/nix/store\\u007f"), std::string("\\t/nix/store")}) {
    SCOPED_TRACE(store_dir);
    Reply created = call(Method::post, config_path("fresh"), root(),
                         R"({"keypair":"Generate","is_public":true,"store_dir":")" + store_dir +
                             R"(","priority":1,"upstream_cache_key_names":[]})");
    EXPECT_EQ(created.status, 400);
    EXPECT_EQ(created.body, refusal);
    EXPECT_FALSE(cache_row("fresh"));

    // Sends a valid priority along with the bad directory. Were the fields written one by one, the
    // row could end up with priority 7 instead of 41.
    Reply patched = call(Method::patch, config_path("kept"), root(),
                         R"({"priority":7,"store_dir":")" + store_dir + R"("})");
    EXPECT_EQ(patched.status, 400);
    EXPECT_EQ(patched.body, refusal);
    EXPECT_EQ(cache_row("kept")->store_dir, "/nix/store");
    EXPECT_EQ(cache_row("kept")->priority, 41);
  }
  Reply info = call(Method::get, "/kept/nix-cache-info", root());
  EXPECT_EQ(info.status, 200);
}

TEST_P(CacheConfigTest, PatchChangesExactlyTheGivenFields) {
  start();
  create("demo");
  const std::string root_token = root();
  // None of these bodies sets a column: an empty object, fields that are reported but cannot be
  // changed, and explicit nulls, which count the same as absent fields.
  for (const char* body : {"{}", R"({"public_key":"demo:AAAA"})",
                           R"({"api_endpoint":"http://x/","substituter_endpoint":"http://y/"})",
                           R"({"keypair":null,"is_public":null,"store_dir":null,"priority":null,)"
                           R"("upstream_cache_key_names":null,"retention_period":null})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(patch("demo", body, root_token),
              "400 " + request_error("No modifiable fields were set."));
  }

  // The rows run in order on one cache, and `stored` builds on the row before. 2147483647 is the
  // largest signed 32-bit value and is accepted; 2147483648 is refused and the column still holds
  // the former value. Zero is stored as a period of its own, while "Global" empties the column.
  struct Case {
    std::string body;
    std::string answer;
    std::optional<std::int32_t> stored;  // the retention column afterwards
  } retention[] = {
      {R"({"retention_period":{"Period":2147483647}})", "200 ", 2147483647},
      {R"({"retention_period":{"Period":2147483648}})",
       "400 " + request_error("Invalid retention period"), 2147483647},
      {R"({"retention_period":{"Period":0}})", "200 ", 0},
      {R"({"retention_period":"Global"})", "200 ", std::nullopt},
  };
  for (const Case& c : retention) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(patch("demo", c.body, root_token), c.answer);
    EXPECT_EQ(cache_row("demo")->retention_period, c.stored);
  }
  // Reads zero back through the route: it must come out as a period of 0 and not be taken for an
  // unset one. It also leaves the 0 that the row check at the end expects.
  EXPECT_EQ(patch("demo", R"({"retention_period":{"Period":0}})", root_token), "200 ");
  EXPECT_EQ(read("demo").retention_period, RetentionPeriodConfig::period_of(0));

  // A refused retention change writes none of the other fields either.
  EXPECT_EQ(patch("demo", R"({"priority":5,"retention_period":{"Period":3}})",
                  mint({{"demo", flags("f")}})),
            "403 " + kForbidden);
  // The caller was allowed to set priority 5, but the refused retention period in the same body
  // stops the whole update.
  EXPECT_EQ(read("demo").priority, 41);

  // Generates twice in a row, because one change alone would not show that a later request gets a
  // fresh key as well. The name before the colon stays that of the cache.
  std::string first_key = public_key_of("demo");
  EXPECT_EQ(patch("demo", R"({"keypair":"Generate"})", root_token), "200 ");
  std::string second_key = public_key_of("demo");
  EXPECT_EQ(patch("demo", R"({"keypair":"Generate"})", root_token), "200 ");
  std::string third_key = public_key_of("demo");
  EXPECT_NE(first_key, second_key);
  EXPECT_NE(second_key, third_key);
  EXPECT_TRUE(third_key.starts_with("demo:"));
  EXPECT_EQ(read("demo").public_key, third_key);

  EXPECT_EQ(
      patch("demo",
            R"({"is_public":true,"store_dir":"/gnu/store","upstream_cache_key_names":["a","b"]})",
            root_token),
      "200 ");
  // The three fields of the last change are new, and the rest keeps its history: priority 41 from
  // the creation, retention 0 from the earlier change.
  auto row = cache_row("demo");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->is_public);
  EXPECT_EQ(row->store_dir, "/gnu/store");
  EXPECT_EQ(row->upstream_cache_key_names.value, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(row->priority, 41);
  EXPECT_EQ(row->retention_period, 0);
  EXPECT_EQ(row->name, "demo");
  EXPECT_EQ(row->deleted_at, std::nullopt);
}

TEST_P(CacheConfigTest, HardDeleteTakesTheObjectsWithIt) {
  start();
  create("demo");
  auto row = cache_row("demo");
  ASSERT_TRUE(row);
  add_object(row->id, testing::store_path_hash(1));
  EXPECT_EQ(call(Method::delete_, config_path("demo"), root()).status, 200);
  // Counts the objects of the whole table, so an object left behind without its cache would be
  // seen too.
  auto objects = database::testing::run(database().query_all("SELECT \"id\" FROM \"object\""));
  ASSERT_TRUE(objects);
  EXPECT_TRUE(objects->empty());
}

TEST_P(CacheConfigTest, SoftDeleteKeepsTheRowAndItsName) {
  Config config;
  // Has to be set before start(), which takes the configuration over.
  config.soft_delete_caches = true;
  start(std::move(config));
  create("demo");
  auto live = cache_row("demo");
  ASSERT_TRUE(live);
  add_object(live->id, testing::store_path_hash(1));
  EXPECT_EQ(call(Method::delete_, config_path("demo"), root()).status, 200);

  // cache_row also finds rows marked as deleted, which lets the test look at the mark that the
  // routes hide.
  auto marked = cache_row("demo");
  ASSERT_TRUE(marked);
  EXPECT_TRUE(marked->deleted_at.has_value());
  auto objects = database::testing::run(database().query_all("SELECT \"id\" FROM \"object\""));
  ASSERT_TRUE(objects);
  // Unlike with hard deletion, the object stays.
  EXPECT_EQ(objects->size(), 1u);

  // Holds the flags for reading, changing and destroying this cache, so the 404 answers below come
  // from the deletion mark and not from a lacking permission.
  const std::string token = mint({{"demo", flags("rfqx")}});
  EXPECT_EQ(call(Method::get, config_path("demo"), token).body, kNoSuchCache);
  EXPECT_EQ(patch("demo", R"({"priority":1})", token), "404 " + kNoSuchCache);
  EXPECT_EQ(call(Method::delete_, config_path("demo"), token).body, kNoSuchCache);
  // The marked row still occupies the name, so it cannot be created again, whereas after a hard
  // deletion it can.
  Reply again = call(Method::post, config_path("demo"), root(), std::string(kCreateBody));
  EXPECT_EQ(again.status, 400);
  EXPECT_NE(again.body.find("CacheAlreadyExists"), std::string::npos);
}

TEST_P(CacheConfigTest, EndpointsFollowConfigurationAndForwardedProto) {
  Config config;
  config.substituter_endpoint = "https://subst.example/c";
  start(std::move(config));
  create("demo");
  CacheConfig configured = read("demo");
  EXPECT_EQ(configured.substituter_endpoint, "https://subst.example/cdemo");
  EXPECT_EQ(configured.api_endpoint, "http://cache.example:8080/");
}

TEST_P(CacheConfigTest, ForwardedHttpsShowsInBothEndpoints) {
  start();
  create("demo");
  // The forwarded protocol replaces just the scheme; host, port and path stay as they are without
  // the header.
  Reply reply = call(Method::get, "/demo/kelvor-cache-info", root(), std::nullopt,
                     "application/json", {{"x-forwarded-proto", "https"}});
  ASSERT_EQ(reply.status, 200);
  auto config = json::from_str<CacheConfig>(reply.body);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->api_endpoint, "https://cache.example:8080/");
  EXPECT_EQ(config->substituter_endpoint, "https://cache.example:8080/demo");
}

INSTANTIATE_TEST_SUITE_P(Engines, CacheConfigTest,
                         ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         database::testing::engine_name);

}  // namespace
}  // namespace kelvor::server::api
