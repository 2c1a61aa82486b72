/*
 * Support code for database tests that run against either SQLite or PostgreSQL.
 * `EngineTest::SetUp` gives each test its own storage, a temporary directory or a fresh schema,
 * and leaves its address in `url_`, which `open` and `open_migrated` connect to. `TearDown`
 * removes that storage again. Beside the fixture stand helpers that wait for background work and
 * that record log events for later checks.
 */
#include "database/test_support.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string_view>
#include <thread>

#include "kelvor/testing/services.h"

namespace kelvor::server::database::testing {

// Suspends only the calling coroutine; its executor can run other work until the timer fires.
asio::awaitable<void> settle_for(std::chrono::milliseconds time) {
  asio::steady_timer timer(co_await asio::this_coro::executor, time);
  co_await timer.async_wait(asio::use_awaitable);
}

// Polls every 5 ms for up to 10 seconds and blocks the calling thread meanwhile, so whatever makes
// the condition true must run on another thread or within the condition itself.
bool eventually(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the deadline, for a condition that came true during the final sleep.
  return condition();
}

// Events may arrive from several threads, hence the lock. Target and message are copied into
// strings the record owns.
void CapturingSubscriber::on_event(const log::Event& event) {
  std::lock_guard lock(mutex_);
  records_.push_back(Record{event.level, std::string(event.target), std::string(event.message)});
}

// Returns a copy made under the lock, so the caller can walk it while further events arrive.
std::vector<CapturingSubscriber::Record> CapturingSubscriber::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::size_t CapturingSubscriber::count(log::Level level, std::string_view message) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const Record& r : records_) {
    if (r.level == level && r.message == message) ++n;
  }
  return n;
}

// The subscriber in place before is kept and put back by the destructor, so nested captures must
// end in reverse order.
LogCapture::LogCapture() : subscriber_(std::make_shared<CapturingSubscriber>()) {
  previous_ = log::set_subscriber(subscriber_);
}

LogCapture::~LogCapture() { log::set_subscriber(previous_); }

// GoogleTest allows only letters, digits and underscores in parameter names.
std::string engine_name(const ::testing::TestParamInfo<sql::Engine>& info) {
  return info.param == sql::Engine::Sqlite ? "Sqlite" : "Postgres";
}

namespace {

std::string unique_suffix() {
  static std::atomic<int> counter{0};
  std::random_device device;
  // The process id separates test processes running at once, the counter separates calls within
  // one, and the random part makes a clash with leftovers of an earlier process unlikely.
  return fmt::format("{}_{}_{}", ::getpid(), counter++, device() % 1000000);
}

// Runs one statement on a connection of its own; aborts the test on failure. A statement the
// server chose as a deadlock's victim runs again: dropping a test's schema can meet a
// guard's release that the test's end left running in the background.
void admin_execute(const std::string& url, const std::string& sql) {
  auto connection = sql::open_connection(url);
  ASSERT_TRUE(connection) << connection.error().to_string();
  constexpr std::string_view kDeadlockDetected = "40P01";
  auto result = (*connection)->execute(sql, {});
  // At most five runs in all, with pauses of 20, 40, 60 and 80 ms between them. Any other error
  // ends the loop at once.
  for (int attempt = 1; attempt < 5 && !result && result.error().code == kDeadlockDetected;
       ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
    result = (*connection)->execute(sql, {});
  }
  ASSERT_TRUE(result) << result.error().to_string();
}

}  // namespace

void remove_directory(const std::filesystem::path& directory) {
  // Up to 200 tries 10 ms apart, about two seconds of waiting. Errors from `remove_all` are not
  // final; whether the directory still exists decides.
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::error_code error;
    std::filesystem::remove_all(directory, error);
    if (!std::filesystem::exists(directory, error)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the test directory " << directory << " could not be removed";
}

void EngineTest::SetUp() {
  if (engine() == sql::Engine::Sqlite) {
    directory_ = std::filesystem::temp_directory_path() / ("kelvor-db-test-" + unique_suffix());
    std::filesystem::create_directories(directory_);
    std::filesystem::path file = directory_ / "server.db";
    // The server opens, never creates, its SQLite file.
    std::ofstream(file).close();
    url_ = "sqlite://" + file.string();
    return;
  }
  const char* base = std::getenv("KELVOR_TEST_DATABASE_URL");
  // An empty variable counts as unset.
  if (base == nullptr || *base == '\0') {
    KELVOR_SKIP_WITHOUT_TEST_SERVICE(
        "KELVOR_TEST_DATABASE_URL is not set; skipping the PostgreSQL case "
        "(run under scripts/test-services)");
  }
  admin_url_ = base;
  schema_ = "kelvor_test_" + unique_suffix();
  admin_execute(admin_url_, fmt::format("CREATE SCHEMA \"{}\"", schema_));
  // Makes every connection opened from `url_` resolve unqualified table names in this test's
  // schema. "%3D" is an encoded "=", needed inside a parameter value, and the parameter joins with
  // "&" if the base URL already has a query.
  url_ = fmt::format("{}{}options=-csearch_path%3D{}", admin_url_,
                     admin_url_.find('?') == std::string::npos ? "?" : "&", schema_);
}

void EngineTest::TearDown() {
  // `schema_` and `directory_` are filled only for their own engine, so being non-empty tells what
  // to clean up. The drop uses the admin URL, and CASCADE takes the schema's tables along.
  if (!schema_.empty())
    admin_execute(admin_url_, fmt::format("DROP SCHEMA \"{}\" CASCADE", schema_));
  if (!directory_.empty()) remove_directory(directory_);
}

KelvorDatabase EngineTest::open() {
  auto database = run(KelvorDatabase::connect(url_));
  if (!database) {
    ADD_FAILURE() << "opening " << url_ << " failed: " << database.error().to_string();
    // A failed connection leaves no database to return, so the whole test process stops here.
    std::abort();
  }
  return std::move(*database);
}

KelvorDatabase EngineTest::open_migrated() {
  KelvorDatabase database = open();
  auto migrated = run(run_pending_migrations(database));
  // `EXPECT_TRUE` records a failed migration without stopping, so the database is returned either
  // way.
  EXPECT_TRUE(migrated) << migrated.error().message;
  return database;
}

}  // namespace kelvor::server::database::testing
