// Test helpers of the database tests: running a coroutine to completion, a fresh database
// per test on each engine (a temporary SQLite file, or a PostgreSQL schema of its own so
// tests can run in parallel), and capture of log events.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "database/mod.h"
#include "database/sql/connection.h"
#include "kelvor/core/block_on.h"
#include "kelvor/core/log.h"
#include "kelvor/core/runtime.h"

namespace kelvor::server::database::testing {

namespace asio = boost::asio;

template <class T>
T run(asio::awaitable<T> task) {
  return kelvor::block_on(std::move(task));
}

// Runs `task` on I/O thread `index` of `runtime` and waits for its result.
template <class T>
T run_on_io_thread(Runtime& runtime, asio::awaitable<T> task, std::size_t index = 0) {
  std::promise<T> done;
  auto future = done.get_future();
  asio::co_spawn(task_executor(runtime.context(index).get_executor()), std::move(task),
                 [&done](std::exception_ptr error, T value) {
                   if (error) {
                     done.set_exception(error);
                   } else {
                     done.set_value(std::move(value));
                   }
                 });
  return future.get();
}

// Removes a test's database directory. Connections close on their own threads after the
// database is gone, and the last SQLite connection removes its write-ahead log files as it
// closes: a removal that meets such a close can find the directory not empty, so it runs
// again until the directory is gone (for up to two seconds; the test fails otherwise).
void remove_directory(const std::filesystem::path& directory);

// Lets `time` pass on the caller's executor, which goes on running other work meanwhile.
asio::awaitable<void> settle_for(std::chrono::milliseconds time);

// Waits (up to 10 s) until `condition` holds; returns whether it did.
bool eventually(const std::function<bool()>& condition);

// Records every log event.
class CapturingSubscriber final : public log::Subscriber {
 public:
  struct Record {
    log::Level level;
    std::string target;
    std::string message;
  };
  bool enabled(log::Level, std::string_view) const override { return true; }
  void on_event(const log::Event& event) override;
  std::vector<Record> records() const;
  std::size_t count(log::Level level, std::string_view message) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

// Installs a CapturingSubscriber for the scope's lifetime.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  CapturingSubscriber& subscriber() { return *subscriber_; }

 private:
  std::shared_ptr<CapturingSubscriber> subscriber_;
  std::shared_ptr<log::Subscriber> previous_;
};

std::string engine_name(const ::testing::TestParamInfo<sql::Engine>& info);

// A fresh, empty database of the test's engine. For PostgreSQL the test is skipped when
// KELVOR_TEST_DATABASE_URL is unset.
class EngineTest : public ::testing::TestWithParam<sql::Engine> {
 protected:
  void SetUp() override;
  void TearDown() override;

  sql::Engine engine() const { return GetParam(); }
  const std::string& url() const { return url_; }
  // A pool on the test's database.
  KelvorDatabase open();
  // A pool on a database with every migration applied.
  KelvorDatabase open_migrated();

 private:
  std::filesystem::path directory_;
  std::string admin_url_;
  std::string schema_;
  std::string url_;
};

}  // namespace kelvor::server::database::testing

namespace kelvor::server::database::sql {

// Test names show the engine by name.
inline void PrintTo(Engine engine, std::ostream* out) {
  *out << (engine == Engine::Sqlite ? "Sqlite" : "Postgres");
}

}  // namespace kelvor::server::database::sql
