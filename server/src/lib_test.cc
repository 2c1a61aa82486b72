#include "lib.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <thread>

#include "kelvor/core/block_on.h"

namespace kelvor::server {
namespace {

namespace asio = boost::asio;

template <class T>
T run(asio::awaitable<T> task) {
  return kelvor::block_on(std::move(task));
}

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("kelvor-state-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override {
    // Connections of a released state close on their own threads, and their closing removes
    // the database's side files: the directory may change while it is being removed.
    for (int attempt = 0; attempt < 100 && std::filesystem::exists(root_); ++attempt) {
      std::error_code ignored;
      std::filesystem::remove_all(root_, ignored);
      if (std::filesystem::exists(root_))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  Config config_with(std::string url, std::string storage_path) {
    Config config;
    config.database.url = std::move(url);
    config.storage = LocalStorageConfig{std::move(storage_path)};
    return config;
  }

  std::filesystem::path root_;
};

TEST_F(StateTest, UnsupportedSchemeFailsEveryFillWithoutThePassword) {
  auto state = StateInner::create(config_with("mysql://kelvor:hunter2@localhost/db", ""));
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto database = run(state->database());
    ASSERT_FALSE(database);
    EXPECT_EQ(database.error().kind.tag(), ErrorKind::DatabaseError);
    EXPECT_EQ(database.error().kind.to_string(),
              "Database error: The connection string 'mysql://kelvor:***@localhost/db' has no "
              "supporting driver.");
  }
}

TEST_F(StateTest, StorageFillCreatesTheDirectoryAndRetriesAfterAFailure) {
  std::filesystem::path blocked = root_ / "blocked";
  std::ofstream(blocked) << "a regular file";
  auto state = StateInner::create(
      config_with("sqlite://" + (root_ / "x.db").native(), (blocked / "storage").native()));
  auto failed = run(state->storage());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind.tag(), ErrorKind::StorageError);
  // The slot stayed empty: once the obstacle is gone the next use builds the backend.
  std::filesystem::remove(blocked);
  auto built = run(state->storage());
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_TRUE(std::filesystem::is_directory(blocked / "storage"));
  auto again = run(state->storage());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), built->get());
}

TEST_F(StateTest, ConcurrentFirstUsersBothGetTheDatabase) {
  std::filesystem::path file = root_ / "server.db";
  std::ofstream(file).close();
  auto state = StateInner::create(config_with("sqlite://" + file.native(), ""));
  using namespace asio::experimental::awaitable_operators;
  auto [first, second] = run(state->database() && state->database());
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(second) << second.error().to_string();
  auto executed = run(first->execute("SELECT 'heartbeat';"));
  EXPECT_TRUE(executed);
}

TEST_F(StateTest, MissingSqliteFileFailsUntilItExists) {
  std::filesystem::path file = root_ / "later.db";
  auto state = StateInner::create(config_with("sqlite://" + file.native(), ""));
  auto missing = run(state->database());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind.tag(), ErrorKind::DatabaseError);
  std::ofstream(file).close();
  auto opened = run(state->database());
  EXPECT_TRUE(opened) << opened.error().to_string();
}

TEST_F(StateTest, RunMigrationsReportsTheDatabaseError) {
  Config config = config_with("sqlite://" + (root_ / "absent.db").native(), "");
  auto result = run(run_migrations(std::move(config)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message.rfind("Database error: ", 0), 0u) << result.error().message;
  EXPECT_TRUE(result.error().causes.empty());
}

}  // namespace
}  // namespace kelvor::server
