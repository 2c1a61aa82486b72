/*
 * Tests the garbage collector against a real SQLite file and, where a server is configured, a real
 * PostgreSQL database. A test inserts rows, runs one stage, a whole run or the loop on a runtime
 * worker, then compares the rows left, the log events and the storage calls with what it expects.
 * The log subscriber is process-wide, so each user of Capture installs it before the code under
 * test and puts the previous one back afterwards. FakeBackend and Capture share a global deletion
 * counter, which lets a log event show how many deletions had ended when it was written.
 */
#include "gc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database/mod.h"
#include "database/test_support.h"
#include "kelvor/core/log.h"
#include "kelvor/core/runtime.h"
#include "kelvor/testing/services.h"
#include "lib.h"
#include "storage/local.h"
#include "storage/storage.h"

namespace kelvor::server::gc {
namespace {

namespace asio = boost::asio;
namespace sql = database::sql;
using database::KelvorDatabase;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// Target under which the recorded SQL statements arrive. If it stopped matching the database
// layer, statements() would be empty and the tests that count DELETE statements would fail.
constexpr std::string_view kSqlTarget = "kelvor_server::database::sql";

// ---- log capture ---------------------------------------------------------------------------

struct Captured {
  log::Level level;
  std::string target;
  std::string message;
  std::vector<std::string> spans;  // outermost first
  int deletions_ended;             // the fake backend's count when the event was written
};

// Written by FakeBackend and read by Capture, which know nothing of each other. SetUp sets it back
// to zero, so a count belongs to one test.
std::atomic<int> g_deletions_ended{0};

// Records collector and SQL events as owned copies. Events arrive on runtime workers while the
// test thread may be reading, so events_ is touched only under mutex_ and the readers hand out
// copies instead of references.
class Capture final : public log::Subscriber {
 public:
  bool enabled(log::Level level, std::string_view target) const override {
    // Both the Warn events for failed deletions and the Info totals pass this filter. Events from
    // other targets are dropped, so exact lists of messages can be compared.
    return level <= log::Level::Info && (target == kTarget || target == kSqlTarget);
  }
  void on_event(const log::Event& event) override {
    std::vector<std::string> spans;
    // Walks from the innermost span up to the root. Inserting at the front turns that round: a
    // stage inside a run gives the run's name first, then the stage's.
    for (const log::SpanNode* node = event.span; node != nullptr; node = node->parent()) {
      spans.insert(spans.begin(), std::string(node->name()));
    }
    std::lock_guard lock(mutex_);
    // The counter is read here, while the event is being written. Reading it later, in the
    // assertions, would always show the final count and prove nothing about order.
    events_.push_back(Captured{event.level, std::string(event.target), std::string(event.message),
                               std::move(spans), g_deletions_ended.load()});
  }

  // The collector's own events (statements left out).
  std::vector<Captured> gc_events() const {
    std::lock_guard lock(mutex_);
    std::vector<Captured> out;
    for (const Captured& e : events_) {
      if (e.target == kTarget) out.push_back(e);
    }
    return out;
  }
  // Takes no lock of its own because gc_events() already does. std::mutex is not recursive, so
  // locking here as well would deadlock.
  std::vector<std::string> gc_messages() const {
    std::vector<std::string> out;
    for (const Captured& e : gc_events()) out.push_back(e.message);
    return out;
  }
  std::vector<std::string> statements() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Captured& e : events_) {
      if (e.target == kSqlTarget) out.push_back(e.message);
    }
    return out;
  }
  // The spans of each statement, outermost first.
  std::vector<std::vector<std::string>> statement_spans() const {
    std::lock_guard lock(mutex_);
    std::vector<std::vector<std::string>> out;
    for (const Captured& e : events_) {
      if (e.target == kSqlTarget) out.push_back(e.spans);
    }
    return out;
  }
  // Compares by prefix, so a caller can leave out the variable tail of a message such as the error
  // text, or pass a whole message to look for it.
  int count_gc(std::string_view prefix) const {
    int n = 0;
    for (const std::string& m : gc_messages()) n += m.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // Lets a test run the collector several times and check the events of the latest run alone. It
  // also drops the statements logged by the test's own inserts.
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  // Mutable because the const readers have to lock it too.
  mutable std::mutex mutex_;
  std::vector<Captured> events_;
};

// ---- running coroutines --------------------------------------------------------------------

template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> task, std::optional<T>* out) {
  // Turns a task with a value into one without, passing the value through `out`. The optional
  // starts empty, so T needs no default constructor. If the task throws, nothing is stored and the
  // exception travels on to the future.
  out->emplace(co_await std::move(task));
}

// Runs `task` on a worker of `runtime` and waits for its value.
template <class T>
T run_on(Runtime& runtime, asio::awaitable<T> task) {
  // The void case needs its own branch because std::optional<void> is ill-formed.
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(runtime.next_context(), std::move(task), asio::use_future).get();
  } else {
    std::optional<T> out;
    // Blocking in get() keeps `out` alive until the coroutine has written to it, and rethrows an
    // exception before the empty optional could be read. Call run_on from the test thread: a
    // worker that blocked here could be waiting for a task queued on itself.
    asio::co_spawn(runtime.next_context(), store_into(std::move(task), &out), asio::use_future)
        .get();
    return std::move(*out);
  }
}

// Suspends the coroutine instead of blocking its thread. That is what lets twenty fake deletions
// be in progress on a runtime with two workers.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits (in real time, bounded) until `condition` holds.
bool eventually(const std::function<bool()>& condition) {
  // At most 1000 pauses of 10 ms, so about ten seconds plus the time the condition itself takes.
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check, for a condition that came true during the final pause.
  return condition();
}

// ---- a fake storage backend ----------------------------------------------------------------

// Deletes nothing for real: each deletion takes a little while, counts how many run at once,
// and fails for the file names in `failing`.
class FakeBackend final : public storage::StorageBackend {
 public:
  std::string debug() const override { return "FakeBackend"; }

  asio::awaitable<ServerResult<storage::RemoteFile>> upload_file(std::string, AsyncRead&) override {
    // The operations the collector's tests do not need return an error, so an unexpected call
    // shows up as a failure instead of passing as a success.
    co_return fail(ServerError::storage_error(std::string("not supported")));
  }
  asio::awaitable<ServerResult<void>> delete_file(std::string) override {
    co_return fail(ServerError::storage_error(std::string("not supported")));
  }
  // Records the call, waits, and only then decides on success or failure. A failing deletion
  // therefore takes part in the call list, the concurrency peak and the ended count just like a
  // successful one.
  asio::awaitable<ServerResult<void>> delete_file_db(storage::RemoteFile file) override {
    // For a local file the bare name is used, the same string that tests give to insert_chunk and
    // set_failing.
    std::string name = file.as_local() ? file.as_local()->name : file.remote_file_id();
    int now = ++in_flight_;
    int seen = peak_.load();
    // Raises the peak without a lock. A failed exchange reloads `seen`: with now = 5 and a peak of
    // 3 it tries to store 5, but if another deletion has stored 6 meanwhile, `seen` becomes 6 and
    // the loop ends with the higher value kept.
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
    {
      // The inner block releases the lock before the wait below. Holding a mutex across a
      // suspension would let another coroutine on the same thread block on it and so keep this one
      // from resuming.
      std::lock_guard lock(mutex_);
      calls_.push_back(name);
    }
    co_await sleep_for(delay_);
    --in_flight_;
    bool fails = false;
    {
      std::lock_guard lock(mutex_);
      fails = failing_.count(name) > 0;
    }
    // Counts failures as well as successes, and does so before returning. Once all 45 deletions of
    // a run have come back, the counter therefore reads 45 even if some of them failed.
    ++g_deletions_ended;
    if (fails) co_return fail(ServerError::storage_error("injected failure for " + name));
    co_return ServerResult<void>{};
  }
  asio::awaitable<ServerResult<storage::Download>> download_file(std::string, bool) override {
    co_return fail(ServerError::storage_error(std::string("not supported")));
  }
  asio::awaitable<ServerResult<storage::Download>> download_file_db(storage::RemoteFile,
                                                                    bool) override {
    co_return fail(ServerError::storage_error(std::string("not supported")));
  }
  asio::awaitable<ServerResult<storage::RemoteFile>> make_db_reference(std::string name) override {
    co_return storage::RemoteFile(storage::LocalRemoteFile{name});
  }

  void set_failing(std::set<std::string> names) {
    std::lock_guard lock(mutex_);
    failing_ = std::move(names);
  }
  // The delay is neither atomic nor under the mutex, so it has to be set before the first deletion
  // starts.
  void set_delay(std::chrono::milliseconds delay) { delay_ = delay; }
  // Empties the list while returning it, so the next call reports only the deletions made since
  // this one.
  std::vector<std::string> take_calls() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }
  int peak() const { return peak_.load(); }

 private:
  std::mutex mutex_;
  std::set<std::string> failing_;
  std::vector<std::string> calls_;
  std::atomic<int> in_flight_{0};
  // Highest number of deletions seen in progress together. It is not lowered again, so a test that
  // checks it needs a fresh backend.
  std::atomic<int> peak_{0};
  // Long enough for deletions started together to overlap, which the test of the concurrency limit
  // depends on.
  std::chrono::milliseconds delay_{15};
};

// ---- databases -----------------------------------------------------------------------------

enum class Engine { Sqlite, Postgres };

// Becomes the suffix of each test name. GoogleTest accepts only letters, digits and underscores
// there.
std::string engine_name(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::Sqlite ? "Sqlite" : "Postgres";
}

// The URL with its database name (the last path segment) replaced.
std::string with_database_name(const std::string& url, const std::string& name) {
  // The query is split off first, so that a slash inside it cannot be taken for the last path
  // separator. A URL ending in /app?x=1 with the name db becomes one ending in /db?x=1. Without a
  // '?', npos makes `base` the whole URL and `rest` empty.
  std::size_t query = url.find('?');
  std::string base = url.substr(0, query);
  std::string rest = query == std::string::npos ? "" : url.substr(query);
  std::size_t slash = base.rfind('/');
  return base.substr(0, slash + 1) + name + rest;
}

// Creates a new directory and returns its path, or an empty path on failure, which callers have to
// check. mkdtemp writes the chosen name over the X characters in place, so the pattern must be a
// modifiable string.
std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelvor-gc-test-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  return made ? std::filesystem::path(made) : std::filesystem::path();
}

// Gives each test a temporary directory and a migrated database of its own, so that the expected
// row ids and message lists cannot be disturbed by another test. The tests use their rows through
// db(), while whole runs open the same database again through the URL in config().
class GcTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    g_deletions_ended = 0;
    dir_ = make_temp_dir();
    ASSERT_FALSE(dir_.empty());
    if (GetParam() == Engine::Sqlite) {
      // The rwc mode creates the database file, which cannot exist yet in the new directory.
      url_ = "sqlite://" + (dir_ / "server.db").string() + "?mode=rwc";
    } else {
      const char* test_url = std::getenv("KELVOR_TEST_DATABASE_URL");
      // An empty variable counts as unset.
      if (test_url == nullptr || *test_url == '\0') {
        KELVOR_SKIP_WITHOUT_TEST_SERVICE(
            "KELVOR_TEST_DATABASE_URL is not set; skipping the PostgreSQL case");
      }
      const char* admin = std::getenv("KELVOR_TEST_PG_ADMIN_URL");
      // A database has to be created over a connection to one that already exists. Without an
      // explicit admin URL, the `postgres` database on the test server is used.
      admin_url_ = admin && *admin ? admin : with_database_name(test_url, "postgres");
      static std::atomic<int> counter{0};
      // The process id keeps parallel test processes apart and the counter keeps the tests within
      // one process apart: the third PostgreSQL test of process 4711 gets kelvor_gc_4711_3.
      pg_name_ = "kelvor_gc_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
      auto admin_db = run_on(runtime_, KelvorDatabase::connect(admin_url_));
      ASSERT_TRUE(admin_db) << admin_db.error().to_string();
      auto created = run_on(runtime_, admin_db->execute("CREATE DATABASE \"" + pg_name_ + "\""));
      ASSERT_TRUE(created) << created.error().to_string();
      url_ = with_database_name(test_url, pg_name_);
    }
    auto db = run_on(runtime_, KelvorDatabase::connect(url_));
    ASSERT_TRUE(db) << db.error().to_string();
    db_.emplace(std::move(*db));
    auto migrated = run_on(runtime_, database::run_pending_migrations(*db_));
    ASSERT_TRUE(migrated) << migrated.error().message;
    // Installed after the migrations, so their statements are not recorded. The rows a test
    // inserts come later and do show up among the statements.
    capture_ = std::make_shared<Capture>();
    previous_ = log::set_subscriber(capture_);
  }

  void TearDown() override {
    log::set_subscriber(previous_);
    // Closes the test's connections before the database is dropped and its directory removed.
    db_.reset();
    if (!pg_name_.empty()) {
      auto admin_db = run_on(runtime_, KelvorDatabase::connect(admin_url_));
      // Cleaning up is best effort: a failed connection or drop leaves the database behind but
      // does not fail the test. FORCE makes the server end sessions that are still open, which
      // would otherwise make the drop fail.
      if (admin_db) {
        (void)run_on(runtime_, admin_db->execute("DROP DATABASE IF EXISTS \"" + pg_name_ +
                                                 "\" WITH (FORCE)"));
      }
    }
    if (!dir_.empty()) database::testing::remove_directory(dir_);
  }

  KelvorDatabase& db() { return *db_; }

  // Returns the new row's id. A failed insert is recorded as a test failure but does not stop the
  // test, which goes on with -1.
  std::int64_t insert(std::string table, sql::ColumnValues values) {
    auto id = run_on(runtime_, db().insert_row(std::move(table), std::move(values)));
    EXPECT_TRUE(id) << id.error().to_string();
    return id ? *id : -1;
  }

  // The retention has three meanings to the collector: no value stores NULL and falls back to the
  // configured default, 0 keeps objects forever, and a positive number is a period in seconds. A
  // `deleted_at` marks the cache as soft-deleted.
  std::int64_t insert_cache(const std::string& name, std::optional<std::int32_t> retention,
                            std::optional<sql::Timestamp> deleted_at = std::nullopt) {
    return insert("cache", {{"name", sql::Value(name)},
                            {"keypair", sql::Value(std::string("test:key"))},
                            {"is_public", sql::Value(false)},
                            {"store_dir", sql::Value(std::string("/nix/store"))},
                            {"priority", sql::Value(std::int64_t{41})},
                            {"upstream_cache_key_names", sql::Value(std::string("[]"))},
                            {"created_at", sql::Value(sql::now_utc())},
                            {"deleted_at", sql::to_value(deleted_at)},
                            {"retention_period", sql::to_value(retention)}});
  }

  // Every NAR gets the same hash, so a test that looks one up by hash must first give that row a
  // different one. `holders` sets the count directly, without taking a lock through the database.
  std::int64_t insert_nar(std::string_view state, std::int32_t holders = 0,
                          sql::Timestamp created_at = sql::now_utc()) {
    return insert("nar", {{"state", sql::Value(std::string(state))},
                          {"nar_hash", sql::Value("sha256:" + std::string(64, 'a'))},
                          {"nar_size", sql::Value(std::int64_t{100})},
                          {"compression", sql::Value(std::string("none"))},
                          {"num_chunks", sql::Value(std::int64_t{1})},
                          {"completeness_hint", sql::Value(true)},
                          {"holders_count", sql::Value(std::int64_t{holders})},
                          {"created_at", sql::Value(created_at)}});
  }

  std::int64_t insert_object(std::int64_t cache_id, std::int64_t nar_id, sql::Timestamp created_at,
                             std::optional<sql::Timestamp> last_accessed_at = std::nullopt) {
    static std::atomic<int> counter{0};
    // Pads the counter with zeros on the left to 32 characters, so 7 becomes 31 zeros and a 7.
    // Each object thus has its own store path hash, even within one cache.
    std::string hash = fmt::format("{:0>32}", ++counter);
    return insert("object", {{"cache_id", sql::Value(cache_id)},
                             {"nar_id", sql::Value(nar_id)},
                             {"store_path_hash", sql::Value(hash)},
                             {"store_path", sql::Value("/nix/store/" + hash + "-x")},
                             {"references", sql::Value(std::string("[]"))},
                             {"sigs", sql::Value(std::string("[]"))},
                             {"created_at", sql::Value(created_at)},
                             {"last_accessed_at", sql::to_value(last_accessed_at)}});
  }

  std::int64_t insert_chunk(const std::string& file_name, std::string_view state,
                            std::int32_t holders = 0, sql::Timestamp created_at = sql::now_utc()) {
    // Both remote file columns come from this one value, so the name given here is the one the
    // backend is later asked to delete.
    storage::RemoteFile file(storage::LocalRemoteFile{file_name});
    return insert("chunk", {{"state", sql::Value(std::string(state))},
                            {"chunk_hash", sql::Value("sha256:" + std::string(64, 'b'))},
                            {"chunk_size", sql::Value(std::int64_t{10})},
                            {"compression", sql::Value(std::string("none"))},
                            {"remote_file", sql::Value(file.to_json())},
                            {"remote_file_id", sql::Value(file.remote_file_id())},
                            {"holders_count", sql::Value(std::int64_t{holders})},
                            {"created_at", sql::Value(created_at)}});
  }

  // The sequence number is fixed at 0, so this fits NARs with a single chunk. The chunk hash is
  // the one insert_chunk stores.
  void insert_chunkref(std::int64_t nar_id, std::int64_t chunk_id) {
    insert("chunkref", {{"nar_id", sql::Value(nar_id)},
                        {"seq", sql::Value(std::int64_t{0})},
                        {"chunk_id", sql::Value(chunk_id)},
                        {"chunk_hash", sql::Value("sha256:" + std::string(64, 'b'))},
                        {"compression", sql::Value(std::string("none"))}});
  }

  // The ids of `table`, ascending.
  std::vector<std::int64_t> ids(const std::string& table, const std::string& where = "1 = 1") {
    // The table name and condition go into the SQL text as they are, so pass only literals from
    // the tests. The ordering lets the result be compared directly with ids collected in insertion
    // order.
    auto rows = run_on(runtime_, db().query_all("SELECT \"id\" FROM \"" + table + "\" WHERE " +
                                                where + " ORDER BY \"id\""));
    EXPECT_TRUE(rows) << rows.error().to_string();
    std::vector<std::int64_t> out;
    // A failed query gives an empty list. The EXPECT above has already failed the test, so the
    // empty result cannot pass for an empty table.
    if (!rows) return out;
    for (const sql::Row& row : *rows) out.push_back(*row.get<std::int64_t>("id"));
    return out;
  }

  // Returns an empty string when the row is gone or the query fails, which equals none of the
  // states the tests compare with.
  std::string chunk_state(std::int64_t id) {
    auto rows = run_on(runtime_, db().query_all("SELECT \"state\" FROM \"chunk\" WHERE \"id\" = $1",
                                                {sql::Value(id)}));
    if (!rows || rows->empty()) return "";
    return *rows->front().get<std::string>("state");
  }

  // For runs in which the collector connects by itself. It names the test's own database and a
  // storage directory that is not created here; tests that need files there create it first.
  Config config() {
    Config config;
    config.database.url = url_;
    config.storage = LocalStorageConfig{(dir_ / "storage").string()};
    return config;
  }

  // Declared first, so it is destroyed after the members below, including the database whose work
  // runs on it.
  Runtime runtime_{2};
  std::filesystem::path dir_;
  std::string url_;
  std::string admin_url_;
  // Set only in the PostgreSQL case. TearDown takes an empty name to mean that there is no
  // database to drop.
  std::string pg_name_;
  std::optional<KelvorDatabase> db_;
  std::shared_ptr<Capture> capture_;
  std::shared_ptr<log::Subscriber> previous_;
};

// Runs each GcTest case once per engine, so an expectation has to hold for both unless the test
// skips one.
INSTANTIATE_TEST_SUITE_P(Engines, GcTest, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         engine_name);

// ---- stage 1 -------------------------------------------------------------------------------

TEST_P(GcTest, ExpiryUsesStrictCutoffsFromOneNow) {
  // The same instant is used to date the rows and is passed to the collector. Only that makes
  // "exactly at the cutoff" testable; a clock read inside the call would already be a little
  // later.
  const sql::Timestamp now = sql::now_utc();
  const std::int64_t live = insert_cache("live", std::nullopt);           // default 90 s
  const std::int64_t gone = insert_cache("gone", 50, now - seconds(10));  // soft-deleted
  const std::int64_t keep = insert_cache("keep", 0);                      // never expires
  const std::int64_t nar = insert_nar("V");
  // One object and whether it should go. With a period of 90 s the cutoff is now - 90 s, and an
  // object goes only if its creation and its last download, if there was one, both lie strictly
  // before it.
  struct Case {
    std::int64_t cache;
    sql::Timestamp created;
    std::optional<sql::Timestamp> accessed;
    bool expires;
  };
  const Case cases[] = {
      {live, now - seconds(100), std::nullopt, true},        // old, never downloaded
      {live, now - seconds(100), now - seconds(30), false},  // downloaded recently
      {live, now - seconds(90), std::nullopt, false},        // created exactly at the cutoff
      {live, now - seconds(200), now - seconds(90), false},  // downloaded exactly at the cutoff
      {live, now - seconds(200), now - seconds(91), true},   // downloaded before the cutoff
      {live, now - seconds(90) - 1us, std::nullopt, true},   // a microsecond before it
      {live, now - seconds(89), std::nullopt, false},        // young
      {gone, now - seconds(51), std::nullopt, true},         // soft-deleted caches expire too
      {gone, now - seconds(49), std::nullopt, false},
      {keep, now - seconds(100000), std::nullopt, false},  // period 0 beats the default
  };
  std::vector<std::int64_t> expected_left;
  for (const Case& c : cases) {
    std::int64_t id = insert_object(c.cache, nar, c.created, c.accessed);
    // Ids rise with insertion, so this list is already in the order that ids() returns.
    if (!c.expires) expected_left.push_back(id);
  }

  auto result = run_on(runtime_, expire_objects(db(), 90, now));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(ids("object"), expected_left);

  std::vector<std::string> messages = capture_->gc_messages();
  // One line for the caches found, one for each of the two caches and one for the total. The cache
  // with period 0 is not even selected, which is why two are found and not three.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0], "Found 2 caches subject to time-based garbage collection");
  // The two caches may be handled in either order. In the table above three rows of `live` and one
  // of `gone` expire, which makes the total of four.
  EXPECT_THAT((std::vector<std::string>{messages[1], messages[2]}),
              UnorderedElementsAre(fmt::format("Deleted 3 objects from live (ID {})", live),
                                   fmt::format("Deleted 1 objects from gone (ID {})", gone)));
  EXPECT_EQ(messages[3], "Deleted 4 objects in total");
  // A stage called directly has only its own span. Within a whole run the run's span comes before
  // it.
  for (const Captured& e : capture_->gc_events()) {
    EXPECT_THAT(e.spans, ElementsAre("run_time_based_garbage_collection"));
  }
}

// A default of 0 turns expiry off for caches without a period of their own. Even a very old object
// stays, while the found and total lines are still written.
TEST_P(GcTest, DefaultZeroExpiresNothingButStillReports) {
  const sql::Timestamp now = sql::now_utc();
  insert_object(insert_cache("plain", std::nullopt), insert_nar("V"), now - seconds(1000000));
  auto result = run_on(runtime_, expire_objects(db(), 0, now));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(ids("object").size(), 1u);
  EXPECT_THAT(capture_->gc_messages(),
              ElementsAre("Found 0 caches subject to time-based garbage collection",
                          "Deleted 0 objects in total"));
}

TEST_P(GcTest, DefaultBeyondThirtyTwoBitsIsUsedAsIs) {
  const sql::Timestamp now = sql::now_utc();
  const std::int64_t cache = insert_cache("long", std::nullopt);
  const std::int64_t nar = insert_nar("V");
  constexpr std::uint64_t kPeriod = 3'000'000'000;  // about 95 years, above INT32_MAX
  // The two objects lie an hour to either side of the cutoff. Squeezed into a signed 32-bit
  // number, the period would become 3,000,000,000 - 4,294,967,296 = -1,294,967,296, putting the
  // cutoff in the future and expiring the young object as well.
  insert_object(cache, nar, now - seconds(kPeriod + 3600));
  const std::int64_t young = insert_object(cache, nar, now - seconds(kPeriod - 3600));
  auto result = run_on(runtime_, expire_objects(db(), kPeriod, now));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(ids("object"), (std::vector<std::int64_t>{young}));

  // Periods whose cutoff lies before any storable time expire nothing and fail nothing.
  for (std::uint64_t period : {std::uint64_t{1} << 40, std::uint64_t{1} << 62,
                               std::numeric_limits<std::uint64_t>::max()}) {
    // 2^40 seconds is already more than 34,000 years. The largest period does not fit a signed
    // 64-bit number at all: a plain cast would make it -1 and expire what should stay.
    auto again = run_on(runtime_, expire_objects(db(), period, now));
    ASSERT_TRUE(again) << period << ": " << again.error().message;
    EXPECT_EQ(ids("object"), (std::vector<std::int64_t>{young}));
  }
}

TEST_P(GcTest, FractionsOfTheDefaultAreDropped) {
  const std::int64_t cache = insert_cache("c", std::nullopt);
  const std::int64_t nar = insert_nar("V");
  // 1.9 s acts as 1 s: an object 1.5 s old expires. 0.5 s acts as 0: nothing is selected.
  const std::int64_t old = insert_object(cache, nar, sql::now_utc() - 1500ms);
  // The half-second default has to come first, because the second run deletes the object that this
  // one must leave in place.
  Config half = config();
  half.garbage_collection.default_retention_period = Duration{0, 500'000'000};
  auto result = run_on(runtime_, run_time_based_garbage_collection(StateInner::create(half)));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(ids("object"), (std::vector<std::int64_t>{old}));
  EXPECT_EQ(capture_->gc_messages().front(),
            "Found 0 caches subject to time-based garbage collection");

  Config almost_two = config();
  // Were the period kept at 1.9 s or rounded up to 2 s, the object, dated 1.5 s back, could still
  // be too young to go.
  almost_two.garbage_collection.default_retention_period = Duration{1, 900'000'000};
  result = run_on(runtime_, run_time_based_garbage_collection(StateInner::create(almost_two)));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(ids("object").empty());
}

// ---- stage 2 -------------------------------------------------------------------------------

TEST_P(GcTest, OrphanNarsGoUnlessHeldPendingOrReferenced) {
  const std::int64_t cache = insert_cache("c", std::nullopt);
  const std::int64_t orphan = insert_nar("V");
  const std::int64_t pending = insert_nar("P");
  const std::int64_t referenced = insert_nar("V");
  // This object is what keeps the third NAR from being an orphan.
  insert_object(cache, referenced, sql::now_utc());
  const std::int64_t chunk = insert_chunk("c1", "V");
  insert_chunkref(orphan, chunk);
  // Held through the database's own pinning, released by dropping the guard.
  const std::int64_t held = insert_nar("V");
  // insert_nar gives all rows one hash. Without this change the lookup below could lock any of
  // them.
  auto hash_rows = run_on(
      runtime_, db().execute("UPDATE \"nar\" SET \"nar_hash\" = $1 WHERE \"id\" = $2",
                             {sql::Value("sha256:" + std::string(64, 'c')), sql::Value(held)}));
  ASSERT_TRUE(hash_rows);
  // The guard keeps the row's holders_count above zero for as long as it lives.
  auto guard = run_on(runtime_, db().find_and_lock_nar("sha256:" + std::string(64, 'c')));
  ASSERT_TRUE(guard) << guard.error().to_string();
  ASSERT_TRUE(guard->has_value());

  auto result = run_on(runtime_, reap_orphan_nars(db()));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(ids("nar"), (std::vector<std::int64_t>{pending, referenced, held}));
  // The chunk references of a deleted NAR go with it.
  EXPECT_TRUE(ids("chunkref").empty());
  EXPECT_THAT(capture_->gc_messages(), ElementsAre("Deleted 1 orphan NARs"));

  guard->reset();
  // The count goes back to zero some time after the guard is dropped, so the test polls for it.
  // Reaping at once could still find the NAR held.
  ASSERT_TRUE(eventually([&] {
    auto rows = run_on(runtime_, db().query_all("SELECT \"holders_count\" FROM \"nar\" WHERE "
                                                "\"id\" = $1",
                                                {sql::Value(held)}));
    return rows && !rows->empty() && *rows->front().get<std::int64_t>("holders_count") == 0;
  }));
  capture_->clear();
  result = run_on(runtime_, reap_orphan_nars(db()));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(ids("nar"), (std::vector<std::int64_t>{pending, referenced}));
  EXPECT_THAT(capture_->gc_messages(), ElementsAre("Deleted 1 orphan NARs"));

  capture_->clear();
  result = run_on(runtime_, reap_orphan_nars(db()));
  ASSERT_TRUE(result);
  // This stage reports a count of zero too, unlike the chunk stage, which writes nothing when it
  // finds no work.
  EXPECT_THAT(capture_->gc_messages(), ElementsAre("Deleted 0 orphan NARs"));
}

// Locks one NAR row and one chunk row in a transaction of its own, then runs stages 2 and 3
// while the locks are held.
asio::awaitable<Result<void, sql::Error>> lock_rows_then_reap(
    KelvorDatabase db, std::int64_t nar, std::int64_t chunk,
    std::shared_ptr<storage::StorageBackend> backend, Result<void, GeneralError>* reaped_nars,
    Result<void, GeneralError>* reaped_chunks) {
  // The locks last as long as this transaction. The reaping calls below go through `db` and so use
  // other transactions, for which these rows are locked.
  auto txn = co_await db.begin();
  if (!txn) co_return fail(std::move(txn).error());
  std::vector<sql::Value> nar_params{sql::Value(nar)};
  auto locked_nar = co_await txn->query_all(
      "SELECT \"id\" FROM \"nar\" WHERE \"id\" = $1 FOR UPDATE", std::move(nar_params));
  // Returning here leaves both reaping results unwritten, so the caller checks this coroutine's
  // own result before looking at them.
  if (!locked_nar) co_return fail(std::move(locked_nar).error());
  std::vector<sql::Value> chunk_params{sql::Value(chunk)};
  auto locked_chunk = co_await txn->query_all(
      "SELECT \"id\" FROM \"chunk\" WHERE \"id\" = $1 FOR UPDATE", std::move(chunk_params));
  if (!locked_chunk) co_return fail(std::move(locked_chunk).error());
  // Another transaction holds the rows: the collector passes them by instead of waiting.
  *reaped_nars = co_await reap_orphan_nars(db);
  *reaped_chunks = co_await reap_orphan_chunks(db, std::move(backend));
  // Committing only after both stages have returned is what guarantees that they ran while the
  // rows were locked. If they waited for the locks instead of skipping them, this line would not
  // be reached.
  co_return co_await txn->commit();
}

TEST_P(GcTest, LockedRowsAreSkippedOnPostgres) {
  if (GetParam() != Engine::Postgres) GTEST_SKIP() << "SQLite has no row locks";
  auto backend = std::make_shared<FakeBackend>();
  const std::int64_t locked_nar = insert_nar("V");
  insert_nar("V");
  const std::int64_t locked_chunk = insert_chunk("locked.chunk", "V");
  insert_chunk("free.chunk", "V");
  Result<void, GeneralError> reaped_nars;
  Result<void, GeneralError> reaped_chunks;
  // Passing pointers to locals works because run_on does not return before the coroutine has
  // finished.
  auto done = run_on(runtime_, lock_rows_then_reap(db(), locked_nar, locked_chunk, backend,
                                                   &reaped_nars, &reaped_chunks));
  ASSERT_TRUE(done) << done.error().to_string();
  ASSERT_TRUE(reaped_nars) << reaped_nars.error().message;
  ASSERT_TRUE(reaped_chunks) << reaped_chunks.error().message;
  EXPECT_EQ(ids("nar"), (std::vector<std::int64_t>{locked_nar}));
  EXPECT_EQ(ids("chunk"), (std::vector<std::int64_t>{locked_chunk}));
  // A skipped chunk is not even marked for deletion, so its state is unchanged.
  EXPECT_EQ(chunk_state(locked_chunk), "V");
  EXPECT_THAT(backend->take_calls(), ElementsAre("free.chunk"));

  // Once the locks are gone the next run takes them.
  ASSERT_TRUE(run_on(runtime_, reap_orphan_nars(db())));
  ASSERT_TRUE(run_on(runtime_, reap_orphan_chunks(db(), backend)));
  EXPECT_TRUE(ids("nar").empty());
  EXPECT_TRUE(ids("chunk").empty());
}

// ---- stage 3 -------------------------------------------------------------------------------

TEST_P(GcTest, OrphanChunksAreDeletedTwentyAtATimeAndFailuresRetried) {
  auto backend = std::make_shared<FakeBackend>();
  std::map<std::string, std::int64_t> orphans;
  // 45 is more than twice the limit of 20, so the limit is reached and has to hold while further
  // deletions are still waiting.
  for (int i = 0; i < 45; ++i) {
    std::string name = fmt::format("orphan-{:02}.chunk", i);
    orphans[name] = insert_chunk(name, "V");
  }
  // Failures near the start, in the middle and at the very end, so that one failure is seen not to
  // cut short the deletions after it.
  backend->set_failing({"orphan-03.chunk", "orphan-20.chunk", "orphan-44.chunk"});
  // Never touched: pending, held, and referenced (even by a pending NAR).
  const std::int64_t pending = insert_chunk("pending.chunk", "P");
  const std::int64_t held = insert_chunk("held.chunk", "V", 1);
  const std::int64_t referenced = insert_chunk("referenced.chunk", "V");
  // The chunk of a pending NAR must survive, since the upload that is writing the NAR still counts
  // on it.
  insert_chunkref(insert_nar("P"), referenced);

  auto result = run_on(runtime_, reap_orphan_chunks(db(), backend));
  ASSERT_TRUE(result) << result.error().message;

  // Checks both directions: more than 20 would break the limit, and fewer would mean that
  // deletions are not run side by side as intended.
  EXPECT_EQ(backend->peak(), 20);
  std::vector<std::string> calls = backend->take_calls();
  EXPECT_EQ(calls.size(), 45u);
  std::vector<Captured> events = capture_->gc_events();
  // One warning for each of the three failures, then the total. The warnings come first because
  // the total is known only after the rows have been deleted.
  ASSERT_EQ(events.size(), 4u);
  std::set<std::string> warned;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].level, log::Level::Warn);
    EXPECT_THAT(events[i].message,
                StartsWith("Deletion failed: Storage error: injected failure for "));
    EXPECT_EQ(events[i].deletions_ended, 45) << "a WARN was written before every deletion ended";
    EXPECT_THAT(events[i].spans, ElementsAre("run_reap_orphan_chunks"));
    // The order of the warnings is not fixed, so a set is used to show that they name three
    // different files.
    warned.insert(events[i].message);
  }
  EXPECT_EQ(warned.size(), 3u);
  // Only files that were really deleted count: 45 - 3 = 42.
  EXPECT_EQ(events[3].message, "Deleted 42 orphan chunks");

  std::vector<std::int64_t> left = ids("chunk");
  std::vector<std::int64_t> expected{orphans["orphan-03.chunk"],
                                     orphans["orphan-20.chunk"],
                                     orphans["orphan-44.chunk"],
                                     pending,
                                     held,
                                     referenced};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  // A chunk whose file could not be deleted keeps its row in state D. That row is the only record
  // of the file, and the next run finds it by this state.
  EXPECT_EQ(chunk_state(orphans["orphan-20.chunk"]), "D");
  EXPECT_EQ(chunk_state(pending), "P");
  EXPECT_EQ(chunk_state(held), "V");
  EXPECT_EQ(chunk_state(referenced), "V");

  // The next run retries exactly the three, plus what became orphaned since.
  backend->set_failing({});
  insert_chunk("late.chunk", "V");
  capture_->clear();
  result = run_on(runtime_, reap_orphan_chunks(db(), backend));
  ASSERT_TRUE(result) << result.error().message;
  calls = backend->take_calls();
  EXPECT_THAT(calls, UnorderedElementsAre("orphan-03.chunk", "orphan-20.chunk", "orphan-44.chunk",
                                          "late.chunk"));
  EXPECT_THAT(capture_->gc_messages(), ElementsAre("Deleted 4 orphan chunks"));
  EXPECT_EQ(ids("chunk"), (std::vector<std::int64_t>{pending, held, referenced}));
}

// When no file could be deleted, the list of ids for the final DELETE is empty. The statement is
// still issued, with a condition that is false for every row, so the total of 0 comes from the
// same path as other totals.
TEST_P(GcTest, EveryDeletionFailingStillRunsTheEmptyDelete) {
  auto backend = std::make_shared<FakeBackend>();
  backend->set_delay(0ms);
  backend->set_failing({"a.chunk", "b.chunk"});
  insert_chunk("a.chunk", "V");
  insert_chunk("b.chunk", "V");
  auto result = run_on(runtime_, reap_orphan_chunks(db(), backend));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(capture_->count_gc("Deletion failed: "), 2);
  EXPECT_EQ(capture_->gc_messages().back(), "Deleted 0 orphan chunks");
  EXPECT_EQ(ids("chunk", "\"state\" = 'D'").size(), 2u);
  int deletes = 0;
  for (const std::string& s : capture_->statements()) {
    if (s.starts_with("DELETE FROM \"chunk\"")) {
      ++deletes;
      // The exact text matters: a DELETE without any condition would empty the whole table.
      EXPECT_EQ(s, "DELETE FROM \"chunk\" WHERE (1 = 0)");
    }
  }
  EXPECT_EQ(deletes, 1);
}

// With no chunk selected the stage ends early, before the backend, the DELETE and the total line.
// The pending chunk shows that a row in the table is not enough to make work.
TEST_P(GcTest, NothingToReapWritesNothingAndDeletesNothing) {
  auto backend = std::make_shared<FakeBackend>();
  insert_chunk("pending.chunk", "P");
  auto result = run_on(runtime_, reap_orphan_chunks(db(), backend));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(capture_->gc_messages().empty());
  EXPECT_TRUE(backend->take_calls().empty());
  // The recorded statements include the test's own insert, so only the absence of a DELETE can be
  // checked, not an empty list.
  for (const std::string& s : capture_->statements()) {
    EXPECT_THAT(s, ::testing::Not(StartsWith("DELETE")));
  }
}

TEST_P(GcTest, LongIdListsAreDeletedInBatches) {
  auto backend = std::make_shared<FakeBackend>();
  backend->set_delay(0ms);
  // Two full batches and a remainder of 7, so the list needs exactly three DELETE statements.
  constexpr int kChunks = 2 * static_cast<int>(kDeleteBatchSize) + 7;
  {
    // The rows are inserted in one transaction, which must be committed before the collector runs:
    // other connections do not see uncommitted rows.
    auto txn = run_on(runtime_, db().begin());
    ASSERT_TRUE(txn) << txn.error().to_string();
    for (int i = 0; i < kChunks; ++i) {
      storage::RemoteFile file(storage::LocalRemoteFile{fmt::format("bulk-{}.chunk", i)});
      auto id = run_on(
          runtime_, txn->insert_row("chunk", {{"state", sql::Value(std::string("V"))},
                                              {"chunk_hash", sql::Value(std::string("sha256:x"))},
                                              {"chunk_size", sql::Value(std::int64_t{1})},
                                              {"compression", sql::Value(std::string("none"))},
                                              {"remote_file", sql::Value(file.to_json())},
                                              {"remote_file_id", sql::Value(file.remote_file_id())},
                                              {"created_at", sql::Value(sql::now_utc())}}));
      ASSERT_TRUE(id) << id.error().to_string();
    }
    auto committed = run_on(runtime_, txn->commit());
    ASSERT_TRUE(committed) << committed.error().to_string();
  }
  auto result = run_on(runtime_, reap_orphan_chunks(db(), backend));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(ids("chunk").empty());
  // The total is summed over the batches, not taken from the last one, which would give 7.
  EXPECT_EQ(capture_->gc_messages().back(), fmt::format("Deleted {} orphan chunks", kChunks));
  int deletes = 0;
  for (const std::string& s : capture_->statements()) {
    deletes += s.starts_with("DELETE FROM \"chunk\"") ? 1 : 0;
  }
  EXPECT_EQ(deletes, 3);
}

// ---- whole runs ----------------------------------------------------------------------------

TEST_P(GcTest, OneRunReclaimsWhatExpiredInIt) {
  // Checks that the stages feed each other within one run. The object is 3600 s old with a period
  // of 60 s, so it expires; that orphans its NAR, whose deletion takes the chunk reference along
  // and orphans the chunk, whose file and row then go.
  const sql::Timestamp now = sql::now_utc();
  const std::int64_t cache = insert_cache("c", 60);
  const std::int64_t nar = insert_nar("V");
  insert_object(cache, nar, now - seconds(3600));
  std::filesystem::create_directories(dir_ / "storage");
  std::ofstream(dir_ / "storage" / "only.chunk") << "bytes";
  insert_chunkref(nar, insert_chunk("only.chunk", "V"));
  // Drops the statements of the inserts above. They ran outside a run's span and would fail the
  // check on spans below.
  capture_->clear();

  auto result = run_on(runtime_, run_garbage_collection_once(config()));
  ASSERT_TRUE(result) << result.error().message;
  // The statements, each issued after earlier ones came back from the blocking pool, run
  // inside the run's span and one stage's span too.
  std::vector<std::vector<std::string>> statements = capture_->statement_spans();
  // Without a lower bound the loop below would also pass on an empty list.
  EXPECT_GE(statements.size(), 5u);
  for (const std::vector<std::string>& spans : statements) {
    EXPECT_THAT(spans, ElementsAre("run_garbage_collection_once", StartsWith("run_")));
  }
  EXPECT_TRUE(ids("object").empty());
  EXPECT_TRUE(ids("nar").empty());
  EXPECT_TRUE(ids("chunk").empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "storage" / "only.chunk"));

  std::vector<Captured> events = capture_->gc_events();
  std::vector<std::pair<std::string, std::vector<std::string>>> seen;
  for (const Captured& e : events) seen.emplace_back(e.message, e.spans);
  const std::vector<std::string> run{"run_garbage_collection_once"};
  auto in = [&](std::string stage) {
    return std::vector<std::string>{"run_garbage_collection_once", std::move(stage)};
  };
  // The whole list in order, which also fixes the order of the stages. Nothing here was left by a
  // stopped upload, and the steps that clean up after those add no line of their own.
  EXPECT_THAT(
      seen,
      ElementsAre(std::pair{std::string("Running garbage collection..."), run},
                  std::pair{std::string("Found 1 caches subject to time-based garbage collection"),
                            in("run_time_based_garbage_collection")},
                  std::pair{fmt::format("Deleted 1 objects from c (ID {})", cache),
                            in("run_time_based_garbage_collection")},
                  std::pair{std::string("Deleted 1 objects in total"),
                            in("run_time_based_garbage_collection")},
                  std::pair{std::string("Deleted 1 orphan NARs"), in("run_reap_orphan_nars")},
                  std::pair{std::string("Deleted 1 orphan chunks"), in("run_reap_orphan_chunks")}));
}

TEST_P(GcTest, WhatStoppedUploadsLeftIsReclaimed) {
  // Changes a process-wide setting. Rows dated two hours back count as stale with this limit of
  // one hour, while rows dated now do not.
  set_stale_upload_age_for_test(std::chrono::hours(1));
  const sql::Timestamp old = sql::now_utc() - std::chrono::hours(2);
  std::filesystem::create_directories(dir_ / "storage");
  auto write_file = [&](const std::string& name) { std::ofstream(dir_ / "storage" / name) << "x"; };

  // A pending NAR of a stopped upload, with a chunk only it references.
  const std::int64_t stale_nar = insert_nar("P", 0, old);
  write_file("referenced.chunk");
  // Not stale by itself, as its state is V. It becomes an orphan in the same run, once the stale
  // NAR that references it is gone.
  insert_chunkref(stale_nar, insert_chunk("referenced.chunk", "V"));
  // Pending chunks of stopped uploads: one whose file was written, one whose never was.
  write_file("written.chunk");
  insert_chunk("written.chunk", "P", 0, old);
  // Unlike an ordinary orphan, a stale pending chunk is removed even if its file is missing, since
  // an upload may have stopped before writing it.
  insert_chunk("never-written.chunk", "P", 0, old);
  // A chunk held by a server that stopped long ago.
  write_file("held.chunk");
  // The holder count of 1 is matched by the hold row below. Releasing that hold has to bring the
  // count down to 0 before the chunk can be reaped in this run.
  const std::int64_t held = insert_chunk("held.chunk", "V", 1);
  const std::int64_t holder =
      insert("holder", {{"created_at", sql::Value(old)}, {"heartbeat_at", sql::Value(old)}});
  insert("hold", {{"holder_id", sql::Value(holder)},
                  {"batch", sql::Value(std::int64_t{1})},
                  {"chunk_id", sql::Value(held)}});
  // What live uploads have: young pending rows, and a hold of a server that shows life.
  const std::int64_t young_nar = insert_nar("P");
  write_file("young.chunk");
  const std::int64_t young_chunk = insert_chunk("young.chunk", "P");
  write_file("live.chunk");
  const std::int64_t live = insert_chunk("live.chunk", "V", 1);
  // As old as the other holder but with a fresh heartbeat, which shows that the heartbeat decides
  // and not the creation time.
  const std::int64_t live_holder = insert(
      "holder", {{"created_at", sql::Value(old)}, {"heartbeat_at", sql::Value(sql::now_utc())}});
  insert("hold", {{"holder_id", sql::Value(live_holder)},
                  {"batch", sql::Value(std::int64_t{1})},
                  {"chunk_id", sql::Value(live)}});

  auto result = run_on(runtime_, run_garbage_collection_once(config()));
  // Put back before the first assertion, because a failing ASSERT returns at once and would leave
  // the shortened limit to later tests.
  set_stale_upload_age_for_test(kStaleUploadAge);
  ASSERT_TRUE(result) << result.error().message;

  EXPECT_EQ(ids("nar"), std::vector<std::int64_t>{young_nar});
  EXPECT_EQ(ids("chunk"), (std::vector<std::int64_t>{young_chunk, live}));
  EXPECT_EQ(ids("holder"), std::vector<std::int64_t>{live_holder});
  EXPECT_EQ(ids("hold").size(), 1u);
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "storage")) {
    files.push_back(entry.path().filename().string());
  }
  // A directory is listed in no particular order, so the names are sorted before comparing.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"live.chunk", "young.chunk"}));
  EXPECT_EQ(capture_->count_gc("Released 1 holds of 1 stopped servers"), 1);
  EXPECT_EQ(capture_->count_gc("Deleted 1 stale pending NARs"), 1);
  // The written and the never-written chunk. The two orphans in the next line are the chunk of the
  // stale NAR and the one whose hold was released.
  EXPECT_EQ(capture_->count_gc("Deleted 2 stale pending chunks"), 1);
  EXPECT_EQ(capture_->count_gc("Deleted 2 orphan chunks"), 1);
}

// A missing file counts as a failed deletion here, so the row remains in state D. The first run
// moves it there from V and the second finds it again by that state.
TEST_P(GcTest, AMissingLocalFileIsRetriedInEveryRun) {
  const std::int64_t gone = insert_chunk("vanished.chunk", "V");
  for (int run = 0; run < 2; ++run) {
    capture_->clear();
    auto result = run_on(runtime_, run_garbage_collection_once(config()));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(capture_->count_gc("Deletion failed: Storage error: "), 1) << "run " << run;
    EXPECT_EQ(capture_->gc_messages().back(), "Deleted 0 orphan chunks");
    EXPECT_EQ(chunk_state(gone), "D");
  }
}

TEST_P(GcTest, AFailingStageEndsTheRun) {
  // An unreachable database fails stage 1; the later stages do not run.
  insert_nar("V");
  Config broken = config();
  // The SQLite path lies in a directory that does not exist. The PostgreSQL URL names a port where
  // no server is expected, with a timeout to keep the attempt short.
  broken.database.url = GetParam() == Engine::Sqlite
                            ? "sqlite://" + (dir_ / "missing" / "none.db").string()
                            : "postgres://postgres@127.0.0.1:1/none?connect_timeout=2";
  auto result = run_on(runtime_, run_garbage_collection_once(broken));
  ASSERT_FALSE(result);
  // The message starts with the kind of error and ends with the spans it was made in, innermost
  // first, which is the reverse of the order Capture uses.
  EXPECT_THAT(result.error().message, StartsWith("Database error: "));
  // The error was made after the attempt to open the database on the blocking pool.
  EXPECT_THAT(result.error().message,
              ::testing::EndsWith("\n   0: kelvor_server::gc::run_time_based_garbage_collection"
                                  "\n   1: kelvor_server::gc::run_garbage_collection_once"));
  EXPECT_TRUE(result.error().causes.empty());
  EXPECT_THAT(capture_->gc_messages(), ElementsAre("Running garbage collection..."));
  // This NAR is an orphan, so it would be gone if the second stage had run after the first one
  // failed.
  EXPECT_EQ(ids("nar").size(), 1u);
}

// ---- the loop ------------------------------------------------------------------------------

TEST(GcLoop, ZeroIntervalReturnsAtOnceWithoutARun) {
  // run_on returns only when the loop does, so a loop that ignored the zero interval would hang
  // the test. The database cannot be opened, so even a single run would leave messages behind.
  Runtime runtime(1);
  auto capture = std::make_shared<Capture>();
  auto previous = log::set_subscriber(capture);
  Config config;
  config.database.url = "sqlite:///nonexistent/dir/x.db";
  config.garbage_collection.interval = Duration{0, 0};
  run_on(runtime, run_garbage_collection(config));
  log::set_subscriber(previous);
  EXPECT_TRUE(capture->gc_messages().empty());
}

TEST(GcLoop, FailedRunsAreLoggedAndTheLoopRecovers) {
  std::filesystem::path dir = make_temp_dir();
  ASSERT_FALSE(dir.empty());
  Runtime runtime(2);
  auto capture = std::make_shared<Capture>();
  auto previous = log::set_subscriber(capture);
  Config config;
  // The file does not exist yet and the URL does not ask for it to be created.
  config.database.url = "sqlite://" + (dir / "server.db").string();
  config.storage = LocalStorageConfig{(dir / "storage").string()};
  config.garbage_collection.interval = Duration{0, 20'000'000};  // 20 ms
  // Detached because this loop does not end by itself. It goes on in the background until the
  // runtime is stopped below.
  asio::co_spawn(runtime.next_context(), run_garbage_collection(config), asio::detached);

  // Two failures show that the loop went on after the first one.
  ASSERT_TRUE(eventually([&] { return capture->count_gc("Garbage collection failed: ") >= 2; }));
  for (const Captured& e : capture->gc_events()) {
    if (e.message.starts_with("Garbage collection failed: ")) {
      EXPECT_EQ(e.level, log::Level::Warn);
      EXPECT_THAT(e.message, StartsWith("Garbage collection failed: Database error: "));
      EXPECT_TRUE(e.spans.empty()) << "the WARN is written outside the run's span";
    }
  }

  // The database appears: the next run succeeds without a restart.
  {
    // Asking for creation makes the missing file appear. A run that falls between this and the end
    // of the migrations may fail as well, which does no harm since the test waits for a later
    // success.
    auto db = run_on(
        runtime, KelvorDatabase::connect("sqlite://" + (dir / "server.db").string() + "?mode=rwc"));
    ASSERT_TRUE(db) << db.error().to_string();
    auto migrated = run_on(runtime, database::run_pending_migrations(*db));
    ASSERT_TRUE(migrated) << migrated.error().message;
  }
  ASSERT_TRUE(eventually([&] { return capture->count_gc("Deleted 0 objects in total") >= 1; }));
  // Stopped before the subscriber is changed back and the directory removed, so that no run is
  // still logging or using the database file.
  runtime.stop();
  log::set_subscriber(previous);
  // With an error code remove_all reports a failure instead of throwing it, so a failed cleanup
  // does not fail the test.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

TEST(GcLoop, SleepIntervalIsExactOrClamped) {
  using std::chrono::nanoseconds;
  struct Case {
    Duration interval;
    std::chrono::steady_clock::duration expected;
  };
  // Intervals below the maximum are kept to the nanosecond: one second less than the maximum plus
  // 999,999,999 ns is the maximum minus 1 ns. From the maximum upwards the result stays at it, so
  // the largest 64-bit number of seconds cannot overflow the clock's duration.
  const Case cases[] = {
      {Duration{0, 1}, nanoseconds(1)},
      {Duration{43200, 0}, seconds(43200)},
      {Duration{1, 500'000'000}, nanoseconds(1'500'000'000)},
      {Duration{static_cast<std::uint64_t>(kMaxSleepInterval.count()) - 1, 999'999'999},
       kMaxSleepInterval - nanoseconds(1)},
      {Duration{static_cast<std::uint64_t>(kMaxSleepInterval.count()), 0}, kMaxSleepInterval},
      {Duration{std::numeric_limits<std::uint64_t>::max(), 999'999'999}, kMaxSleepInterval},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sleep_interval(c.interval), c.expected) << c.interval.secs;
  }
  // The longest pause still gives a deadline in the future.
  EXPECT_GT(std::chrono::steady_clock::now() + sleep_interval(Duration{~0ull, 0}),
            std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace kelvor::server::gc
