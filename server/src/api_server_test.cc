/*
 * Checks the server from outside: through real loopback sockets, through captured log events and,
 * for a bind failure, through the exit status of a child process. The ApiServerTest fixture runs
 * run_api_server on a background thread, while the test body acts as a blocking client on its own
 * context. Log subscribers are process-wide, so tests that install one put the previous one back
 * after the server or runtime has stopped. The heartbeat tests skip HTTP and drive
 * run_db_heartbeat directly on a local context.
 */
#include "api_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "api/mod.h"
#include "kelvor/core/runtime.h"

namespace kelvor::server {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

Config test_config() {
  Config config;
  config.token_hs256_secret = token::Hs256Key({'k', 'e', 'y'});
  return config;
}

// Port 0 lets the system choose a free port. The acceptor closes on return, which releases the
// number for the server to bind.
std::uint16_t free_port() {
  asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

config::SocketAddress loopback(std::uint16_t port) {
  return config::SocketAddress{asio::ip::address_v4::loopback(), port};
}

// The parent keeps `taken` listening for the whole test, so the bind in the child process must
// fail. The pattern also fixes the order of output: both progress lines come before the error.
TEST(ApiServerDeathTest, BindFailureIsAFatalStop) {
  asio::io_context context;
  tcp::acceptor taken(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::uint16_t port = taken.local_endpoint().port();
  std::string address = "127.0.0.1:" + std::to_string(port);
  EXPECT_EXIT(
      {
        asio::io_context main_context;
        asio::co_spawn(main_context, run_api_server(loopback(port), test_config()), asio::detached);
        main_context.run();
      },
      ::testing::ExitedWithCode(101),
      "Starting API server\\.\\.\\.\nListening on " + address + "\\.\\.\\.\nerror binding to " +
          address + ": error creating server listener: Address already in use");
}

// The whole server over loopback: runtime workers, main context, the real router.
class ApiServerTest : public ::testing::Test {
 protected:
  // SetUp reads this hook, so a derived fixture changes the configuration before the server is
  // started.
  virtual Config server_config() const { return test_config(); }

  void SetUp() override {
    port_ = free_port();
    asio::co_spawn(main_context_, run_api_server(loopback(port_), server_config()), asio::detached);
    main_thread_ = std::thread([this] { main_context_.run(); });
    // Wait until the listener is up.
    for (int attempt = 0; attempt < 500; ++attempt) {
      // Each attempt uses a fresh socket, and a refused one sleeps 10 ms, so 500 attempts give the
      // server at least 5 seconds. The first successful connect ends SetUp.
      boost::system::error_code error;
      tcp::socket probe(client_context_);
      probe.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), error);
      if (!error) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "server did not start";
  }
  // The order matters: stop() makes run() return, the join then ends the only thread using
  // main_context_, and only after that do the workers stop. Destroying a thread that is still
  // joinable would terminate the process.
  void TearDown() override {
    main_context_.stop();
    main_thread_.join();
    runtime_.stop();
  }

  bhttp::response<bhttp::string_body> request(tcp::socket& socket, std::string raw,
                                              bool head = false) {
    boost::system::error_code error;
    asio::write(socket, asio::buffer(raw), error);
    EXPECT_FALSE(error);
    bhttp::response_parser<bhttp::string_body> parser;
    // A HEAD response announces a Content-Length but sends no body. Without skip the parser would
    // wait for bytes that never come.
    parser.skip(head);
    // buffer_ keeps bytes read past the end of this response for the next call, so a test should
    // stay on one socket.
    bhttp::read(socket, buffer_, parser, error);
    EXPECT_FALSE(error) << error.message();
    return parser.release();
  }

  // Declared first and so destroyed last, after main_context_ and whatever coroutines are still
  // suspended on it.
  Runtime runtime_{2, 2};
  asio::io_context main_context_;
  std::thread main_thread_;
  asio::io_context client_context_;
  beast::flat_buffer buffer_;
  std::uint16_t port_ = 0;
};

// All five requests share one connection, so this also shows that it stays open after a 404 and a
// 405.
TEST_F(ApiServerTest, ServesTheRouterWithItsLayers) {
  tcp::socket socket(client_context_);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
  auto page = request(socket, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_EQ(page.body(), api::landing_page());
  auto head = request(socket, "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", true);
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[bhttp::field::content_length], std::to_string(api::landing_page().size()));
  EXPECT_EQ(head[bhttp::field::content_type], "text/html; charset=utf-8");
  // No route matches, so this is the fallback's NotFound error rendered as JSON. The 405 below,
  // for a known path with the wrong method, has an empty body instead.
  auto missing = request(socket, "GET /a/b/c HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(missing.result_int(), 404);
  EXPECT_EQ(missing.body(),
            R"({"code":404,"error":"NotFound","message":"The URL you requested was not found."})");
  auto refused = request(socket, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(refused.result_int(), 405);
  EXPECT_EQ(refused[bhttp::field::allow], "GET,HEAD");
  EXPECT_EQ(refused.body(), "");
  // HTTP/1.1 requires a Host header, so 1.0 is used to leave it out. It goes last because a 1.0
  // connection is not kept open by default.
  auto no_host = request(socket, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(no_host.result_int(), 400);
  EXPECT_EQ(no_host.body(), "No host found in request");
}

// Records every event with the spans it happened in, outermost first, and their fields.
class SpanLog final : public log::Subscriber {
 public:
  struct Captured {
    log::Level level;
    std::string target;
    std::string message;
    std::string spans;  // "request{method=GET ...}/get_cache_config"
  };
  bool enabled(log::Level, std::string_view) const override { return true; }
  void on_event(const log::Event& event) override {
    std::string spans;
    // The walk goes from the innermost span to its parents, so each entry is put in front of the
    // text so far: "get_cache_config" first, then "request{...}/get_cache_config".
    for (const log::SpanNode* node = event.span; node != nullptr; node = node->parent()) {
      std::string entry(node->name());
      std::vector<log::Field> fields = node->fields();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        // The first field opens the brace and later ones follow a space, giving {a=1 b=2}. A span
        // without fields gets no braces.
        entry += (i == 0 ? "{" : " ") + fields[i].name + "=" + fields[i].value;
      }
      if (!fields.empty()) entry += "}";
      spans = entry + (spans.empty() ? "" : "/") + spans;
    }
    // The text is built before locking, so threads that log at once wait only for the push.
    std::lock_guard lock(mutex_);
    events_.push_back({event.level, std::string(event.target), std::string(event.message), spans});
  }
  // Returns a copy made under the lock, so a test can loop over it while server threads go on
  // logging.
  std::vector<Captured> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Captured> events_;
};

// The server with a database URL that cannot be opened: every handler that needs the
// database fails with a DatabaseError made after the pool's attempt on the blocking pool.
class BrokenDatabaseTest : public ApiServerTest {
 protected:
  Config server_config() const override {
    Config config = test_config();
    config.database.url = "sqlite:///nonexistent-directory/kelvor.db";
    return config;
  }
  void SetUp() override {
    // Installed before the server starts, so its first events are captured too. TearDown restores
    // the previous subscriber only once the server's threads are done.
    previous_ = log::set_subscriber(log_);
    ApiServerTest::SetUp();
  }
  void TearDown() override {
    ApiServerTest::TearDown();
    log::set_subscriber(previous_);
  }

  std::shared_ptr<SpanLog> log_ = std::make_shared<SpanLog>();
  std::shared_ptr<log::Subscriber> previous_;
};

TEST_F(BrokenDatabaseTest, DatabaseErrorsShowTheRequestAndHandlerSpans) {
  tcp::socket socket(client_context_);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
  auto answer = request(socket, "GET /_api/v1/cache-config/foo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(answer.result_int(), 500);

  const std::string request_span =
      "request{method=GET uri=/_api/v1/cache-config/foo version=HTTP/1.1}";
  std::vector<SpanLog::Captured> errors;
  for (const auto& event : log_->events()) {
    if (event.level == log::Level::Error) errors.push_back(event);
  }
  // ASSERT rather than EXPECT: the indexing below needs both entries to exist.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].target, "kelvor_server::error");
  EXPECT_THAT(errors[0].message, ::testing::StartsWith("Database error: "));
  // The trace inside the message lists spans innermost first, the reverse of SpanLog's order.
  EXPECT_THAT(errors[0].message,
              ::testing::EndsWith("\n   0: kelvor_server::api::v1::cache_config::get_cache_config"
                                  "\n   1: kelvor_server::http::request"
                                  "\n           with method=GET uri=/_api/v1/cache-config/foo "
                                  "version=HTTP/1.1"));
  // Only the request span is left here although the message names get_cache_config: the error
  // recorded its trace inside the handler, but the event is logged outside that span.
  EXPECT_EQ(errors[0].spans, request_span);
  EXPECT_EQ(errors[1].message, "response failed");
  EXPECT_EQ(errors[1].spans, request_span);
}

// Counts how often the heartbeat statement is logged, which shows that it ran without looking into
// the database. The match is on the whole message, so any change to the statement's text must be
// made here too.
class StatementLog : public log::Subscriber {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void on_event(const log::Event& event) override {
    std::lock_guard lock(mutex_);
    if (event.message == "SELECT 'heartbeat';") ++heartbeats_;
  }
  int heartbeats() const {
    std::lock_guard lock(mutex_);
    return heartbeats_;
  }

 private:
  mutable std::mutex mutex_;
  int heartbeats_ = 0;
};

TEST(HeartbeatTest, EndsAtOnceWhenTheDatabaseCannotBeOpened) {
  Config config = test_config();
  config.database.url = "sqlite:///nonexistent-directory/kelvor.db";
  auto state = StateInner::create(std::move(config));
  asio::io_context context;
  std::optional<ServerResult<void>> result;
  // The lambda captures nothing and takes its data as parameters, because a coroutine copies
  // parameters into its frame, whereas captures would die with the temporary lambda.
  asio::co_spawn(
      context,
      [](std::shared_ptr<StateInner> state, std::optional<ServerResult<void>>* out)
          -> asio::awaitable<void> { *out = co_await run_db_heartbeat(state); }(state, &result),
      asio::detached);
  // run() returns once no work is left, so coming back at all shows that the heartbeat ended
  // instead of waiting on its timer.
  context.run();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind.tag(), ErrorKind::DatabaseError);
}

TEST(HeartbeatTest, RunsTheStatementAtOnce) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  auto directory =
      std::filesystem::temp_directory_path() / ("kelvor-heartbeat-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  // SQLite accepts an empty file as an empty database, so creating the file is enough for the URL
  // to open.
  std::ofstream(directory / "db.sqlite").close();
  Config config = test_config();
  config.database.url = "sqlite://" + (directory / "db.sqlite").string();
  auto statements = std::make_shared<StatementLog>();
  auto previous = log::set_subscriber(statements);
  {
    // The inner scope destroys the context and the runtime before the previous subscriber is
    // restored.
    Runtime runtime(1, 2);
    asio::io_context context;
    asio::co_spawn(
        context,
        [](std::shared_ptr<StateInner> state) -> asio::awaitable<void> {
          auto ignored = co_await run_db_heartbeat(state);
          (void)ignored;
        }(StateInner::create(std::move(config))),
        asio::detached);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // The context runs in 20 ms slices so that the counter is checked between them. The loop ends
    // at the first heartbeat, or after 10 seconds if none comes.
    while (statements->heartbeats() == 0 && std::chrono::steady_clock::now() < deadline) {
      context.run_for(20ms);
    }
    EXPECT_EQ(statements->heartbeats(), 1);
    // Another 200 ms of running would expose a loop that does not wait between queries.
    context.run_for(200ms);
    EXPECT_EQ(statements->heartbeats(), 1);  // the next one follows a minute later
    context.stop();
    runtime.stop();
  }
  log::set_subscriber(previous);
  // The pool's connections close on their own threads, and their closing removes the
  // database's side files: the directory may change while it is being removed.
  for (int attempt = 0; attempt < 100 && std::filesystem::exists(directory); ++attempt) {
    // The error_code overload reports a failed removal without throwing, so the loop can try
    // again: up to 100 times, 10 ms apart, or about one second of waiting.
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    if (std::filesystem::exists(directory)) std::this_thread::sleep_for(10ms);
  }
}

}  // namespace
}  // namespace kelvor::server
