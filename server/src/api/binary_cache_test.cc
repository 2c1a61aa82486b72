/*
 * Exercises the nix-cache-info, narinfo and NAR routes over HTTP against the server of
 * CacheServerFixture, and then the NAR chunk stream by itself. A route test puts database rows and
 * chunk files in place, may remove or replace a file or add a trigger behind the server's back,
 * and compares status, headers, body and the object's last_accessed_at. NarAnswersTest repeats
 * this over SQLite and Postgres with local and S3 storage; its settings must be in place before
 * the base SetUp() runs. The stream tests run their coroutines on a private io_context until it
 * has no work left, with an in-memory or local backend and with sinks that record how the bytes
 * arrived.
 */
#include "api/binary_cache.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "api/binary_cache_testing.h"
#include "api/response_cache.h"
#include "database/sql/connection.h"
#include "database/sql/executor.h"
#include "database/test_support.h"
#include "kelvor/core/hash.h"
#include "kelvor/core/log.h"
#include "kelvor/testing/services.h"
#include "storage/local.h"

namespace kelvor::server::binary_cache {
namespace {

using server::testing::CacheServerFixture;
using server::testing::Reply;
using server::testing::store_path_hash_for;
using server::testing::StoredChunk;

// The other rights keep the defaults of the type. The tests rely on pull being among those left
// out: a push-only caller is expected to be told that a path does not exist.
token::CachePermission only_push() {
  token::CachePermission permission;
  permission.push = true;
  return permission;
}
token::CachePermission only_pull() {
  token::CachePermission permission;
  permission.pull = true;
  return permission;
}

// Replies are compared with this text as a whole, so the field order code, error, message and the
// absence of spaces are part of the check. Nothing is escaped, so the name and message must not
// contain quotes or backslashes.
std::string error_body(unsigned code, const std::string& name, const std::string& message) {
  return R"({"code":)" + std::to_string(code) + R"(,"error":")" + name + R"(","message":")" +
         message + R"("})";
}

using BinaryCacheTest = CacheServerFixture;

// Records the events of the binary-cache target with the name of their innermost span.
class EventRecorder final : public log::Subscriber {
 public:
  // Message and span name are copied into strings, so a record can be read after the event and its
  // span are gone.
  struct Record {
    log::Level level;
    std::string message;
    std::string span;
  };
  // The filter on the target keeps the events of other components out, which lets a test assert
  // the exact number of records.
  bool enabled(log::Level, std::string_view target) const override { return target == kLogTarget; }
  // Events arrive from the threads that serve requests while the test thread may read, hence the
  // lock. An event outside any span is kept with an empty span name.
  void on_event(const log::Event& event) override {
    std::lock_guard lock(mutex_);
    records_.push_back(Record{event.level, std::string(event.message),
                              event.span != nullptr ? std::string(event.span->name()) : ""});
  }
  // Returns a copy made under the lock, so the caller can walk through it while further events are
  // being added.
  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

// A public cache answers anyone and says so in the visibility header. A private one answers a
// puller without that header, and the failing cases show how much each kind of caller learns about
// which caches exist.
TEST_F(BinaryCacheTest, NixCacheInfoFollowsTheAccessRules) {
  add_cache("public", true, 41, "/nix/store");
  add_cache("private", false, -5, "/opt/store");

  Reply info = get("/public/nix-cache-info");
  EXPECT_EQ(info.status, 200u);
  EXPECT_EQ(info.body, "WantMassQuery: 1\nStoreDir: /nix/store\nPriority: 41\n");
  EXPECT_EQ(info.header("content-type"), "text/x-nix-cache-info");
  EXPECT_EQ(info.header("x-kelvor-cache-visibility"), "public");

  Reply head = send("HEAD", "/public/nix-cache-info");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-type"), "text/x-nix-cache-info");
  // HEAD must announce the length GET would send although it sends no body: 17 + 21 + 13 = 51
  // bytes for the three lines above.
  EXPECT_EQ(head.header("content-length"), std::to_string(info.body.size()));

  std::string pull = token_for("private", only_pull());
  Reply granted = get("/private/nix-cache-info", pull);
  EXPECT_EQ(granted.status, 200u);
  EXPECT_EQ(granted.body, "WantMassQuery: 1\nStoreDir: /opt/store\nPriority: -5\n");
  EXPECT_EQ(granted.header("x-kelvor-cache-visibility"), std::nullopt);

  // The push right covers every cache name, so the two push-only cases differ just in whether the
  // cache exists: 403 for the private one, 404 for the missing one. An anonymous caller has no
  // right on either and gets the same 401 for both, which hides the difference.
  std::string push = token_for("*", only_push());
  struct Case {
    const char* name;
    std::string target;
    std::optional<std::string> token;
    unsigned status;
    std::string body;
  } cases[] = {
      {"anonymous, private", "/private/nix-cache-info", std::nullopt, 401,
       error_body(401, "Unauthorized", "Unauthorized.")},
      {"anonymous, missing", "/missing/nix-cache-info", std::nullopt, 401,
       error_body(401, "Unauthorized", "Unauthorized.")},
      {"push only, private", "/private/nix-cache-info", push, 403,
       error_body(403, "AccessError",
                  "Access error: User does not have permission to complete this action.")},
      {"push only, missing", "/missing/nix-cache-info", push, 404,
       error_body(404, "NoSuchCache", "The requested cache does not exist.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = get(c.target, c.token);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.header("x-kelvor-cache-visibility"), std::nullopt);
  }
}

// Checks the narinfo text field by field, then verifies its signature with the cache's key over a
// fingerprint built here independently of the server.
TEST_F(BinaryCacheTest, NarInfoIsSignedByTheCacheKey) {
  std::int64_t cache = add_cache("public", true);
  std::string hash = store_path_hash_for(1);
  std::int64_t object = add_nar_object(cache, hash, {"nar-bytes"});
  // References are written as stored.
  (void)object;

  Reply reply = get("/public/" + hash + ".narinfo");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "text/x-nix-narinfo");
  EXPECT_EQ(reply.header("x-kelvor-cache-visibility"), "public");
  std::string store_path = "/nix/store/" + hash + "-hello";
  Hash nar_hash = Hash::sha256_of(std::string_view("nar-bytes"));
  // Everything up to the signature must match exactly. NarSize is 9, the length of "nar-bytes",
  // and an object without references still has its References line, with the space after the colon
  // kept.
  std::string prefix = "StorePath: " + store_path + "\nURL: nar/" + hash +
                       ".nar\nCompression: none\nNarHash: " + nar_hash.to_typed_base16() +
                       "\nNarSize: 9\nReferences: \nSystem: x86_64-linux\nSig: ";
  ASSERT_TRUE(reply.body.starts_with(prefix)) << reply.body;
  ASSERT_TRUE(reply.body.ends_with("\n"));
  // What is left between the prefix and the final newline is the signature; the extra 1 in the
  // length takes off that newline.
  std::string signature = reply.body.substr(prefix.size(), reply.body.size() - prefix.size() - 1);
  // The signed text is not the narinfo itself: it joins version, store path, NAR hash, size and
  // references with semicolons. The hash is in base32 here while the NarHash line shows base16,
  // and with no references the text ends right after the last semicolon.
  std::string fingerprint = "1;" + store_path + ";" + nar_hash.to_typed_base32() + ";9;";
  EXPECT_TRUE(keypair_of("public").verify(fingerprint, signature).has_value()) << signature;

  // Computed anew each time, and identical.
  EXPECT_EQ(get("/public/" + hash + ".narinfo").body, reply.body);
  Reply head = send("HEAD", "/public/" + hash + ".narinfo");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), std::to_string(reply.body.size()));
  // A narinfo request is not an access.
  EXPECT_FALSE(object_row(object).last_accessed_at.has_value());
}

// Every way of not being allowed to pull must read like an object that does not exist. The table
// also pins which path shapes count as a narinfo request at all.
TEST_F(BinaryCacheTest, NarInfoOfACacheTheCallerMayNotPullIsNotFound) {
  std::int64_t cache = add_cache("private", false);
  std::string hash = store_path_hash_for(2);
  add_nar_object(cache, hash, {"x"});
  // The same hash is also stored in a public cache that is then soft-deleted. Its rows remain, so
  // the 404 for this cache has to come from the deletion mark and not from a failed match on the
  // hash.
  std::int64_t gone = add_cache("gone", true);
  add_nar_object(gone, hash, {"y"});
  soft_delete_cache(gone);

  std::string not_found = error_body(404, "NoSuchObject", "The requested object does not exist.");
  struct Case {
    const char* name;
    std::string target;
    std::optional<std::string> token;
    unsigned status;
    std::string body;  // empty: not checked
  } cases[] = {
      {"anonymous, known hash", "/private/" + hash + ".narinfo", std::nullopt, 404, not_found},
      {"anonymous, unknown hash", "/private/" + store_path_hash_for(3) + ".narinfo", std::nullopt,
       404, not_found},
      {"push only, known hash", "/private/" + hash + ".narinfo", token_for("*", only_push()), 404,
       not_found},
      {"pull, known hash", "/private/" + hash + ".narinfo", token_for("*", only_pull()), 200, ""},
      {"soft-deleted cache", "/gone/" + hash + ".narinfo", std::nullopt, 404, not_found},
      {"missing cache", "/missing/" + hash + ".narinfo", std::nullopt, 404, not_found},
      {"further suffix", "/private/" + hash + ".narinfo.sig", std::nullopt, 404,
       error_body(404, "NotFound", "The URL you requested was not found.")},
      {"bare hash", "/private/" + hash, std::nullopt, 404, ""},
      {"wrong case", "/private/" + hash + ".NARINFO", std::nullopt, 404, ""},
      {"nar extension", "/private/" + hash + ".nar", std::nullopt, 404, ""},
      {"short hash", "/private/" + hash.substr(1) + ".narinfo", std::nullopt, 500, ""},
      {"letter e in the hash", "/private/e" + hash.substr(1) + ".narinfo", std::nullopt, 500, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = get(c.target, c.token);
    EXPECT_EQ(reply.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
    // The two malformed hashes are one character short, or start with the letter e, which the Nix
    // base32 alphabet leaves out. They fail while the hash is parsed, before any object could be
    // looked up, and so give an error of their own instead of the 404.
    if (c.status == 500) {
      EXPECT_NE(reply.body.find(R"("error":"InvalidStorePathHash")"), std::string::npos)
          << reply.body;
    }
    // Holds for the successful pull as well, since the cache is private; for the public but
    // deleted cache the header must not show that it once existed.
    EXPECT_EQ(reply.header("x-kelvor-cache-visibility"), std::nullopt);
  }
}

// Each handler writes one debug event, inside a span named after the handler. The subscriber is
// swapped for the two requests alone and put back before the first check, so a failing assertion
// cannot leave the recorder installed for later tests.
TEST_F(BinaryCacheTest, HandlersLogInsideTheirOwnSpans) {
  std::int64_t cache = add_cache("public", true);
  std::string hash = store_path_hash_for(11);
  add_nar_object(cache, hash, {"a", "b"});
  auto recorder = std::make_shared<EventRecorder>();
  auto previous = log::set_subscriber(recorder);
  Reply info = get("/public/" + hash + ".narinfo");
  Reply nar = get("/public/nar/" + hash + ".nar");
  log::set_subscriber(previous);
  EXPECT_EQ(info.status, 200u);
  EXPECT_EQ(nar.body, "ab");
  auto records = recorder->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, log::Level::Debug);
  EXPECT_EQ(records[0].message,
            "Received request for " + hash + ".narinfo in CacheName(\"public\")");
  EXPECT_EQ(records[0].span, "get_store_path_info");
  EXPECT_EQ(records[1].message, "Received request for " + hash + ".nar in CacheName(\"public\")");
  EXPECT_EQ(records[1].span, "get_nar");
}

// Records every event with the names of its spans, outermost first ("request/get_nar").
class SpanChainRecorder final : public log::Subscriber {
 public:
  // The spans field holds the whole chain, not just the innermost name, because the test has to
  // tell a handler's events from those of the surrounding request.
  struct Record {
    std::string target;
    std::string message;
    std::string spans;
  };
  // Accepts every target: the SQL statements and the body failure are logged by different
  // components, and the test picks them out afterwards.
  bool enabled(log::Level, std::string_view) const override { return true; }
  void on_event(const log::Event& event) override {
    std::string spans;
    // The walk goes from the innermost span to the root and puts each name in front. For get_nar
    // inside request the string is first "get_nar" and then "request/get_nar". An event outside
    // any span gives an empty string.
    for (const log::SpanNode* node = event.span; node != nullptr; node = node->parent()) {
      spans = std::string(node->name()) + (spans.empty() ? "" : "/") + spans;
    }
    std::lock_guard lock(mutex_);
    records_.push_back(Record{std::string(event.target), std::string(event.message), spans});
  }
  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

// The database statements of a NAR request (each logged after the previous one came back from
// the blocking pool) and a failure while its body is written all show which request they
// belong to.
TEST_F(BinaryCacheTest, StatementsAndBodyFailuresCarryTheRequestSpan) {
  std::int64_t cache = add_cache("public", true);
  std::string hash = store_path_hash_for(12);
  auto first = add_chunk(std::string(5000, 'x'));
  auto second = add_chunk("lost");
  // The recorded size is the sum of the chunks, 5000 + 4. The hash belongs to unrelated text,
  // which the download does not mind: it sends the chunks without comparing them with the NAR
  // hash.
  std::int64_t nar =
      add_nar(Hash::sha256_of(std::string_view("ignored")).to_typed_base16(), 5004, "none", 2);
  add_chunkref(nar, 0, first.id);
  add_chunkref(nar, 1, second.id);
  add_object(cache, nar, hash);
  // The file of the second chunk is recognised by its size, 4 bytes against 5000, so the two
  // chunks must keep different lengths. Its database rows stay, and the loss comes to light when
  // the chunk is opened.
  for (const auto& entry : std::filesystem::directory_iterator(directory_ / "storage")) {
    if (std::filesystem::file_size(entry.path()) == second.bytes.size()) {
      std::filesystem::remove(entry.path());
    }
  }

  // Installed after the rows are in place, so the statements that set up the test are not among
  // those recorded.
  auto recorder = std::make_shared<SpanChainRecorder>();
  auto previous = log::set_subscriber(recorder);
  Reply reply = get("/public/nar/" + hash + ".nar");
  log::set_subscriber(previous);
  EXPECT_FALSE(reply.complete);

  std::vector<std::string> statements;
  std::vector<std::string> body_failures;
  for (const auto& record : recorder->records()) {
    if (record.target == database::sql::kStatementLogTarget) {
      if (record.message == "PRAGMA data_version") {
        // The check for changes by other processes that a lookup of kept answers starts
        // serves every request: it belongs to none.
        EXPECT_EQ(record.spans, "");
        // Left out of the list because its presence depends on whether a check for outside changes
        // happened to be due, which would make the exact comparison below unstable.
        continue;
      }
      statements.push_back(record.spans + " " + record.message.substr(0, 22));
    }
    if (record.message.starts_with("response body failed")) body_failures.push_back(record.spans);
  }
  // Lookup and access update share one transaction, opened with BEGIN IMMEDIATE so that the write
  // lock is held from the start. The synchronous setting is changed before it and again after
  // COMMIT, as SQLite does not let it change inside a transaction. A new statement on this path
  // has to be added here.
  EXPECT_EQ(
      statements,
      (std::vector<std::string>{
          "request/get_nar PRAGMA synchronous = N", "request/get_nar BEGIN IMMEDIATE",
          "request/get_nar SELECT \"object\".\"id\" A", "request/get_nar UPDATE \"object\" SET \"l",
          "request/get_nar COMMIT", "request/get_nar PRAGMA synchronous = F"}));
  // By the time the body is written the handler has returned and its span has ended, so the
  // failure carries the request span alone.
  EXPECT_EQ(body_failures, (std::vector<std::string>{"request"}));
}

// The chunk sizes are uneven, with a 12-byte chunk between 10000 and 70000 bytes, and the contents
// differ, so a swapped, lost or repeated chunk changes the body.
TEST_F(BinaryCacheTest, NarOfSeveralChunksIsStreamedInOrder) {
  std::int64_t cache = add_cache("public", true);
  std::string hash = store_path_hash_for(4);
  std::vector<std::string> chunks = {std::string(10000, 'a'), "second chunk",
                                     std::string(70000, 'c')};
  std::int64_t object = add_nar_object(cache, hash, chunks);

  Reply reply = get("/public/nar/" + hash + ".nar");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_TRUE(reply.complete);
  EXPECT_EQ(reply.body, chunks[0] + chunks[1] + chunks[2]);
  EXPECT_EQ(reply.header("content-type"), std::nullopt);
  // A NAR of several chunks goes out without an announced length, so a client learns that it is
  // whole from the proper end of the transfer, which is what reply.complete reports.
  EXPECT_EQ(reply.header("content-length"), std::nullopt);
  EXPECT_EQ(reply.header("x-kelvor-cache-visibility"), "public");
  auto first_access = object_row(object).last_accessed_at;
  ASSERT_TRUE(first_access.has_value());

  // HEAD counts as an access too, and sends nothing.
  Reply head = send("HEAD", "/public/nar/" + hash + ".nar");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  auto second_access = object_row(object).last_accessed_at;
  ASSERT_TRUE(second_access.has_value());
  // Strictly later, so the HEAD request must have written a new time and not left the one of the
  // GET.
  EXPECT_GT(*second_access, *first_access);
}

// A NAR of many chunks: the downloads after the first stream its kept chunk list, with the
// same bytes across every chunk boundary. A NAR put in its place is served at once, and a
// kept list whose file has gone cuts the download off there.
TEST_F(BinaryCacheTest, NarOfManyChunksKeepsItsBytesAcrossDownloads) {
  std::int64_t cache = add_cache("public", true);
  // Distinct sizes, so that a file can be told by its size.
  auto contents = [](std::size_t base, std::size_t step, std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
      std::string bytes(base + i * step, '\0');
      // The value depends on both the chunk and the position, wrapped to a byte, so neighbouring
      // chunks start differently: chunk 0 with 0, chunk 1 with 31, chunk 2 with 62.
      for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>(i * 31 + k);
      out.push_back(std::move(bytes));
    }
    return out;
  };
  auto joined = [](const std::vector<std::string>& parts) {
    std::string all;
    for (const auto& part : parts) all += part;
    return all;
  };
  // The sizes run from 100 to 100 + 79 * 37 = 3023 in the first NAR and from 5000 to 5000 + 89 *
  // 41 = 8649 in the second. The ranges do not meet, so one size names one file across both NARs.
  const std::vector<std::string> first = contents(100, 37, 80);
  const std::vector<std::string> second = contents(5000, 41, 90);
  const std::string hash = store_path_hash_for(40);
  const std::string target = "/public/nar/" + hash + ".nar";
  std::int64_t object = add_nar_object(cache, hash, first);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Reply reply = get(target);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_TRUE(reply.complete);
    // Compared inside EXPECT_TRUE, so that a mismatch does not print two long binary strings.
    EXPECT_TRUE(reply.body == joined(first));
  }

  std::int64_t other = add_nar_object(cache, store_path_hash_for(41), second);
  // The first parameter is the NAR of the other object and the second the object to change. The
  // requested path stays the same while the NAR behind it is exchanged.
  std::vector<database::sql::Value> params{database::sql::Value(object_row(other).nar_id),
                                           database::sql::Value(object)};
  auto moved = run(database_->execute("UPDATE \"object\" SET \"nar_id\" = $1 WHERE \"id\" = $2",
                                      std::move(params)));
  ASSERT_TRUE(moved) << moved.error().to_string();
  Reply replaced = get(target);
  EXPECT_EQ(replaced.status, 200u);
  EXPECT_TRUE(replaced.complete);
  EXPECT_TRUE(replaced.body == joined(second));

  for (const auto& entry : std::filesystem::directory_iterator(directory_ / "storage")) {
    // The eleventh chunk of the second NAR has 5000 + 10 * 41 = 5410 bytes, a size no other file
    // in the directory has.
    if (std::filesystem::file_size(entry.path()) == second[10].size()) {
      std::filesystem::remove(entry.path());
    }
  }
  Reply cut = get(target);
  EXPECT_EQ(cut.status, 200u);
  EXPECT_FALSE(cut.complete);
  // The status was already sent as 200, so the loss shows as an unfinished transfer. The bound
  // says that at least the bytes of the lost chunk are missing.
  EXPECT_LE(cut.body.size(), joined(second).size() - second[10].size());
}

TEST_F(BinaryCacheTest, NarOfOneChunkIsTheStoredFile) {
  std::int64_t cache = add_cache("private", false);
  std::string hash = store_path_hash_for(5);
  std::string bytes(9000, '\0');
  // The pattern runs through all byte values, zero included, so a body treated as text would not
  // come back equal.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  std::int64_t object = add_nar_object(cache, hash, {bytes});

  // The refused request comes first, while no access has been recorded yet, so a time written for
  // it could not be mistaken for that of the later download.
  Reply refused = get("/private/nar/" + hash + ".nar");
  EXPECT_EQ(refused.status, 404u);
  EXPECT_FALSE(object_row(object).last_accessed_at.has_value());

  Reply reply = get("/private/nar/" + hash + ".nar", token_for("private", only_pull()));
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, bytes);
  EXPECT_EQ(reply.header("x-kelvor-cache-visibility"), std::nullopt);
  EXPECT_TRUE(object_row(object).last_accessed_at.has_value());

  // The extension must be exactly ".nar". These requests carry no token and the cache is private,
  // so each answer is a 404 in any case.
  for (std::string target : {"/private/nar/" + hash + ".narinfo", "/private/nar/" + hash,
                             "/private/nar/" + hash + ".nar.xz"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(get(target).status, 404u);
  }
  EXPECT_EQ(get("/private/nar/" + store_path_hash_for(6) + ".nar").status, 404u);
}

// A chunk reference whose chunk row is gone is told apart from an object that does not exist: the
// caller may pull, so the answer may say that the NAR needs repair.
TEST_F(BinaryCacheTest, NarWithAMissingChunkRowIsIncomplete) {
  std::int64_t cache = add_cache("public", true);
  std::string hash = store_path_hash_for(7);
  auto first = add_chunk("first");
  // The NAR records two chunks and gets two references, so the count agrees and the empty second
  // reference alone makes it incomplete.
  std::int64_t nar =
      add_nar(Hash::sha256_of(std::string_view("first-second")).to_typed_base16(), 12, "none", 2);
  add_chunkref(nar, 0, first.id);
  add_chunkref(nar, 1, std::nullopt);  // its chunk row was deleted
  std::int64_t object = add_object(cache, nar, hash);

  Reply reply = get("/public/nar/" + hash + ".nar");
  EXPECT_EQ(reply.status, 503u);
  EXPECT_EQ(reply.body,
            error_body(503, "IncompleteNar",
                       "The requested NAR has missing chunks and needs to be repaired."));
  EXPECT_EQ(reply.header("x-kelvor-cache-visibility"), "public");
  // The download stopped at its checks, so it does not count as an access.
  EXPECT_FALSE(object_row(object).last_accessed_at.has_value());
  // The narinfo is still served.
  EXPECT_EQ(get("/public/" + hash + ".narinfo").status, 200u);
}

TEST_F(BinaryCacheTest, NarChunkRowsThatAreNotValidOrAbsent) {
  std::int64_t cache = add_cache("public", true);
  // A chunk pending upload drops out of the lookup: the count no longer matches.
  std::string pending_hash = store_path_hash_for(8);
  auto valid = add_chunk("valid");
  auto pending = add_chunk("pending", database::ChunkState::PendingUpload);
  // Two chunks are recorded and two references exist, but just the valid one is found. A row that
  // drops out like this breaks the count and is an internal error (500), whereas a reference
  // without a chunk still counts as a row and gives 503.
  std::int64_t nar =
      add_nar(Hash::sha256_of(std::string_view("validpending")).to_typed_base16(), 12, "none", 2);
  add_chunkref(nar, 0, valid.id);
  add_chunkref(nar, 1, pending.id);
  add_object(cache, nar, pending_hash);
  Reply mismatch = get("/public/nar/" + pending_hash + ".nar");
  EXPECT_EQ(mismatch.status, 500u);
  EXPECT_EQ(mismatch.body, error_body(500, "InternalServerError",
                                      "The server encountered an internal error or "
                                      "misconfiguration."));

  // A NAR without any chunk reference is not found, while its narinfo is.
  std::string bare_hash = store_path_hash_for(9);
  // Zero chunks are recorded and none are referenced, so the counts agree; the download still
  // finds nothing to send and answers 404.
  std::int64_t bare =
      add_nar(Hash::sha256_of(std::string_view("")).to_typed_base16(), 0, "none", 0);
  add_object(cache, bare, bare_hash);
  EXPECT_EQ(get("/public/nar/" + bare_hash + ".nar").status, 404u);
  EXPECT_EQ(get("/public/" + bare_hash + ".narinfo").status, 200u);
}

// The access time moves exactly when the download goes on past its checks, whichever way
// the caller and the rows decide it; and when it cannot be recorded, the answer is a 500
// error, not a body.
TEST_F(BinaryCacheTest, NarDownloadRecordsTheAccessOnlyWhenItIsServed) {
  std::int64_t open_cache = add_cache("open", true);
  std::int64_t closed_cache = add_cache("closed", false);
  std::string open_hash = store_path_hash_for(20);
  std::string closed_hash = store_path_hash_for(21);
  std::string short_hash = store_path_hash_for(22);
  std::int64_t open_object = add_nar_object(open_cache, open_hash, {"one", "two"});
  std::int64_t closed_object = add_nar_object(closed_cache, closed_hash, {"only"});
  // A NAR whose recorded count is one more than its chunk references.
  auto chunk = add_chunk("short");
  std::int64_t short_nar =
      add_nar(Hash::sha256_of(std::string_view("short")).to_typed_base16(), 5, "none", 2);
  add_chunkref(short_nar, 0, chunk.id);
  std::int64_t short_object = add_object(open_cache, short_nar, short_hash);

  // The refusals on closed_object come before its successful download, and the last case uses a
  // token without any right on the open cache, which being public serves the caller anyway.
  struct Case {
    std::string target;
    std::optional<std::string> bearer;
    unsigned status;
    std::int64_t object;
    bool recorded;
  };
  const std::vector<Case> cases = {
      {"/closed/nar/" + closed_hash + ".nar", token_for("closed", only_push()), 404, closed_object,
       false},
      {"/closed/nar/" + closed_hash + ".nar", std::nullopt, 404, closed_object, false},
      {"/open/nar/" + short_hash + ".nar", std::nullopt, 500, short_object, false},
      {"/closed/nar/" + closed_hash + ".nar", token_for("closed", only_pull()), 200, closed_object,
       true},
      {"/open/nar/" + open_hash + ".nar", token_for("closed", only_pull()), 200, open_object, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.status));
    auto before = object_row(c.object).last_accessed_at;
    EXPECT_EQ(get(c.target, c.bearer).status, c.status);
    auto after = object_row(c.object).last_accessed_at;
    // Compares the time before and after instead of asking whether one is set, because several
    // cases share an object and a time from an earlier case must not count.
    EXPECT_EQ(after != before, c.recorded);
  }

  // An update that fails ends the download with 500 and the error answer, before any byte.
  ASSERT_TRUE(run(database_->execute(
      "CREATE TRIGGER \"refuse_access\" BEFORE UPDATE OF \"last_accessed_at\" ON \"object\" "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END")));
  // For short_hash the chunk count already ends the download with the same 500, so both requests
  // must give an identical answer whichever step fails.
  for (const std::string& hash : {open_hash, short_hash}) {
    Reply refused = get("/open/nar/" + hash + ".nar");
    EXPECT_EQ(refused.status, 500u);
    EXPECT_EQ(refused.body, error_body(500, "InternalServerError",
                                       "The server encountered an internal error or "
                                       "misconfiguration."));
  }
}

// Downloads served from the rows kept from an earlier lookup check the caller and record the
// access as a lookup's would; a kept object whose row went away unnoticed (as by another
// process, within the second such answers may lag) is answered as the lookup answers it.
TEST_F(BinaryCacheTest, NarDownloadFromKeptRowsChecksAndRecordsAsALookup) {
  add_cache("open", true);
  std::int64_t closed_cache = add_cache("closed", false);
  std::string hash = store_path_hash_for(23);
  std::int64_t object = add_nar_object(closed_cache, hash, {"kept ", "rows"});
  const std::string target = "/closed/nar/" + hash + ".nar";
  const std::string puller = token_for("closed", only_pull());
  ResponseCache& responses = state_->responses();
  // Downloads refill the kept rows until they are served (a fresh store serves nothing
  // before its first check for changes by others).
  auto kept = [&] {
    // Each round asks the response cache for the kept rows and, while they are not served,
    // downloads again to refill them and waits 10 ms. After three seconds it gives up and returns
    // false, so callers wrap it in ASSERT_TRUE. A refill records an access time of its own.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
      if (responses.find(ResponseCache::Kind::NarDownload, "closed", hash, *database_)) return true;
      EXPECT_EQ(get(target, puller).status, 200u);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  // Resets the time directly in the row. A failing ASSERT in here leaves the lambda but not the
  // test around it.
  auto forget_access = [&] {
    ASSERT_TRUE(run(database_->execute(
        "UPDATE \"object\" SET \"last_accessed_at\" = NULL WHERE \"id\" = $1", {object})));
  };

  struct Case {
    std::optional<std::string> bearer;
    unsigned status;
    bool recorded;
  };
  // The puller comes back after the two refusals, which shows that refused callers do not disturb
  // what is served to the one who may pull.
  const Case cases[] = {
      {puller, 200, true},
      {std::nullopt, 404, false},
      {token_for("closed", only_push()), 404, false},
      {puller, 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status));
    ASSERT_TRUE(kept());
    // Must come after kept(), whose downloads write the access time; otherwise the refused callers
    // would seem to have recorded an access.
    forget_access();
    Reply reply = get(target, c.bearer);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200u) {
      EXPECT_EQ(reply.body, "kept rows");
    }
    EXPECT_EQ(reply.header("x-kelvor-cache-visibility"), std::nullopt);
    EXPECT_EQ(object_row(object).last_accessed_at.has_value(), c.recorded);
  }

  // An update that fails is a 500 before any byte, kept rows or not.
  ASSERT_TRUE(kept());
  ASSERT_TRUE(run(database_->execute(
      "CREATE TRIGGER \"refuse_access\" BEFORE UPDATE OF \"last_accessed_at\" ON \"object\" "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END")));
  // Confirms that the rows are still kept after the trigger was added, so the request below is
  // answered from them and the failure comes from the update alone.
  ASSERT_TRUE(responses.find(ResponseCache::Kind::NarDownload, "closed", hash, *database_));
  Reply refused = get(target, puller);
  EXPECT_EQ(refused.status, 500u);
  EXPECT_EQ(refused.body, error_body(500, "InternalServerError",
                                     "The server encountered an internal error or "
                                     "misconfiguration."));
  // Has to go before the next kept(), whose downloads record an access and must succeed with 200.
  ASSERT_TRUE(run(database_->execute("DROP TRIGGER \"refuse_access\"")));

  // The object row deleted behind the server's back: no row to update, and the lookup finds
  // nothing.
  ASSERT_TRUE(kept());
  ASSERT_TRUE(run(database_->execute("DELETE FROM \"object\" WHERE \"id\" = $1", {object})));
  // The entry still answers although its row is deleted, which is the situation under test: the
  // update then touches no row, and the request has to fall back to the lookup and end in 404.
  ASSERT_TRUE(responses.find(ResponseCache::Kind::NarDownload, "closed", hash, *database_));
  Reply gone = get(target, puller);
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(gone.header("x-kelvor-cache-visibility"), std::nullopt);
}

TEST_F(BinaryCacheTest, ChunkFileLostMidStreamTruncatesTheBody) {
  std::int64_t cache = add_cache("public", true);
  std::string hash = store_path_hash_for(10);
  auto first = add_chunk(std::string(5000, 'x'));
  auto second = add_chunk("never sent");
  // The recorded size and count match the rows, 5000 + 10 bytes in two chunks, so all checks made
  // before sending pass and the missing file is the one thing wrong.
  std::int64_t nar =
      add_nar(Hash::sha256_of(std::string_view("ignored")).to_typed_base16(), 5010, "none", 2);
  add_chunkref(nar, 0, first.id);
  add_chunkref(nar, 1, second.id);
  add_object(cache, nar, hash);
  // Remove the second chunk's file behind the database's back.
  for (const auto& entry : std::filesystem::directory_iterator(directory_ / "storage")) {
    std::string content;
    if (std::filesystem::file_size(entry.path()) == second.bytes.size()) {
      std::filesystem::remove(entry.path());
    }
  }

  Reply reply = get("/public/nar/" + hash + ".nar");
  // The loss of a later chunk's file does not change the status; it shows in the unfinished
  // transfer alone.
  EXPECT_EQ(reply.status, 200u);
  EXPECT_FALSE(reply.complete);
  EXPECT_EQ(reply.body.find("never sent"), std::string::npos);
}

// A client that leaves in the middle of a NAR of many chunk files: the server lets go of every
// descriptor the download held (chunk files, the connection and what it gathers in), while a
// complete download of the same NAR before it shows the bytes of every chunk in order.
TEST_F(BinaryCacheTest, ClientLeavingMidDownloadReleasesTheChunkFiles) {
  std::int64_t cache = add_cache("public", true);
  std::vector<std::string> chunks;
  std::string whole;
  // The sizes run from 40000 to 40299 bytes, 12,044,850 in all, so the 100000 bytes read further
  // down leave nearly the whole NAR unsent. Neighbouring chunks hold different letters, which
  // makes a wrong order visible.
  for (int i = 0; i < 300; ++i) {
    chunks.push_back(std::string(40000 + i, static_cast<char>('A' + i % 50)));
    whole += chunks.back();
  }
  std::string hash = store_path_hash_for(60);
  add_nar_object(cache, hash, chunks);
  Reply reply = get("/public/nar/" + hash + ".nar");
  ASSERT_EQ(reply.status, 200u);
  EXPECT_TRUE(reply.complete);
  EXPECT_TRUE(reply.body == whole);

  // Counts the open descriptors of this process, which holds the server as well as the test. The
  // directory iterator's own descriptor is included in each count and so cancels out in the
  // comparison.
  auto open_descriptors = [] {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
      ++count;
    }
    return count;
  };
  // Taken after a complete download, so descriptors the server keeps open between requests are
  // already part of the baseline.
  const std::size_t before = open_descriptors();
  {
    asio::io_context context;
    // A bare socket is used because the client has to stop halfway. The read waits until all
    // 100000 bytes are there, response head included, so the body is under way when the socket
    // closes.
    asio::ip::tcp::socket socket(context);
    socket.connect({asio::ip::address_v4::loopback(), port()});
    std::string request = "GET /public/nar/" + hash + ".nar HTTP/1.1\r\nHost: x\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    std::vector<char> some(100000);
    asio::read(socket, asio::buffer(some));
    EXPECT_NE(std::string_view(some.data(), some.size()).find("200 OK"), std::string::npos);
    socket.close();
  }
  // The server notices the closed connection some time later, so the count is polled. The block
  // above has ended, so the client's own descriptors are gone and do not blur the result.
  EXPECT_TRUE(database::testing::eventually([&] { return open_descriptors() <= before; }))
      << open_descriptors() << " descriptors open, " << before << " before";
}

// The same routes over S3 storage (moto), where one-chunk NARs are redirects.
class BinaryCacheS3Test : public CacheServerFixture {
 protected:
  // The bucket is created and storage_config_ filled in before the base SetUp(), which brings up
  // the server. An empty environment variable counts as not set.
  void SetUp() override {
    const char* endpoint = std::getenv("KELVOR_TEST_S3_ENDPOINT");
    if (endpoint == nullptr || *endpoint == '\0') {
      KELVOR_SKIP_WITHOUT_TEST_SERVICE(
          "KELVOR_TEST_S3_ENDPOINT is not set (run under scripts/test-services)");
    }
    endpoint_ = endpoint;
    // Process id and counter together keep the names apart, both between test processes running at
    // the same time and between the tests of one process.
    bucket_ = "kelvor-nar-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_);
    ASSERT_EQ(boto3("s3.create_bucket(Bucket=bucket)"), 0);
    storage_config_ = S3StorageConfig{"us-east-1", bucket_, endpoint_,
                                      S3CredentialsConfig{"AKIDMOTO", "moto-secret"}};
    CacheServerFixture::SetUp();
  }

  // Runs `statement` with `s3` (a boto3 client on the test endpoint) and `bucket` defined.
  int boto3(const std::string& statement) {
    std::string script = "import boto3; s3 = boto3.client('s3', endpoint_url='" + endpoint_ +
                         "', region_name='us-east-1', aws_access_key_id='AKIDMOTO', "
                         "aws_secret_access_key='moto-secret'); bucket = '" +
                         bucket_ + "'; " + statement;
    // The script stands between double quotes on a shell command line, so a statement must quote
    // its strings with single quotes and avoid characters the shell expands there. The result is
    // the status of std::system: 0 on success, non-zero when Python raises or exits with an error.
    std::string command = "python3 -c \"" + script + "\"";
    return std::system(command.c_str());
  }

  static inline int counter_ = 0;
  std::string endpoint_;
  std::string bucket_;
};

TEST_F(BinaryCacheS3Test, OneChunkIsARedirectAndSeveralAreStreamed) {
  std::int64_t cache = add_cache("public", true);
  std::string single = store_path_hash_for(20);
  std::int64_t object = add_nar_object(cache, single, {"only chunk"});
  Reply redirect = get("/public/nar/" + single + ".nar");
  EXPECT_EQ(redirect.status, 307u);
  EXPECT_EQ(redirect.body, "");
  auto location = redirect.header("location");
  ASSERT_TRUE(location.has_value());
  EXPECT_TRUE(location->starts_with(endpoint_)) << *location;
  // A presigned URL carries its authorisation in the query, so the client can fetch the file
  // without credentials. The check below does this with a plain urlopen.
  EXPECT_NE(location->find("X-Amz-Signature="), std::string::npos) << *location;
  // The redirect serves the stored bytes.
  EXPECT_EQ(boto3("import urllib.request; import sys; sys.exit(0 if urllib.request.urlopen('" +
                  *location + "').read() == b'only chunk' else 1)"),
            0);
  // Answering with a redirect counts as an access, even though the server never sees whether the
  // client follows it.
  EXPECT_TRUE(object_row(object).last_accessed_at.has_value());

  std::string several = store_path_hash_for(21);
  // A single redirect cannot join three files, so on S3 too the server sends the bytes of such a
  // NAR itself.
  add_nar_object(cache, several, {"one ", std::string(100000, 'b'), " three"});
  Reply streamed = get("/public/nar/" + several + ".nar");
  EXPECT_EQ(streamed.status, 200u);
  EXPECT_TRUE(streamed.complete);
  EXPECT_EQ(streamed.body, "one " + std::string(100000, 'b') + " three");
}

TEST_F(BinaryCacheS3Test, ASecondChunkThatCannotBeFetchedBreaksTheTransfer) {
  std::int64_t cache = add_cache("public", true);
  std::string hash = store_path_hash_for(22);
  auto first = add_chunk(std::string(3000, 'f'));
  auto second = add_chunk("lost");
  std::int64_t nar =
      add_nar(Hash::sha256_of(std::string_view("ignored")).to_typed_base16(), 3004, "none", 2);
  add_chunkref(nar, 0, first.id);
  add_chunkref(nar, 1, second.id);
  add_object(cache, nar, hash);
  // The object is deleted in the bucket while the chunk row stays, the S3 counterpart of removing
  // a local chunk file.
  const auto& key = std::get<storage::S3RemoteFile>(second.file->value).key;
  ASSERT_EQ(boto3("s3.delete_object(Bucket=bucket, Key='" + key + "')"), 0);

  Reply reply = get("/public/nar/" + hash + ".nar");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_FALSE(reply.complete);
  // The whole first chunk must arrive before the transfer breaks, so the failure to open the
  // second one may not discard bytes that come before it.
  EXPECT_TRUE(reply.body.starts_with(std::string(3000, 'f')));
  EXPECT_EQ(reply.body.find("lost"), std::string::npos);
}

// The answers of the NAR routes on every database engine and storage backend.
enum class Backend { Local, S3 };
struct Combination {
  database::sql::Engine engine;
  Backend backend;
};
// GoogleTest finds this overload by the type of its argument and uses it in failure messages,
// where it would otherwise print the raw bytes of the struct.
void PrintTo(const Combination& combination, std::ostream* out) {
  *out << (combination.engine == database::sql::Engine::Sqlite ? "Sqlite" : "Postgres") << ", "
       << (combination.backend == Backend::Local ? "local" : "S3");
}
// Becomes part of the test name, such as "SqliteLocal" or "PostgresS3". GoogleTest allows just
// letters, digits and underscores there and needs the names to be unique, hence no separator as in
// PrintTo().
std::string combination_name(const ::testing::TestParamInfo<Combination>& info) {
  return std::string(info.param.engine == database::sql::Engine::Sqlite ? "Sqlite" : "Postgres") +
         (info.param.backend == Backend::Local ? "Local" : "S3");
}

class NarAnswersTest : public CacheServerFixture,
                       public ::testing::WithParamInterface<Combination> {
 protected:
  // Prepares a schema of its own for Postgres and a bucket of its own for S3, and calls the base
  // SetUp() last so that it starts from database_url_ and storage_config_ as set here.
  void SetUp() override {
    if (GetParam().engine == database::sql::Engine::Postgres) {
      const char* base = std::getenv("KELVOR_TEST_DATABASE_URL");
      if (base == nullptr || *base == '\0') {
        KELVOR_SKIP_WITHOUT_TEST_SERVICE(
            "KELVOR_TEST_DATABASE_URL is not set (run under scripts/test-services)");
      }
      admin_url_ = base;
      schema_ = "kelvor_nar_" + std::to_string(::getpid()) + "_" + std::to_string(++counter_);
      // admin() uses ASSERT, which leaves just that function; this wrapper makes its failure end
      // SetUp() too.
      ASSERT_NO_FATAL_FAILURE(admin("CREATE SCHEMA \"" + schema_ + "\""));
      // The search path travels in the connection URL, so each connection opened from it finds
      // unqualified table names in this schema. %3D is the encoded equals sign. For schema
      // kelvor_nar_42_1 and a URL without a query the addition is
      // "?options=-csearch_path%3Dkelvor_nar_42_1"; with a query it begins with "&".
      database_url_ = admin_url_ + (admin_url_.find('?') == std::string::npos ? "?" : "&") +
                      "options=-csearch_path%3D" + schema_;
    }
    if (GetParam().backend == Backend::S3) {
      const char* endpoint = std::getenv("KELVOR_TEST_S3_ENDPOINT");
      if (endpoint == nullptr || *endpoint == '\0') {
        KELVOR_SKIP_WITHOUT_TEST_SERVICE(
            "KELVOR_TEST_S3_ENDPOINT is not set (run under scripts/test-services)");
      }
      // Hyphens here and underscores in the schema name: S3 does not allow underscores in bucket
      // names. With Postgres and S3 together the counter moves twice in one SetUp(), which does no
      // more than leave gaps.
      std::string bucket =
          "kelvor-answers-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_);
      std::string command = "python3 -c \"import boto3; boto3.client('s3', endpoint_url='" +
                            std::string(endpoint) +
                            "', region_name='us-east-1', aws_access_key_id='AKIDMOTO', "
                            "aws_secret_access_key='moto-secret').create_bucket(Bucket='" +
                            bucket + "')\"";
      ASSERT_EQ(std::system(command.c_str()), 0);
      storage_config_ = S3StorageConfig{"us-east-1", bucket, endpoint,
                                        S3CredentialsConfig{"AKIDMOTO", "moto-secret"}};
    }
    CacheServerFixture::SetUp();
  }

  void TearDown() override {
    // GoogleTest calls TearDown() after a skip in SetUp() as well, and then the base fixture was
    // never brought up and has nothing to take down.
    if (IsSkipped()) return;
    CacheServerFixture::TearDown();
    // Comes after the base TearDown(), when the fixture is finished with its tables; CASCADE
    // removes them along with the schema. For SQLite the name is empty and there is nothing to
    // drop.
    if (!schema_.empty()) admin("DROP SCHEMA \"" + schema_ + "\" CASCADE");
  }

  // Opens its own connection on the plain URL, without the search path of the test, because the
  // schema does not exist yet at the first call and is itself removed at the last.
  void admin(const std::string& sql) {
    auto connection = database::sql::open_connection(admin_url_);
    ASSERT_TRUE(connection) << connection.error().to_string();
    auto result = (*connection)->execute(sql, {});
    ASSERT_TRUE(result) << result.error().to_string();
  }

  bool on_s3() const { return GetParam().backend == Backend::S3; }

  static inline int counter_ = 0;
  std::string admin_url_;
  std::string schema_;
};

TEST_P(NarAnswersTest, CallersWhoMayNotPullGetTheAnswerOfAMissingPath) {
  std::int64_t cache = add_cache("private", false);
  std::string one = store_path_hash_for(30);
  std::string several = store_path_hash_for(31);
  std::string unknown = store_path_hash_for(32);
  add_nar_object(cache, one, {"only chunk"});
  add_nar_object(cache, several, {"first ", "second"});
  add_cache("other", false);

  // The control for what follows: with the pull right both paths answer, so the 404s below are due
  // to the caller and not to missing rows.
  std::string pull = token_for("private", only_pull());
  EXPECT_EQ(get("/private/" + one + ".narinfo", pull).status, 200u);
  EXPECT_EQ(get("/private/nar/" + one + ".nar", pull).status, on_s3() ? 307u : 200u);
  EXPECT_EQ(get("/private/nar/" + several + ".nar", pull).body, "first second");

  struct Caller {
    const char* name;
    std::optional<std::string> token;
  } callers[] = {
      {"anonymous", std::nullopt},
      {"push only", token_for("private", only_push())},
      {"pull on another cache", token_for("other", only_pull())},
      {"token of another key", "eyJhbGciOiJIUzI1NiJ9.e30.c2lnbmF0dXJl"},
  };
  for (const std::string method : {"GET", "HEAD"}) {
    for (const std::string& suffix : {std::string(".narinfo"), std::string(".nar")}) {
      std::string prefix = suffix == ".nar" ? "/private/nar/" : "/private/";
      for (const Caller& caller : callers) {
        // The reference answer is fetched anew for each method, suffix and caller, so a HEAD is
        // compared with a HEAD and a token with the same token.
        Reply missing = send(method, prefix + unknown + suffix, caller.token);
        ASSERT_EQ(missing.status, 404u);
        for (const std::string& known : {one, several}) {
          SCOPED_TRACE(method + " " + suffix + " " + caller.name + " " + known);
          Reply reply = send(method, prefix + known + suffix, caller.token);
          EXPECT_EQ(reply.status, missing.status);
          // All headers are compared, not a chosen few: one extra header or another length would
          // be enough to tell a stored path from an unknown one.
          EXPECT_EQ(reply.headers, missing.headers);
          EXPECT_EQ(reply.body, missing.body);
        }
      }
    }
  }
}

// A download whose access time cannot be recorded ends with the 500 error answer before any
// byte, whether its rows come from a lookup or were kept from an earlier download; the
// other downloads are served.
TEST_P(NarAnswersTest, AnAccessTimeThatCannotBeRecordedAnswers500BeforeAnyByte) {
  std::int64_t cache = add_cache("public", true);
  const std::string kept = store_path_hash_for(60);
  const std::string looked_up = store_path_hash_for(61);
  const std::string other = store_path_hash_for(62);
  std::int64_t kept_object = add_nar_object(cache, kept, {"kept rows"});
  std::int64_t looked_up_object = add_nar_object(cache, looked_up, {"looked up"});
  // Having two chunks, this NAR is streamed on both backends, which is why its final check expects
  // 200 even where a single chunk would be a redirect.
  add_nar_object(cache, other, {"several ", "chunks"});
  const unsigned served = on_s3() ? 307u : 200u;
  // Downloading this path once lets its rows be kept. The path looked_up is not requested before
  // the trigger exists, so its first download has to go through a lookup.
  ASSERT_EQ(get("/public/nar/" + kept + ".nar").status, served);
  ASSERT_TRUE(object_row(kept_object).last_accessed_at.has_value());
  // The ids form the list of an SQL IN clause, such as "(1, 2)", so the trigger refuses these two
  // objects and lets the third one be updated.
  const std::string refused_ids = fmt::format("({}, {})", kept_object, looked_up_object);
  // SQLite can raise the error in the trigger body itself. Postgres needs a separate function to
  // raise it, and parentheses around the WHEN condition.
  if (GetParam().engine == database::sql::Engine::Sqlite) {
    ASSERT_TRUE(run(database_->execute(
        "CREATE TRIGGER \"refuse_access\" BEFORE UPDATE OF \"last_accessed_at\" ON \"object\" "
        "WHEN NEW.\"id\" IN " +
        refused_ids + " BEGIN SELECT RAISE(ABORT, 'refused'); END")));
  } else {
    ASSERT_TRUE(
        run(database_->execute("CREATE FUNCTION \"refuse_access\"() RETURNS trigger LANGUAGE "
                               "plpgsql AS $$BEGIN RAISE EXCEPTION 'refused'; END$$")));
    ASSERT_TRUE(run(database_->execute(
        "CREATE TRIGGER \"refuse_access\" BEFORE UPDATE OF \"last_accessed_at\" ON \"object\" "
        "FOR EACH ROW WHEN (NEW.\"id\" IN " +
        refused_ids + ") EXECUTE FUNCTION \"refuse_access\"()")));
  }
  for (const std::string& hash : {kept, looked_up}) {
    SCOPED_TRACE(hash);
    Reply refused = get("/public/nar/" + hash + ".nar");
    EXPECT_EQ(refused.status, 500u);
    EXPECT_EQ(refused.body, error_body(500, "InternalServerError",
                                       "The server encountered an internal error or "
                                       "misconfiguration."));
  }
  Reply reply = get("/public/nar/" + other + ".nar");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "several chunks");
}

// The file of one chunk is replaced after its size was recorded. The server must then send no byte
// beyond what the NAR really contains, end the transfer as broken and log which chunk was at
// fault.
TEST_P(NarAnswersTest, ChunkFilesOfAnotherLengthThanRecordedCutTheTransfer) {
  std::int64_t cache = add_cache("public", true);
  database::testing::LogCapture log;
  // The replacement texts repeat the letter of the chunk they stand for, 'a' for index 0 to 'c'
  // for index 2, so the bytes that are still sent form a correct beginning of the NAR.
  struct Case {
    const char* name;
    std::size_t count;    // chunks of the NAR, 9000 bytes each
    std::size_t damaged;  // the chunk whose file is replaced
    std::string stored;   // what its file holds instead
  } cases[] = {
      {"one chunk, truncated", 1, 0, std::string(6000, 'a')},
      {"one chunk, lengthened", 1, 0, std::string(9000, 'a') + "extra"},
      {"one chunk, empty", 1, 0, ""},
      {"last of three, truncated", 3, 2, std::string(100, 'c')},
      {"middle of three, lengthened", 3, 1, std::string(9000, 'b') + "extra"},
  };
  int seed = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // On S3 a NAR of one chunk is a redirect: the client reads the file from the bucket.
    if (on_s3() && c.count == 1) continue;
    std::vector<StoredChunk> chunks;
    std::string whole;
    const std::size_t count = c.count;
    for (std::size_t i = 0; i < count; ++i) {
      chunks.push_back(add_chunk(std::string(9000, static_cast<char>('a' + i))));
      whole += chunks.back().bytes;
    }
    std::int64_t nar =
        add_nar(Hash::sha256_of(whole).to_typed_base16(), static_cast<std::int64_t>(whole.size()),
                "none", static_cast<std::int32_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
      add_chunkref(nar, static_cast<std::int32_t>(i), chunks[i].id);
    }
    std::string hash = store_path_hash_for(seed++);
    add_object(cache, nar, hash);
    const StoredChunk& damaged = chunks[c.damaged];
    // Done after all rows are written, so the database goes on recording 9000 bytes for a file
    // that now holds fewer or more.
    replace_chunk_file(damaged, c.stored);

    Reply reply = get("/public/nar/" + hash + ".nar");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_FALSE(reply.complete);
    EXPECT_LE(reply.body.size(), whole.size());
    // Catches surplus bytes as well as wrong ones: if "extra" from a lengthened file went out, the
    // body would no longer be a prefix of the NAR.
    EXPECT_TRUE(whole.starts_with(reply.body));
    // The log capture is shared by all cases, so the chunk id is needed to keep a message of an
    // earlier case from satisfying this one.
    std::string logged = "Chunk " + std::to_string(damaged.id) + " cannot be sent: ";
    // The client may see the end of the transfer before the server has logged the error, hence the
    // polling.
    EXPECT_TRUE(database::testing::eventually([&] {
      for (const auto& record : log.subscriber().records()) {
        if (record.level == log::Level::Error && record.message.starts_with(logged)) return true;
      }
      return false;
    })) << logged;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Combinations, NarAnswersTest,
    ::testing::Values(Combination{database::sql::Engine::Sqlite, Backend::Local},
                      Combination{database::sql::Engine::Sqlite, Backend::S3},
                      Combination{database::sql::Engine::Postgres, Backend::Local},
                      Combination{database::sql::Engine::Postgres, Backend::S3}),
    combination_name);

// A storage backend that serves chunks from memory and counts how many downloads are open
// at once (from the call until the stream is dropped).
class CountingBackend final : public storage::StorageBackend,
                              public std::enable_shared_from_this<CountingBackend> {
 public:
  // File names map to bytes, delays and faults. These containers have no lock, so a test fills
  // them before it starts reading the stream. A name that is both missing and url_only fails as
  // missing.
  std::map<std::string, std::string> contents;
  std::map<std::string, std::chrono::milliseconds> delays;
  std::set<std::string> url_only;
  std::set<std::string> missing;
  // The counter calls only grows, one for each counted attempt to open a chunk. The counter open
  // goes down again when a stream is dropped or an attempt fails, and max_open keeps its highest
  // value.
  std::atomic<int> calls{0};
  std::atomic<int> open{0};
  std::atomic<int> max_open{0};

  void opened() {
    ++calls;
    int now = ++open;
    // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends when
    // this value is stored or another thread has stored one at least as high. With open going from
    // 1 to 2 and a maximum of 1, it stores 2.
    int seen = max_open.load();
    while (now > seen && !max_open.compare_exchange_weak(seen, now)) {
    }
  }

  class Stream final : public ByteStream {
   public:
    Stream(std::shared_ptr<CountingBackend> owner, std::string bytes)
        : owner_(std::move(owner)), bytes_(std::move(bytes)) {}
    // A download counts as open for as long as its stream object lives, not until its last byte is
    // read. The shared pointer keeps the backend alive until then.
    ~Stream() override { --owner_->open; }
    asio::awaitable<IoResult<std::optional<Bytes>>> next() override {
      if (offset_ >= bytes_.size()) co_return std::optional<Bytes>();
      // Two blocks per chunk, so that blocks of one chunk must stay together.
      std::size_t length = std::max<std::size_t>(1, bytes_.size() / 2);
      length = std::min(length, bytes_.size() - offset_);
      Bytes block = Bytes::copy_from(std::string_view(bytes_).substr(offset_, length));
      offset_ += length;
      co_return std::optional<Bytes>(std::move(block));
    }

   private:
    std::shared_ptr<CountingBackend> owner_;
    std::string bytes_;
    std::size_t offset_ = 0;
  };

  std::string debug() const override { return "CountingBackend"; }
  // This and the next four operations fail on purpose: reassembling a NAR needs just the two
  // download functions for database references, and a call to another one turns into an error in
  // the stream.
  asio::awaitable<ServerResult<storage::RemoteFile>> upload_file(std::string, AsyncRead&) override {
    co_return fail(ServerError::storage_error("unsupported"));
  }
  asio::awaitable<ServerResult<void>> delete_file(std::string) override {
    co_return fail(ServerError::storage_error("unsupported"));
  }
  asio::awaitable<ServerResult<void>> delete_file_db(storage::RemoteFile) override {
    co_return fail(ServerError::storage_error("unsupported"));
  }
  asio::awaitable<ServerResult<storage::Download>> download_file(std::string, bool) override {
    co_return fail(ServerError::storage_error("unsupported"));
  }
  asio::awaitable<ServerResult<storage::RemoteFile>> make_db_reference(std::string) override {
    co_return fail(ServerError::storage_error("unsupported"));
  }

  asio::awaitable<ServerResult<storage::Download>> download_file_db(storage::RemoteFile file,
                                                                    bool prefer_stream) override {
    EXPECT_TRUE(prefer_stream);
    std::string name = std::get<storage::LocalRemoteFile>(file.value).name;
    // Counted before the delay, so a download that is slow to open already takes one of the two
    // places.
    opened();
    auto delay = delays.find(name);
    if (delay != delays.end()) {
      // The timer suspends this coroutine without blocking the thread, so the single-threaded
      // io_context can go on with the other chunk meanwhile.
      asio::steady_timer timer(co_await asio::this_coro::executor, delay->second);
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (missing.contains(name)) {
      // No Stream exists yet whose destructor would lower the count, so the failing and the URL
      // branch have to do it themselves.
      --open;
      co_return fail(ServerError::storage_error("chunk file gone"));
    }
    if (url_only.contains(name)) {
      --open;
      co_return storage::Download(storage::Download::Url{"https://storage.test/" + name});
    }
    ByteStreamPtr stream = std::make_unique<Stream>(shared_from_this(), contents.at(name));
    co_return storage::Download(storage::Download::Stream{std::move(stream)});
  }

  // The files named in `at_once` open on the calling thread.
  std::optional<storage::Download> download_file_db_now(const storage::RemoteFile& file) override {
    std::string name = std::get<storage::LocalRemoteFile>(file.value).name;
    // Returns nothing for a missing file even if it is listed in at_once. The chunk then goes
    // through download_file_db(), which reports the error, and the attempt is not counted twice.
    if (!at_once.contains(name) || missing.contains(name)) return std::nullopt;
    opened();
    ++opened_at_once;
    ByteStreamPtr stream = std::make_unique<Stream>(shared_from_this(), contents.at(name));
    return storage::Download(storage::Download::Stream{std::move(stream)});
  }
  std::set<std::string> at_once;
  std::atomic<int> opened_at_once{0};
};

// Builds a valid local chunk without a recorded file size. The id is a placeholder that callers
// replace when an error message has to name the chunk.
database::entity::chunk::Model chunk_named(std::string name) {
  return database::entity::chunk::Model{
      .id = 1,
      .state = database::ChunkState::Valid,
      .chunk_hash = "sha256:" + std::string(64, '0'),
      .chunk_size = 0,
      .file_hash = std::nullopt,
      .file_size = std::nullopt,
      .compression = "none",
      .remote_file = {storage::RemoteFile(storage::LocalRemoteFile{name})},
      .remote_file_id = name,
      .holders_count = 0,
      .created_at = {},
  };
}

// Reads the stream to its end: all bytes, or the bytes before the error and the error.
struct Collected {
  // The bytes are kept even when an error follows, so a test can check both how far the stream
  // came and why it stopped.
  std::string bytes;
  std::optional<std::string> error;
};
asio::awaitable<Collected> collect(ByteStreamPtr stream) {
  Collected collected;
  for (;;) {
    IoResult<std::optional<Bytes>> item = co_await stream->next();
    // An item has three outcomes: an error, an empty optional for the regular end, or a block. The
    // error has to be tested first, as the optional exists just when there is none.
    if (!item) {
      collected.error = item.error().to_string();
      break;
    }
    if (!*item) break;
    collected.bytes.append((*item)->as_string_view());
  }
  co_return collected;
}

Collected read_all(ByteStreamPtr stream) {
  asio::io_context context;
  // The coroutine gets the stream and the result pointer as parameters and captures nothing: the
  // lambda object is gone before context.run() starts the body, while parameters live on in the
  // coroutine frame. The result is filled in once run() returns, having no work left.
  std::optional<Collected> out;
  asio::co_spawn(
      context,
      [](ByteStreamPtr s, std::optional<Collected>* o) -> asio::awaitable<void> {
        *o = co_await collect(std::move(s));
      }(std::move(stream), &out),
      asio::detached);
  context.run();
  return std::move(*out);
}

// Ids count from 1 in the order of the names, so "b" in second place appears as "Chunk 2" in error
// messages.
std::deque<database::entity::chunk::Model> chunks_named(std::initializer_list<std::string> names) {
  std::deque<database::entity::chunk::Model> chunks;
  std::int64_t id = 0;
  for (const auto& name : names) {
    chunks.push_back(chunk_named(name));
    chunks.back().id = ++id;
  }
  return chunks;
}

// Whether chunks open in tasks, at once on the serving thread, or some each way, the order
// and the bound of two open downloads hold.
TEST(NarChunkStreamTest, KeepsOrderWithAtMostTwoDownloadsOpen) {
  // The listed names are those the backend opens directly on the calling thread; the others take
  // the way through a task. The delay of "b" has an effect just where it opens in a task.
  struct Case {
    const char* name;
    std::set<std::string> at_once;
  } cases[] = {
      {"in tasks", {}},
      {"at once", {"a", "b", "c", "d", "e"}},
      {"mixed", {"a", "c", "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = std::make_shared<CountingBackend>();
    backend->contents = {
        {"a", "first "}, {"b", "second "}, {"c", "third "}, {"d", "fourth "}, {"e", "fifth"}};
    // The second chunk opens slowly, so the third is ready before it.
    backend->delays = {{"b", std::chrono::milliseconds(40)}};
    backend->at_once = c.at_once;
    ByteStreamPtr stream = stream_nar_chunks(chunks_named({"a", "b", "c", "d", "e"}), backend);
    EXPECT_EQ(backend->calls.load(), 0);  // nothing before the first read
    Collected collected = read_all(std::move(stream));
    EXPECT_EQ(collected.error, std::nullopt);
    EXPECT_EQ(collected.bytes, "first second third fourth fifth");
    EXPECT_EQ(backend->calls.load(), 5);
    EXPECT_EQ(backend->opened_at_once.load(), static_cast<int>(c.at_once.size()));
    // Exactly 2, not at most 2: a lower value would mean that the next chunk is not opened while
    // the current one is sent.
    EXPECT_EQ(backend->max_open.load(), 2);
    // With the stream read to its end and destroyed, every download must have been let go.
    EXPECT_EQ(backend->open.load(), 0);
  }
}

// The faulty chunk is the middle one, so the test shows that the chunk before it arrives whole and
// that nothing of the one behind it follows, even if that one could be opened at once.
TEST(NarChunkStreamTest, AChunkThatCannotBeStreamedEndsTheBody) {
  struct Case {
    const char* name;
    void (*setup)(CountingBackend&);
    std::string error;
  } cases[] = {
      {"only a URL", [](CountingBackend& b) { b.url_only.insert("b"); },
       "URLs not supported for NAR reassembly"},
      {"download fails", [](CountingBackend& b) { b.missing.insert("b"); },
       "Chunk 2 cannot be sent: Storage error: chunk file gone"},
      {"download fails after the others opened at once",
       [](CountingBackend& b) {
         // "b" is both listed and missing, so the direct open declines and the task reports the
         // failure. The message must be the same as when all chunks go through tasks.
         b.at_once = {"a", "b", "c"};
         b.missing.insert("b");
       },
       "Chunk 2 cannot be sent: Storage error: chunk file gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = std::make_shared<CountingBackend>();
    backend->contents = {{"a", "first "}, {"b", "second "}, {"c", "third"}};
    c.setup(*backend);
    Collected collected = read_all(stream_nar_chunks(chunks_named({"a", "b", "c"}), backend));
    EXPECT_EQ(collected.bytes, "first ");
    ASSERT_TRUE(collected.error.has_value());
    EXPECT_TRUE(collected.error->starts_with(c.error)) << *collected.error;
  }
}

// What a NAR body wrote into it: spans as they came, and the bytes of each file range it was
// asked to send, read back from the file.
class RecordingSink : public ByteSink {
 public:
  // Counts calls, not buffers: one write with several buffers is one span.
  asio::awaitable<IoResult<void>> write(std::span<const asio::const_buffer> buffers) override {
    ++spans;
    for (const auto& buffer : buffers) {
      bytes.append(static_cast<const char*>(buffer.data()), buffer.size());
    }
    co_return IoResult<void>{};
  }
  asio::awaitable<IoResult<void>> send_file(int fd, std::uint64_t offset,
                                            std::uint64_t length) override {
    ++files;
    std::string range(length, '\0');
    // pread() takes an explicit offset and leaves the file position alone, so the check does not
    // disturb a descriptor the stream is still using. Getting fewer bytes than asked for is
    // reported as an error and not passed on as a shorter range.
    ssize_t read = ::pread(fd, range.data(), length, static_cast<off_t>(offset));
    if (read != static_cast<ssize_t>(length)) co_return fail(IoError::other("short file"));
    bytes += range;
    co_return IoResult<void>{};
  }

  std::string bytes;
  int spans = 0;
  int files = 0;
};

// Local chunk files: read block by block, no block is larger than 4096 bytes; written into a
// sink, every file goes as one file range, and a chunk partly read already sends the rest of
// what was read and then the rest of its file.
TEST(NarChunkStreamTest, LocalChunkFilesAreSentFromTheFilesThemselves) {
  auto directory =
      std::filesystem::temp_directory_path() / ("kelvor-nar-stream-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  std::map<std::string, std::string> files = {
      {"a", std::string()}, {"b", "short chunk"}, {"c", std::string()}};
  // The patterns repeat every 23 and every 10 bytes, and neither length divides 4096, so a block
  // that is skipped or sent twice shifts the text and is noticed. The sizes are 600000, 11 and
  // 70000 bytes.
  for (std::size_t i = 0; i < 600000; ++i) files["a"] += static_cast<char>('a' + i % 23);
  for (std::size_t i = 0; i < 70000; ++i) files["c"] += static_cast<char>('0' + i % 10);
  for (const auto& [name, content] : files) {
    FILE* out = std::fopen((directory / name).c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(content.data(), 1, content.size(), out);
    std::fclose(out);
  }
  auto backend = std::make_shared<storage::LocalBackend>(LocalStorageConfig{directory.string()});
  const std::string whole = files["a"] + files["b"] + files["c"];

  struct Outcome {
    std::string bytes;
    std::size_t largest_block = 0;
    int spans = 0;
    int files = 0;
    std::optional<std::string> error;
  };
  // Reads `blocks` blocks with next(), then writes the rest into a sink.
  auto run = [&](int blocks) {
    asio::io_context context;
    Outcome outcome;
    auto task = [](ByteStreamPtr stream, int blocks, Outcome* out) -> asio::awaitable<void> {
      // A negative count reads to the end and leaves at the empty optional, so the sink is never
      // used. With 0 the loop does nothing and the whole NAR goes through write_to().
      for (int i = 0; blocks < 0 || i < blocks; ++i) {
        IoResult<std::optional<Bytes>> item = co_await stream->next();
        if (!item) {
          out->error = item.error().to_string();
          co_return;
        }
        if (!*item) co_return;
        out->largest_block = std::max(out->largest_block, (*item)->size());
        out->bytes.append((*item)->as_string_view());
      }
      RecordingSink sink;
      IoResult<void> written = co_await stream->write_to(sink);
      if (!written) out->error = written.error().to_string();
      out->bytes += sink.bytes;
      out->spans = sink.spans;
      out->files = sink.files;
    };
    asio::co_spawn(
        context, task(stream_nar_chunks(chunks_named({"a", "b", "c"}), backend), blocks, &outcome),
        asio::detached);
    context.run();
    return outcome;
  };

  Outcome blocks = run(-1);
  EXPECT_EQ(blocks.error, std::nullopt);
  EXPECT_EQ(blocks.bytes, whole);
  EXPECT_EQ(blocks.largest_block, 4096u);

  Outcome sent = run(0);
  EXPECT_EQ(sent.error, std::nullopt);
  EXPECT_EQ(sent.bytes, whole);
  // One range for each of the three files, and no span: nothing was read into memory before the
  // sink took over.
  EXPECT_EQ(sent.files, 3);
  EXPECT_EQ(sent.spans, 0);

  Outcome mixed = run(3);
  EXPECT_EQ(mixed.error, std::nullopt);
  EXPECT_EQ(mixed.bytes, whole);
  EXPECT_EQ(mixed.spans, 1);  // the rest of what the blocks were cut from
  // Three blocks of at most 4096 bytes end well inside the first file. What is left of the data
  // already read goes as the one span, then the rest of that file and the two others as file
  // ranges.
  EXPECT_EQ(mixed.files, 3);
  std::filesystem::remove_all(directory);
}

// A sink like the connection's: it takes pipes, whose bytes it reads back.
class PipeSink final : public RecordingSink {
 public:
  asio::awaitable<IoResult<void>> send_pipe(int pipe_fd, std::size_t length) override {
    ++pipes;
    std::string range(length, '\0');
    std::size_t got = 0;
    // A read from a pipe may return less than asked for, so it repeats until the promised length
    // is there. An end or an error before that means the stream announced more bytes than it put
    // in.
    while (got < length) {
      ssize_t n = ::read(pipe_fd, range.data() + got, length - got);
      if (n <= 0) co_return fail(IoError::other("the pipe held fewer bytes"));
      got += static_cast<std::size_t>(n);
    }
    bytes += range;
    co_return IoResult<void>{};
  }
  // Without this answer the stream would have to fall back to file ranges or spans, and the
  // gathering in pipes would not be reached.
  bool takes_pipes() const override { return true; }

  int pipes = 0;
};

// A sink that takes pipes and keeps the first one it is handed until `release` expires: a body
// written into it stays in progress until then.
class HoldingSink final : public RecordingSink {
 public:
  // Keeps a reference to the timer, which therefore has to outlive the sink and any body still
  // being written into it.
  explicit HoldingSink(asio::steady_timer& release) : release_(release) {}
  asio::awaitable<IoResult<void>> send_pipe(int /*pipe_fd*/, std::size_t /*length*/) override {
    boost::system::error_code ignored;
    // Moving the expiry time cancels a pending wait with an error code; the redirect takes it in,
    // so the coroutine continues normally instead of throwing.
    co_await release_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    // Failing after the release ends the held body there, so it does not go on sending while the
    // test is closing down.
    co_return fail(IoError::other("released"));
  }
  bool takes_pipes() const override { return true; }

 private:
  asio::steady_timer& release_;
};

// Local chunk files written into a sink that takes pipes go in groups gathered in pipes: the
// bytes are those of the files in order across the groups' boundaries (a file too large for a
// pipe, one without a recorded size and an empty one among them); a missing, short or long
// file ends the body right after the bytes before it (a short file's own bytes included) with
// the chunk's error. So whether the files are gathered at once from the page cache, or some of
// them, not cached, on the blocking pool; a body sent while no other is in progress is gathered
// on the blocking pool whole, its groups uncut by files that are not cached.
TEST(NarChunkStreamTest, ChunkFilesGatheredInPipesKeepTheirBytesAndFailures) {
  auto directory =
      std::filesystem::temp_directory_path() / ("kelvor-nar-groups-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  std::vector<std::string> names;
  std::vector<std::string> contents;
  for (int i = 0; i < 90; ++i) {
    // Sizes grow with the square of the index, from 13 bytes through 110 and 401 up to 768350 for
    // the last. File 7, with 1500000 bytes, is the one too large for a pipe, and file 8 is empty.
    std::size_t size = i == 7 ? 1500000 : i == 8 ? 0 : static_cast<std::size_t>(97 * i * i + 13);
    std::string content(size, '\0');
    for (std::size_t j = 0; j < size; ++j) content[j] = static_cast<char>((i * 31 + j) % 251);
    names.push_back("chunk-" + std::to_string(i));
    contents.push_back(content);
  }
  auto write_files = [&] {
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::ofstream(directory / names[i], std::ios::binary) << contents[i];
    }
  };
  auto backend = std::make_shared<storage::LocalBackend>(LocalStorageConfig{directory.string()});

  struct Case {
    // The index counts from 0 while chunk ids count from 1, so damage to file 40 is reported as
    // chunk 41. File 41 normally has 163070 bytes and shrinks to 5; file 42 has 171121 and grows
    // to 200000.
    const char* name;
    std::optional<std::size_t> damaged;
    std::optional<std::string> stored;  // what its file holds instead; none: it is missing
    std::string error;                  // how the error after the bytes begins
  } cases[] = {
      {"intact", std::nullopt, std::nullopt, ""},
      {"missing mid-group", 40, std::nullopt,
       "Chunk 41 cannot be sent: Storage error: No such file or directory"},
      {"short mid-group", 41, "short", "Chunk 42 cannot be sent: the file ended after 5 of its"},
      {"long mid-group", 42, std::string(200000, 'L'),
       "Chunk 43 cannot be sent: the file is longer than its"},
      {"last missing", 89, std::nullopt, "Chunk 90 cannot be sent: Storage error:"},
  };
  // Files whose pages are dropped from the page cache, so that the groups holding them are
  // gathered in part at once and in part on the blocking pool.
  auto drop_pages = [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i <= last; ++i) {
      // The data is synced first because the advice drops clean pages alone; pages not yet written
      // to disk would stay cached. The range includes the last index.
      int fd = ::open((directory / names[i]).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;  // a missing file
      ::fdatasync(fd);
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      ::close(fd);
    }
  };
  // Set by the intact case in the first round and used by the same case in the two later ones, so
  // the cached runs have to come first.
  int intact_pipes = 0;
  // Each case with every file cached and with some pages dropped while another body is in
  // progress, then with some pages dropped alone.
  for (std::size_t run = 0; run < 3 * std::size(cases); ++run) {
    // With five cases there are 15 runs: 0 to 4 cached, 5 to 9 with dropped pages, 10 to 14 with
    // dropped pages and no other body. Run 7, for example, is the short file with pages dropped
    // beside another body.
    const Case& c = cases[run % std::size(cases)];
    const bool cached = run < std::size(cases);
    const bool alone = run >= 2 * std::size(cases);
    SCOPED_TRACE(std::string(c.name) + (cached ? ", cached" : ", some pages dropped") +
                 (alone ? ", alone" : ", beside another body"));
    // Written anew in each run, which undoes the damage of the run before.
    write_files();
    std::string expected;
    for (std::size_t i = 0; i < contents.size(); ++i) {
      if (c.damaged && i == *c.damaged) {
        // A short file still contributes its own bytes before the error. A missing one contributes
        // none, and neither does one that is too long, since its length already contradicts the
        // record.
        if (c.stored && c.stored->size() < contents[i].size()) expected += *c.stored;
        break;
      }
      expected += contents[i];
    }
    if (c.damaged) {
      std::filesystem::path path = directory / names[*c.damaged];
      if (c.stored) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << *c.stored;
      } else {
        std::filesystem::remove(path);
      }
    }
    if (!cached) {
      // The ranges surround the large and the empty file, the three damaged ones in the middle,
      // and the last file, so groups of each kind mix cached and uncached files.
      drop_pages(5, 9);
      drop_pages(36, 44);
      drop_pages(89, 89);
    }
    std::deque<database::entity::chunk::Model> chunks;
    for (std::size_t i = 0; i < names.size(); ++i) {
      chunks.push_back(chunk_named(names[i]));
      chunks.back().id = static_cast<std::int64_t>(i + 1);
      // File 20 goes without a recorded size, so the stream has to manage where it cannot know the
      // length beforehand.
      if (i != 20) chunks.back().file_size = static_cast<std::int64_t>(contents[i].size());
    }
    asio::io_context context;
    std::optional<std::string> error;
    PipeSink sink;
    auto task = [](ByteStreamPtr stream, PipeSink* sink,
                   std::optional<std::string>* error) -> asio::awaitable<void> {
      IoResult<void> written = co_await stream->write_to(*sink);
      if (!written) *error = written.error().to_string();
    };
    // Set to the latest possible time, so it does not expire by itself; the measured body releases
    // it when it is done.
    asio::steady_timer release(context, asio::steady_timer::time_point::max());
    HoldingSink held(release);
    // The second body is spawned before the measured one, so it is already in progress when that
    // one starts. Its first pipe stays with the sink, which keeps it in progress throughout.
    if (!alone) {
      std::deque<database::entity::chunk::Model> other{chunks[0], chunks[1]};
      auto hold = [](ByteStreamPtr stream, HoldingSink* sink) -> asio::awaitable<void> {
        (void)co_await stream->write_to(*sink);
      };
      asio::co_spawn(context, hold(stream_nar_chunks(other, backend), &held), asio::detached);
    }
    auto measured = [&]() -> asio::awaitable<void> {
      co_await task(stream_nar_chunks(chunks, backend), &sink, &error);
      // Wakes the held body, and without it context.run() would not return. The earliest possible
      // time also lets a wait that starts afterwards end at once.
      release.expires_at(asio::steady_timer::time_point::min());  // now and for later waits
    };
    asio::co_spawn(context, measured(), asio::detached);
    context.run();
    EXPECT_EQ(sink.bytes.size(), expected.size());
    EXPECT_TRUE(sink.bytes == expected);
    if (c.error.empty()) {
      EXPECT_EQ(error, std::nullopt);
      EXPECT_GE(sink.pipes, 3) << "the files span several pipes";
      EXPECT_EQ(sink.files, 1) << "the file too large for a pipe goes from the file";
      // A group gathered at once up to a file that is not cached goes in two pipes.
      if (cached) intact_pipes = sink.pipes;
      if (!cached && !alone) {
        // Dropped pages split groups where gathering at once has to stop, so the same bytes need
        // more pipes than in the cached run.
        EXPECT_GT(sink.pipes, intact_pipes);
      }
      if (alone) {
        // Alone, the body is gathered entirely on the blocking pool, where uncached files do not
        // cut a group, so the number of pipes equals that of the cached run.
        EXPECT_EQ(sink.pipes, intact_pipes);
      }
    } else {
      ASSERT_TRUE(error.has_value());
      EXPECT_TRUE(error->starts_with(c.error)) << *error;
    }
  }
  std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace kelvor::server::binary_cache
