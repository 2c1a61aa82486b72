#include "http/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "http/request_parser.h"
#include "http/test_support.h"
#include "kelvor/core/runtime.h"

namespace kelvor::server::http {
namespace {

using test_support::FrameGuard;
using test_support::wait_for;

namespace beast = boost::beast;
using namespace std::chrono_literals;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Yields `count` blocks of `size` bytes, byte i of the whole stream being i % 251.
class PatternStream final : public ByteStream {
 public:
  PatternStream(std::size_t count, std::size_t size) : count_(count), size_(size) {}
  asio::awaitable<IoResult<std::optional<Bytes>>> next() override {
    if (produced_ == count_) co_return std::optional<Bytes>();
    std::vector<std::uint8_t> block(size_);
    for (std::size_t i = 0; i < size_; ++i) block[i] = (produced_ * size_ + i) % 251;
    ++produced_;
    co_return std::optional<Bytes>(Bytes(std::move(block)));
  }

 private:
  std::size_t count_;
  std::size_t size_;
  std::size_t produced_ = 0;
};

// An endless stream of 64 KiB blocks that reports its destruction.
class EndlessStream final : public ByteStream {
 public:
  explicit EndlessStream(std::shared_ptr<std::atomic<bool>> destroyed)
      : guard_{std::move(destroyed)} {}
  asio::awaitable<IoResult<std::optional<Bytes>>> next() override {
    co_return std::optional<Bytes>(Bytes(std::vector<std::uint8_t>(65536, 'x')));
  }

 private:
  FrameGuard guard_;
};

// A stream that throws from its second block on: a library failing inside a response.
class ThrowingStream final : public ByteStream {
 public:
  asio::awaitable<IoResult<std::optional<Bytes>>> next() override {
    if (sent_++ > 0) throw std::length_error("field value too large");
    co_return std::optional<Bytes>(Bytes::copy_from(std::string_view("first block")));
  }

 private:
  int sent_ = 0;
};

std::string pattern(std::size_t length) {
  std::string out(length, '\0');
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

// A body read from an open file, only ever written to a sink.
class FdStream : public ByteStream {
 public:
  explicit FdStream(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FdStream() override {
    if (fd_ >= 0) ::close(fd_);
  }
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;
  asio::awaitable<IoResult<std::optional<Bytes>>> next() override {
    co_return fail(IoError::other("this stream is only written to a sink"));
  }

 protected:
  int fd_;
};

// A body from a file: its first kHead bytes as a span, the rest sent from the file itself.
// With `claim_more` it asks for more file bytes than the file holds.
class FileStream final : public FdStream {
 public:
  static constexpr std::size_t kHead = 1000;
  FileStream(const std::string& path, bool claim_more) : FdStream(path), claim_more_(claim_more) {}
  asio::awaitable<IoResult<void>> write_to(ByteSink& sink) override {
    struct stat info {};
    if (fd_ < 0 || ::fstat(fd_, &info) != 0) co_return fail(IoError::other("cannot open"));
    std::vector<std::uint8_t> head(kHead);
    if (::pread(fd_, head.data(), kHead, 0) != static_cast<ssize_t>(kHead)) {
      co_return fail(IoError::other("cannot read"));
    }
    asio::const_buffer span(head.data(), head.size());
    KELVOR_CO_TRY(co_await sink.write(std::span(&span, 1)));
    std::uint64_t rest = static_cast<std::uint64_t>(info.st_size) - kHead + (claim_more_ ? 100 : 0);
    co_return co_await sink.send_file(fd_, kHead, rest);
  }

 private:
  bool claim_more_;
};

// A body of one file cut into ranges of 7,000 bytes, as a body of many small files is: every
// fifth range is read and written as a span, the others are sent from the file. First it
// announces the file's size plus `announce_extra` (nothing when it is null).
class PiecesStream final : public FdStream {
 public:
  static constexpr std::size_t kPiece = 7000;
  PiecesStream(const std::string& path, std::optional<std::int64_t> announce_extra)
      : FdStream(path), announce_extra_(announce_extra) {}
  asio::awaitable<IoResult<void>> write_to(ByteSink& sink) override {
    struct stat info {};
    if (fd_ < 0 || ::fstat(fd_, &info) != 0) co_return fail(IoError::other("cannot open"));
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (announce_extra_) sink.announce(size + *announce_extra_);
    std::vector<std::uint8_t> span(kPiece);
    std::size_t index = 0;
    for (std::uint64_t offset = 0; offset < size; offset += kPiece, ++index) {
      std::uint64_t length = std::min<std::uint64_t>(kPiece, size - offset);
      if (index % 5 == 4) {
        if (::pread(fd_, span.data(), length, static_cast<off_t>(offset)) !=
            static_cast<ssize_t>(length)) {
          co_return fail(IoError::other("cannot read"));
        }
        asio::const_buffer buffer(span.data(), length);
        KELVOR_CO_TRY(co_await sink.write(std::span(&buffer, 1)));
      } else {
        KELVOR_CO_TRY(co_await sink.send_file(fd_, offset, length));
      }
    }
    co_return IoResult<void>{};
  }

 private:
  std::optional<std::int64_t> announce_extra_;
};

class ServerTest : public ::testing::Test {
 protected:
  void start(ServerOptions options = {}) {
    Router router;
    router.route(Method::get, "/hello", [](Request&) -> asio::awaitable<Response> {
      co_return Response::text(Status::ok, "hello world");
    });
    // Fields in a set order, one of them the handler's own Connection field with "?close".
    router.route(Method::get, "/fields", [](Request& request) -> asio::awaitable<Response> {
      Response response(Status::not_found);
      response.headers().insert("X-First", "1");
      response.headers().insert(Field::content_type, "text/x");
      if (request.target().ends_with("?close"))
        response.headers().insert(Field::connection, "close");
      response.headers().insert("X-Last", "2");
      response.mutable_body() = "gone";
      co_return response;
    });
    // Reads the body in pieces of at most 1 MiB: answers "<bytes> <pieces> <checksum-ok>".
    router.route(Method::put, "/upload", [](Request& request) -> asio::awaitable<Response> {
      std::vector<std::uint8_t> buffer(1024 * 1024);
      std::uint64_t total = 0;
      std::uint64_t pieces = 0;
      bool matches = true;
      for (;;) {
        auto count = co_await request.body().read_some(buffer);
        if (!count) co_return Response::text(Status::bad_request, count.error().to_string());
        if (*count == 0) break;
        for (std::size_t i = 0; i < *count; ++i) {
          matches = matches && buffer[i] == (total + i) % 251;
        }
        total += *count;
        ++pieces;
      }
      co_return Response::text(Status::ok, std::to_string(total) + " " + std::to_string(pieces) +
                                               " " + (matches ? "ok" : "bad"));
    });
    router.route(Method::put, "/ignore-body", [](Request&) -> asio::awaitable<Response> {
      co_return Response::text(Status::unauthorized, "no");
    });
    router.route(Method::get, "/stream", [](Request& request) -> asio::awaitable<Response> {
      bool sized = request.target().find("sized") != std::string_view::npos;
      std::optional<std::uint64_t> length;
      if (sized) length = 100 * 65536;
      co_return Response::streamed(Status::ok, std::make_unique<PatternStream>(100, 65536), length,
                                   "application/octet-stream");
    });
    router.route(Method::get, "/endless", [this](Request&) -> asio::awaitable<Response> {
      co_return Response::streamed(Status::ok, std::make_unique<EndlessStream>(endless_destroyed_),
                                   std::nullopt);
    });
    // Reads its whole body, then waits an hour: only a disconnect ends it early.
    router.route(Method::post, "/wait", [this](Request& request) -> asio::awaitable<Response> {
      FrameGuard guard{wait_destroyed_};
      std::vector<std::uint8_t> buffer(4096);
      for (;;) {
        auto count = co_await request.body().read_some(buffer);
        if (!count || *count == 0) break;
      }
      wait_started_->store(true);
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(kTuple);
      co_return Response::text(Status::ok, "waited");
    });
    // Reads the body slowly; its frame must go when the client leaves mid-body.
    router.route(Method::put, "/slow", [this](Request& request) -> asio::awaitable<Response> {
      FrameGuard guard{slow_destroyed_};
      std::vector<std::uint8_t> buffer(1024);
      for (;;) {
        auto count = co_await request.body().read_some(buffer);
        if (!count) co_return Response::text(Status::bad_request, count.error().to_string());
        if (*count == 0) break;
        slow_read_->store(true);
      }
      co_return Response::text(Status::ok, "done");
    });
    // Buffers its body under the server's bounds: 200 with the length, 503 when the budget is
    // short, 413 past 200,000 bytes, 400 with the reason when reading fails (also recorded).
    router.route(Method::put, "/buffer", [this](Request& request) -> asio::awaitable<Response> {
      auto body = co_await read_body_to_string(request, 200000);
      if (body) co_return Response::text(Status::ok, std::to_string(body->size()));
      switch (body.error().kind) {
        case BodyError::Kind::Busy:
          co_return Response::text(Status::service_unavailable, body.error().to_string());
        case BodyError::Kind::LengthLimitExceeded:
          co_return Response::text(Status::payload_too_large, body.error().to_string());
        case BodyError::Kind::Io:
          break;
      }
      {
        std::lock_guard lock(buffer_failure_mutex_);
        buffer_failure_ = body.error().to_string();
      }
      co_return Response::text(Status::bad_request, body.error().to_string());
    });
    // Answers after a pause, once its body has been read.
    router.route(Method::post, "/pause", [](Request& request) -> asio::awaitable<Response> {
      auto body = co_await read_body_to_string(request, 1000);
      asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
      co_await timer.async_wait(kTuple);
      co_return Response::text(Status::ok, body ? "paused " + *body : "failed");
    });
    // Reads its body (if any), then answers after 800 ms: longer than the short time-outs of
    // the time-limit tests.
    auto linger = [](Request& request) -> asio::awaitable<Response> {
      auto body = co_await read_body_to_string(request, 1000);
      asio::steady_timer timer(co_await asio::this_coro::executor, 800ms);
      co_await timer.async_wait(kTuple);
      co_return Response::text(Status::ok, body ? "lingered " + *body : "failed");
    };
    router.route(Method::get, "/linger", linger);
    router.route(Method::post, "/linger", linger);
    // A body sent from a file ("?sized": with its length; "?short": the file is shorter than
    // what the body asks for).
    router.route(Method::get, "/file", [this](Request& request) -> asio::awaitable<Response> {
      bool sized = request.target().find("sized") != std::string_view::npos;
      bool short_file = request.target().find("short") != std::string_view::npos;
      std::optional<std::uint64_t> length;
      if (sized) length = kFileSize;
      co_return Response::streamed(Status::ok, std::make_unique<FileStream>(file_, short_file),
                                   length);
    });
    // The file in pieces ("?announced": its size announced first; "?over": 10 bytes more;
    // "?under": 10 bytes fewer).
    router.route(Method::get, "/pieces", [this](Request& request) -> asio::awaitable<Response> {
      std::string_view target = request.target();
      std::optional<std::int64_t> extra;
      if (target.find("announced") != std::string_view::npos) extra = 0;
      if (target.find("over") != std::string_view::npos) extra = 10;
      if (target.find("under") != std::string_view::npos) extra = -10;
      co_return Response::streamed(Status::ok, std::make_unique<PiecesStream>(file_, extra),
                                   std::nullopt);
    });
    // A handler that throws, with or without a body to read first.
    router.route(Method::get, "/throw", [](Request&) -> asio::awaitable<Response> {
      throw std::runtime_error("handler failed");
      co_return Response::text(Status::ok, "unreachable");
    });
    router.route(Method::post, "/throw", [](Request&) -> asio::awaitable<Response> {
      throw std::runtime_error("handler failed");
      co_return Response::text(Status::ok, "unreachable");
    });
    // A response body whose stream throws midway.
    router.route(Method::get, "/throwing", [](Request&) -> asio::awaitable<Response> {
      co_return Response::streamed(Status::ok, std::make_unique<ThrowingStream>(), std::nullopt);
    });
    auto server = Server::bind(runtime_.context(0).get_executor(),
                               tcp::endpoint(asio::ip::address_v4::loopback(), 0),
                               router.into_service(), options);
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
    port_ = server_->local_endpoint().port();
    spawn_detached(runtime_.context(0).get_executor(), server_->serve());
  }

  void TearDown() override {
    runtime_.stop();
    if (!file_.empty()) std::filesystem::remove(file_);
  }

  // Writes the file that /file sends: kFileSize bytes of pattern().
  void write_file() {
    file_ = (std::filesystem::temp_directory_path() /
             ("kelvor-server-test-" + std::to_string(::getpid()) + ".bin"))
                .string();
    std::string content = pattern(kFileSize);
    FILE* out = std::fopen(file_.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(content.data(), 1, content.size(), out);
    std::fclose(out);
  }

  // Large enough that the socket fills and the sender waits for room.
  static constexpr std::size_t kFileSize = 8 * 1024 * 1024 + 17;
  std::string file_;

  Runtime runtime_{2, 2};
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::shared_ptr<std::atomic<bool>> wait_destroyed_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> wait_started_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> slow_destroyed_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> endless_destroyed_ =
      std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> slow_read_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex buffer_failure_mutex_;
  std::string buffer_failure_;

  std::string buffer_failure() {
    std::lock_guard lock(buffer_failure_mutex_);
    return buffer_failure_;
  }
};

// A blocking client over one connection.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(context_) {
    boost::system::error_code error;
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), error);
    EXPECT_FALSE(error) << error.message();
  }

  void send(std::string_view bytes) {
    boost::system::error_code error;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), error);
    EXPECT_FALSE(error) << error.message();
  }

  bhttp::response<bhttp::string_body> read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.skip(head);
    parser.body_limit(boost::none);
    boost::system::error_code error;
    bhttp::read(socket_, buffer_, parser, error);
    EXPECT_FALSE(error) << error.message();
    return parser.release();
  }

  // The next `size` bytes as they arrive.
  std::string read_raw(std::size_t size) {
    std::string out;
    while (out.size() < size && buffer_.size() > 0) {
      std::size_t take = std::min(size - out.size(), buffer_.size());
      out.append(static_cast<const char*>(buffer_.data().data()), take);
      buffer_.consume(take);
    }
    std::string rest(size - out.size(), '\0');
    boost::system::error_code error;
    asio::read(socket_, asio::buffer(rest), error);
    EXPECT_FALSE(error) << error.message();
    return out + rest;
  }

  // True when the server has closed the connection (end of stream, nothing else left).
  bool closed_by_server() {
    char byte;
    boost::system::error_code error;
    if (buffer_.size() > 0) return false;
    socket_.read_some(asio::buffer(&byte, 1), error);
    return error == asio::error::eof || error == asio::error::connection_reset;
  }

  // Reads the head and the first body bytes of a response.
  void read_some_into(bhttp::response_parser<bhttp::buffer_body>& parser) {
    boost::system::error_code error;
    bhttp::read_header(socket_, buffer_, parser, error);
    EXPECT_FALSE(error) << error.message();
    bhttp::read_some(socket_, buffer_, parser, error);
  }

  // Reads one response to its end, or to the error that stops it: the error.
  boost::system::error_code read_failure() {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    boost::system::error_code error;
    bhttp::read(socket_, buffer_, parser, error);
    return error;
  }

  // Reads responses until a final one: interim 1xx responses are skipped, as HTTP/1.1
  // clients do.
  bhttp::response<bhttp::string_body> read_final() {
    for (;;) {
      auto response = read();
      if (response.result_int() >= 200 || response.result_int() == 0) return response;
    }
  }

  // Ends the sending side only; the client still reads.
  void shutdown_send() {
    boost::system::error_code error;
    socket_.shutdown(tcp::socket::shutdown_send, error);
    EXPECT_FALSE(error) << error.message();
  }

  // Whether any response bytes arrive within `limit`.
  bool answered_within(std::chrono::milliseconds limit) {
    if (buffer_.size() > 0) return true;
    pollfd entry{socket_.native_handle(), POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(limit.count())) > 0;
  }

  void close() { socket_.close(); }

 private:
  asio::io_context context_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// Asks for `target` on a new connection and expects its body to break off: the response ends
// without its last chunk, or the connection is reset.
void expect_broken_body(std::uint16_t port, const std::string& target) {
  SCOPED_TRACE(target);
  Client client(port);
  client.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
  boost::system::error_code error = client.read_failure();
  EXPECT_TRUE(error == bhttp::error::partial_message || error == asio::error::connection_reset)
      << error.message();
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  start();
  Client client(port_);
  for (int i = 0; i < 3; ++i) {
    client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    auto response = client.read();
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(), "hello world");
    EXPECT_EQ(response[bhttp::field::content_type], "text/plain; charset=utf-8");
  }
  // HEAD: the GET's headers with its length, and no body (the next answer parses cleanly).
  client.send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = client.read(true);
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[bhttp::field::content_length], "11");
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(client.read().body(), "hello world");
  // Connection: close is honoured.
  client.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(client.read().body(), "hello world");
  EXPECT_TRUE(client.closed_by_server());
}

TEST_F(ServerTest, StreamsALargeRequestBodyInPieces) {
  start();
  constexpr std::size_t kSize = 8 * 1024 * 1024 + 17;
  std::string body = pattern(kSize);
  Client client(port_);
  client.send("PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kSize) +
              "\r\n\r\n");
  client.send(body);
  auto response = client.read();
  EXPECT_EQ(response.result_int(), 200);
  std::string text = response.body();
  EXPECT_TRUE(text.starts_with(std::to_string(kSize) + " ")) << text;
  EXPECT_TRUE(text.ends_with(" ok")) << text;
  std::uint64_t pieces = std::stoull(text.substr(text.find(' ') + 1));
  EXPECT_GE(pieces, 8u);

  // The same body chunked, on the same connection.
  std::string chunked = "PUT /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t offset = 0; offset < kSize; offset += 300000) {
    std::size_t length = std::min<std::size_t>(300000, kSize - offset);
    chunked += fmt::format("{:x}\r\n", length) + body.substr(offset, length) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  client.send(chunked);
  auto again = client.read();
  EXPECT_EQ(again.result_int(), 200);
  EXPECT_TRUE(again.body().starts_with(std::to_string(kSize) + " ")) << again.body();
  EXPECT_TRUE(again.body().ends_with(" ok")) << again.body();
}

TEST_F(ServerTest, AnswersExpectContinueBeforeReadingTheBody) {
  start();
  Client client(port_);
  client.send(
      "PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto interim = client.read(true);
  EXPECT_EQ(interim.result_int(), 100);
  client.send(std::string(pattern(5)));
  auto response = client.read();
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(response.body(), "5 1 ok");

  // A handler that answers without reading gets no 100 sent, and the connection closes.
  client.send(
      "PUT /ignore-body HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  auto refused = client.read();
  EXPECT_EQ(refused.result_int(), 401);
  EXPECT_EQ(refused[bhttp::field::connection], "close");
  EXPECT_TRUE(client.closed_by_server());
}

TEST_F(ServerTest, SmallUnreadBodyIsDrainedAndTheConnectionKept) {
  start();
  Client client(port_);
  client.send("PUT /ignore-body HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde");
  EXPECT_EQ(client.read().result_int(), 401);
  client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.read().body(), "hello world");
}

TEST_F(ServerTest, StreamsResponsesChunkedAndWithLength) {
  start();
  Client client(port_);
  std::string expected = pattern(100 * 65536);
  client.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  auto chunked = client.read();
  EXPECT_EQ(chunked.result_int(), 200);
  EXPECT_TRUE(chunked.chunked());
  EXPECT_EQ(chunked[bhttp::field::content_type], "application/octet-stream");
  EXPECT_TRUE(chunked.body() == expected);
  client.send("GET /stream?sized HTTP/1.1\r\nHost: x\r\n\r\n");
  auto sized = client.read();
  EXPECT_FALSE(sized.chunked());
  EXPECT_EQ(sized[bhttp::field::content_length], std::to_string(expected.size()));
  EXPECT_TRUE(sized.body() == expected);
  client.send("HEAD /stream?sized HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = client.read(true);
  EXPECT_EQ(head[bhttp::field::content_length], std::to_string(expected.size()));
  client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.read().body(), "hello world");
}

// Full answers byte for byte: the status line, the handler's fields in their order, the
// length, and the Connection field that the request's persistence asks for.
TEST_F(ServerTest, FullResponsesAreWrittenByteForByte) {
  start();
  const std::string fields = "X-First: 1\r\nContent-Type: text/x\r\nX-Last: 2\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string response;
    bool closes;
  } cases[] = {
      {"HTTP/1.1", "GET /fields HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n" + fields + "Content-Length: 4\r\n\r\ngone", false},
      {"HEAD", "HEAD /fields HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n" + fields + "Content-Length: 4\r\n\r\n", false},
      {"client closes", "GET /fields HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n" + fields + "Content-Length: 4\r\nConnection: close\r\n\r\ngone",
       true},
      {"handler closes", "GET /fields?close HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nX-First: 1\r\nContent-Type: text/x\r\nX-Last: 2\r\n"
       "Content-Length: 4\r\nConnection: close\r\n\r\ngone",
       true},
      {"HTTP/1.0", "GET /fields HTTP/1.0\r\n\r\n",
       "HTTP/1.0 404 Not Found\r\n" + fields + "Content-Length: 4\r\n\r\ngone", true},
      {"HTTP/1.0 kept alive", "GET /fields HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 404 Not Found\r\n" + fields +
           "Content-Length: 4\r\nConnection: keep-alive\r\n\r\ngone",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    client.send(c.request);
    EXPECT_EQ(client.read_raw(c.response.size()), c.response);
    if (c.closes) {
      EXPECT_TRUE(client.closed_by_server());
      continue;
    }
    client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.read().body(), "hello world");
  }
}

TEST_F(ServerTest, Http10StreamWithoutLengthEndsWithTheConnection) {
  start();
  Client client(port_);
  client.send("GET /stream HTTP/1.0\r\n\r\n");
  auto response = client.read();
  EXPECT_EQ(response.version(), 10u);
  EXPECT_FALSE(response.chunked());
  EXPECT_FALSE(response.has_content_length());
  EXPECT_TRUE(response.body() == pattern(100 * 65536));
  EXPECT_TRUE(client.closed_by_server());
}

// A body sent from a file arrives whole in every framing and keeps the connection, and a
// file shorter than its body breaks that response alone.
TEST_F(ServerTest, StreamsFileBodiesInEveryFraming) {
  write_file();
  start();
  const std::string expected = pattern(kFileSize);
  struct Case {
    const char* name;
    const char* request;
    bool chunked;
    bool closes;
  } cases[] = {
      {"chunked", "GET /file HTTP/1.1\r\nHost: x\r\n\r\n", true, false},
      {"with length", "GET /file?sized HTTP/1.1\r\nHost: x\r\n\r\n", false, false},
      {"HTTP/1.0", "GET /file HTTP/1.0\r\n\r\n", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    client.send(c.request);
    auto response = client.read();
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.chunked(), c.chunked);
    EXPECT_TRUE(response.body() == expected) << response.body().size();
    if (c.closes) {
      EXPECT_TRUE(client.closed_by_server());
      continue;
    }
    client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.read().body(), "hello world");
  }
  for (const char* target : {"/file?short", "/file?short,sized"}) expect_broken_body(port_, target);
}

// A body of many small file ranges and spans arrives byte for byte: framed per write, or
// under one size line for the bytes it announced. A body that falls short of its
// announcement, or runs past it, breaks that response and ends without the last chunk.
TEST_F(ServerTest, BodiesOfManyPiecesKeepTheirBytesAndAnnouncedFraming) {
  write_file();
  start();
  const std::string expected = pattern(kFileSize);
  for (const char* target : {"/pieces", "/pieces?announced"}) {
    SCOPED_TRACE(target);
    Client client(port_);
    client.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    auto response = client.read();
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_TRUE(response.chunked());
    EXPECT_TRUE(response.body() == expected) << response.body().size();
    client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.read().body(), "hello world");
  }
  {
    // The wire: the head, one size line, the bytes, and the last chunk.
    Client client(port_);
    client.send("GET /pieces?announced HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string head;
    while (!head.ends_with("\r\n\r\n")) head += client.read_raw(1);
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
    std::string size_line = fmt::format("{:x}\r\n", kFileSize);
    EXPECT_EQ(client.read_raw(size_line.size()), size_line);
    EXPECT_TRUE(client.read_raw(kFileSize) == expected);
    EXPECT_EQ(client.read_raw(7), "\r\n0\r\n\r\n");
  }
  for (const char* target : {"/pieces?over", "/pieces?under"}) expect_broken_body(port_, target);
}

TEST_F(ServerTest, DisconnectWhileTheHandlerWaitsDestroysItsFrame) {
  start();
  {
    Client client(port_);
    client.send("POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
    ASSERT_TRUE(wait_for(*wait_started_));
    EXPECT_FALSE(wait_destroyed_->load());
    client.close();
  }
  EXPECT_TRUE(wait_for(*wait_destroyed_));
}

TEST_F(ServerTest, DisconnectMidBodyDestroysTheHandlerFrame) {
  start();
  {
    Client client(port_);
    client.send("PUT /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n");
    client.send(pattern(100000));
    ASSERT_TRUE(wait_for(*slow_read_));
    client.close();
  }
  EXPECT_TRUE(wait_for(*slow_destroyed_));
}

TEST_F(ServerTest, DisconnectMidResponseDropsTheBodyStream) {
  start();
  {
    Client client(port_);
    client.send("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n");
    bhttp::response_parser<bhttp::buffer_body> parser;
    std::vector<char> block(100000);
    parser.get().body().data = block.data();
    parser.get().body().size = block.size();
    client.read_some_into(parser);
    EXPECT_EQ(parser.get().result_int(), 200);
    EXPECT_FALSE(endless_destroyed_->load());
    client.close();
  }
  EXPECT_TRUE(wait_for(*endless_destroyed_));
}

TEST_F(ServerTest, OversizedHeadIsRefusedWith431) {
  ServerOptions options;
  options.header_limit = 4096;
  start(options);
  Client client(port_);
  client.send("GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n");
  auto response = client.read();
  EXPECT_EQ(response.result_int(), 431);
  EXPECT_TRUE(client.closed_by_server());
  // A head within the limit is fine.
  Client other(port_);
  other.send("GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(3000, 'a') + "\r\n\r\n");
  EXPECT_EQ(other.read().result_int(), 200);
}

TEST_F(ServerTest, MalformedRequestIsRefusedWith400) {
  start();
  Client client(port_);
  client.send("GET /hello HTTP/1.1\r\nHost x\r\n\r\n");
  EXPECT_EQ(client.read().result_int(), 400);
  EXPECT_TRUE(client.closed_by_server());
}

TEST_F(ServerTest, CountsOpenConnections) {
  start();
  Client client(port_);
  client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  client.read();
  EXPECT_EQ(runtime_.stats().open_connections.load(), 1);
  EXPECT_EQ(runtime_.stats().requests_in_flight.load(), 0);
  client.close();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (runtime_.stats().open_connections.load() != 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(runtime_.stats().open_connections.load(), 0);
}

// Fields of every size a client may send, in the head and in a chunked body's framing. None
// may end the process: each is answered, and a fresh connection is served normally after it.
TEST_F(ServerTest, OversizedFieldsAreRefusedAndTheServerGoesOn) {
  start();
  constexpr std::size_t kMax = RequestParser::kFieldLimit;
  auto get_with = [](const std::string& fields) {
    return "GET /hello HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n";
  };
  auto chunked = [](const std::string& chunk_line, const std::string& trailer) {
    return "PUT /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk_line +
           "\r\n" + pattern(5) + "\r\n0\r\n" + trailer + "\r\n";
  };
  struct Case {
    std::string name;
    std::string request;
    unsigned status;
  };
  std::vector<Case> cases = {
      {"value at the limit", get_with("X-Big: " + std::string(kMax, 'a') + "\r\n"), 200},
      {"value one past the limit", get_with("X-Big: " + std::string(kMax + 1, 'a') + "\r\n"), 431},
      {"value far past the limit", get_with("X-Big: " + std::string(200000, 'a') + "\r\n"), 431},
      {"name at the limit", get_with(std::string(kMax, 'n') + ": v\r\n"), 200},
      {"name one past the limit", get_with(std::string(kMax + 1, 'n') + ": v\r\n"), 431},
      {"host", "GET /hello HTTP/1.1\r\nHost: " + std::string(70000, 'h') + "\r\n\r\n", 431},
      {"many fields within the head limit", get_with([] {
         std::string fields;
         for (int i = 0; i < 4000; ++i) fields += "X-F" + std::to_string(i) + ": value\r\n";
         return fields;
       }()),
       200},
      {"trailer value past the limit",
       chunked("5", "X-Trailer: " + std::string(kMax + 1, 't') + "\r\n"), 400},
      {"trailer name past the limit", chunked("5", std::string(70000, 'n') + ": v\r\n"), 400},
      {"trailer section past the head limit",
       chunked("5",
               [] {
                 std::string fields;
                 for (int i = 0; i < 300; ++i) fields += "X-T: " + std::string(1000, 't') + "\r\n";
                 return fields;
               }()),
       400},
      {"small trailer", chunked("5", "X-Trailer: fine\r\n"), 200},
      {"chunk extension longer than a field", chunked("5;ext=" + std::string(70000, 'e'), ""), 200},
      {"chunk extension past the head limit", chunked("5;ext=" + std::string(300000, 'e'), ""),
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Client client(port_);
      client.send(c.request);
      auto response = client.read();
      EXPECT_EQ(response.result_int(), c.status) << response.body();
    }
    Client next(port_);
    next.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    auto normal = next.read();
    EXPECT_EQ(normal.result_int(), 200);
    EXPECT_EQ(normal.body(), "hello world");
  }
}

// An exception thrown while a response is being sent ends that connection only.
TEST_F(ServerTest, ExceptionInsideAConnectionClosesItAndTheServerGoesOn) {
  start();
  expect_broken_body(port_, "/throwing");
  Client next(port_);
  next.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(next.read().body(), "hello world");
}

// A handler that throws gets a 500 and the connection closes, whether the request had a body
// (the handler runs beside the disconnect watch) or not (it runs in the connection's task).
TEST_F(ServerTest, AThrowingHandlerIsAnsweredWith500) {
  start();
  for (const char* request : {"GET /throw HTTP/1.1\r\nHost: x\r\n\r\n",
                              "POST /throw HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"}) {
    SCOPED_TRACE(request);
    Client client(port_);
    client.send(request);
    auto response = client.read();
    EXPECT_EQ(response.result_int(), 500);
    EXPECT_EQ(response.body(), "Internal Server Error");
    EXPECT_TRUE(client.closed_by_server());
  }
  Client next(port_);
  next.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(next.read().body(), "hello world");
  EXPECT_EQ(runtime_.stats().requests_in_flight.load(), 0);
}

// A client that ends its sending side once the whole request is out still gets the answer,
// whether the handler answers at once, after a pause, or after reading a body.
TEST_F(ServerTest, HalfClosedClientGetsItsResponse) {
  start();
  struct Case {
    std::string name;
    std::string request;
    std::string body;
  };
  std::vector<Case> cases = {
      {"immediate", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", "hello world"},
      {"paused", "POST /pause HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "paused abc"},
      {"chunked body",
       "POST /pause HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nab\r\n1\r\nc\r\n0\r\n\r\n",
       "paused abc"},
  };
  for (int round = 0; round < 5; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " round " + std::to_string(round));
      Client client(port_);
      client.send(c.request);
      client.shutdown_send();
      auto response = client.read_final();
      EXPECT_EQ(response.result_int(), 200);
      EXPECT_EQ(response.body(), c.body);
      EXPECT_TRUE(client.closed_by_server());
    }
  }
}

// At its connection cap the server leaves new clients waiting, and serves them once a
// connection has closed.
TEST_F(ServerTest, AcceptingPausesAtTheConnectionCap) {
  ServerOptions options;
  options.max_connections = 2;
  start(options);
  auto first = std::make_unique<Client>(port_);
  Client second(port_);
  second.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(second.read().result_int(), 200);
  Client waiting(port_);
  waiting.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_FALSE(waiting.answered_within(300ms));
  EXPECT_EQ(server_->open_connections(), 2u);
  first.reset();
  ASSERT_TRUE(waiting.answered_within(5000ms));
  EXPECT_EQ(waiting.read().body(), "hello world");
}

TEST(ConnectionLimit, LeavesAQuarterOfTheDescriptorsForOtherUses) {
  EXPECT_EQ(connection_limit_for(1024), 768u);
  EXPECT_EQ(connection_limit_for(20000), 15000u);
  EXPECT_EQ(connection_limit_for(100), 36u);
  EXPECT_EQ(connection_limit_for(50), 1u);
}

// A buffered body must be complete within the time limit counted from the end of its head;
// the connection of one that is not closes.
TEST_F(ServerTest, BufferedBodyPastItsTimeLimitEndsTheConnection) {
  ServerOptions options;
  options.buffered_body_time_limit = 300ms;
  options.io_timeout = 10s;
  start(options);
  Client client(port_);
  auto started = std::chrono::steady_clock::now();
  client.send("PUT /buffer HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
  // Byte by byte, each read well within the per-read time-out.
  for (int i = 0; i < 2; ++i) {
    client.send("a");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (buffer_failure().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_NE(buffer_failure().find("timeout"), std::string::npos) << buffer_failure();
  // A body that arrives in time is buffered as before.
  Client other(port_);
  other.send("PUT /buffer HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde");
  EXPECT_EQ(other.read().body(), "5");
}

// A connection that waits for its client longer than the time-outs allow is closed: idle
// between requests, a head that trickles in, a body that stops, a response the client does
// not read. The limits hold within the checking granularity (a quarter of the shortest
// time-out here), never before they have passed.
TEST_F(ServerTest, WaitsForTheClientEndAtTheirTimeLimits) {
  ServerOptions options;
  options.header_timeout = 400ms;
  options.io_timeout = 400ms;
  start(options);
  struct Case {
    const char* name;
    std::function<void(Client&)> provoke;
    // The last send of `provoke` happened this long after it began (the limit counts from
    // the start of the wait).
    std::chrono::milliseconds waited_before;
  };
  const std::vector<Case> cases = {
      {"idle after a response",
       [](Client& client) {
         client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
         EXPECT_EQ(client.read().body(), "hello world");
       },
       0ms},
      {"idle before any request", [](Client&) {}, 0ms},
      {"a head that trickles in",
       [](Client& client) {
         client.send("GET /hello HTTP/1.1\r\n");
         for (int i = 0; i < 3; ++i) {
           std::this_thread::sleep_for(100ms);
           client.send("X-Slow: 1\r\n");
         }
       },
       300ms},
      {"a body that stops",
       [](Client& client) {
         client.send("PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123");
       },
       0ms},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Client client(port_);
    test.provoke(client);
    auto waiting_since = std::chrono::steady_clock::now();
    // No answer and no close before the limit (less what the provoking part spent).
    EXPECT_FALSE(client.answered_within(
        std::chrono::duration_cast<std::chrono::milliseconds>(300ms - test.waited_before)));
    ASSERT_TRUE(client.answered_within(3000ms));
    if (std::string_view(test.name) == "a body that stops") {
      // The handler saw its body fail; its answer cannot reach a closed connection.
      EXPECT_NE(client.read_failure(), boost::system::error_code());
    } else {
      EXPECT_TRUE(client.closed_by_server());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - waiting_since, 2000ms);
  }
  // A response that the client does not read: the write waits for room in vain, the
  // connection is closed and the body stream dropped.
  Client stalled(port_);
  stalled.send("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(wait_for(*endless_destroyed_, 5000ms));
}

// The time limits apply to waits for the client only: a handler that works longer than all
// of them is answered, and a client that keeps sending requests keeps its connection for
// longer than the idle limit.
TEST_F(ServerTest, BusyConnectionsOutliveTheTimeLimits) {
  ServerOptions options;
  options.header_timeout = 300ms;
  options.io_timeout = 300ms;
  options.buffered_body_time_limit = 300ms;
  start(options);
  Client client(port_);
  for (int i = 0; i < 2; ++i) {
    client.send("GET /linger HTTP/1.1\r\nHost: x\r\n\r\n");
    auto response = client.read();
    EXPECT_EQ(response.result_int(), 200);
    EXPECT_EQ(response.body(), "lingered ");
  }
  // A handler that reads its whole body and then works past the limits.
  client.send("POST /linger HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(client.read().body(), "lingered abc");
  auto started = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - started < 1200ms) {
    client.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client.read().body(), "hello world");
    std::this_thread::sleep_for(150ms);
  }
  // A body that arrives slowly but with every read inside the limit.
  client.send("PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n");
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(150ms);
    client.send(std::string(1, static_cast<char>(i)));
  }
  auto uploaded = client.read();
  EXPECT_EQ(uploaded.result_int(), 200);
  EXPECT_EQ(uploaded.body(), "3 3 ok");
}

// Buffered bodies share one budget: while it is spent, other bodies are refused with 503 (and
// a body that would need more than is left fails too); what is given back serves the next.
TEST_F(ServerTest, BufferedBodiesShareTheServerBudget) {
  ServerOptions options;
  options.buffered_body_budget = 64 * 1024;
  start(options);
  Client holder(port_);
  holder.send("PUT /buffer HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
  holder.send(pattern(60000));
  // It holds blocks of 4, 8, 16 and 32 KiB: 4 KiB of the budget are left.
  constexpr std::size_t kHeld = 61440;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (server_->buffered_body_bytes() < kHeld && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(server_->buffered_body_bytes(), kHeld);
  {
    Client refused(port_);
    refused.send("PUT /buffer HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + pattern(5000));
    EXPECT_EQ(refused.read().result_int(), 503);
    Client small(port_);
    small.send("PUT /buffer HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde");
    EXPECT_EQ(small.read().body(), "5");
  }
  holder.send(pattern(40000));
  EXPECT_EQ(holder.read().result_int(), 503);
  Client next(port_);
  next.send("PUT /buffer HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde");
  auto response = next.read();
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(response.body(), "5");
  EXPECT_EQ(server_->buffered_body_bytes(), 0u);
  // A chunked body of unknown length is held to the same budget and route limit.
  next.send("PUT /buffer HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
            fmt::format("{:x}\r\n", 50000) + pattern(50000) + "\r\n0\r\n\r\n");
  EXPECT_EQ(next.read().body(), "50000");
}

}  // namespace
}  // namespace kelvor::server::http
