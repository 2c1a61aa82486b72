/*
 * Runs a real server on a loopback port and checks its HTTP/2 behaviour through a client built on
 * nghttp2's client session. Http2Test::start() registers the test routes and starts the listener
 * on the runtime; a test then queues requests on an H2Client, whose frames move only inside
 * run_until(), on the test's own thread. nghttp2 callbacks collect what arrives for each stream,
 * and the tests compare that with counters and flags the handlers update. These are atomics
 * because handlers run on runtime threads. Options and together_ have to be set before start(), as
 * the listener is running once it returns.
 */
#include "http/http2.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "http/test_support.h"
#include "kelvor/core/runtime.h"

namespace kelvor::server::http {
namespace {

using test_support::FrameGuard;
using test_support::wait_for;

using namespace std::chrono_literals;

// Makes a timer wait return its error code as a value instead of throwing it; the polling handlers
// below drop that value and test their condition again.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Shared, so that a coroutine frame or a body stream on the server's side and the test can each
// hold it without depending on who goes first.
std::shared_ptr<std::atomic<bool>> flag() { return std::make_shared<std::atomic<bool>>(false); }

// The byte at absolute position n is n % 251, so any piece can be made or checked from its offset
// alone. 251 does not divide the power-of-two block sizes, so a lost, repeated or swapped block
// shows: the second 64 KiB block starts with 65536 % 251 = 25, not 0.
std::string pattern(std::size_t length, std::size_t from = 0) {
  std::string out(length, '\0');
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<char>((from + i) % 251);
  return out;
}

// Yields `count` blocks of `size` bytes of pattern(); counts the bytes it has produced; fails
// (as an I/O error) instead of yielding block `fail_at`.
class CountingStream final : public ByteStream {
 public:
  // The default fail_at is never reached, because index_ stops at count.
  CountingStream(std::size_t count, std::size_t size,
                 std::shared_ptr<std::atomic<std::size_t>> produced,
                 std::shared_ptr<std::atomic<bool>> destroyed, std::size_t fail_at = SIZE_MAX)
      : count_(count),
        size_(size),
        produced_(std::move(produced)),
        guard_{std::move(destroyed)},
        fail_at_(fail_at) {}
  // The failure is tested before the end, so fail_at equal to count fails instead of ending the
  // body, while a larger one has no effect. With count 40 and fail_at 10, blocks 0 to 9 (655360
  // bytes) are yielded and the next call fails.
  asio::awaitable<IoResult<std::optional<Bytes>>> next() override {
    if (index_ == fail_at_) co_return fail(IoError::other("storage went away"));
    if (index_ == count_) co_return std::optional<Bytes>();
    std::string block = pattern(size_, index_ * size_);
    ++index_;
    // Counts bytes when they are made, not when they are sent, so the total includes what the
    // server still holds back.
    produced_->fetch_add(block.size());
    co_return std::optional<Bytes>(Bytes::copy_from(std::string_view(block)));
  }

 private:
  std::size_t count_;
  std::size_t size_;
  std::shared_ptr<std::atomic<std::size_t>> produced_;
  // Goes with the stream, which is how a test learns that the server has dropped the response
  // body.
  FrameGuard guard_;
  std::size_t fail_at_;
  std::size_t index_ = 0;
};

// An HTTP/2 client on nghttp2's client session over a blocking socket, driven by run_until.
class H2Client {
 public:
  // What has arrived for one stream. Status 0 means no final response head has come, and
  // error_code says something only once closed is true.
  struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
    bool closed = false;
    std::uint32_t error_code = 0;
  };
  // A request body: sent from `data`, but no further than `limit` until limit is raised.
  struct Upload {
    std::string data;
    // Bytes already handed to nghttp2, which asks for them only as far as the send windows allow;
    // the server may not have read them yet.
    std::size_t offset = 0;
    std::size_t limit = SIZE_MAX;
    bool deferred = false;
  };

  // `window`: the client's stream and connection receive windows. With `auto_window` false
  // the client never opens them again: it stops reading.
  explicit H2Client(std::uint16_t port, std::uint32_t window = 1 << 24, bool auto_window = true) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      ADD_FAILURE() << "connect failed";
    }
    nghttp2_session_callbacks* callbacks;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
    nghttp2_option* option;
    nghttp2_option_new(&option);
    // Without automatic updates nghttp2 sends no WINDOW_UPDATE for received data, so the server
    // can send one window's worth and no more.
    if (!auto_window) nghttp2_option_set_no_auto_window_update(option, 1);
    // nghttp2 refuses to send header blocks above a much smaller default, which would stop the
    // oversized heads in this client before the server saw them. The largest has 400 fields of
    // 3000 bytes, about 1.2 MB, and fits in 4 MiB.
    nghttp2_option_set_max_send_header_block_length(option, 4 * 1024 * 1024);
    nghttp2_session_client_new2(&session_, callbacks, this, option);
    // The session has taken over the settings in the option and callback objects, so both can be
    // freed here.
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    // Only queued here; the first run_until() sends it after the preface, which nghttp2's client
    // session writes itself.
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
    // SETTINGS_INITIAL_WINDOW_SIZE changes stream windows only. The connection (stream 0) starts
    // at the protocol's 65535 bytes and needs its own update, or it would hold all streams
    // together to that amount.
    if (window > 65535) {
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                            static_cast<std::int32_t>(window));
    }
  }
  // Sends no GOAWAY; the server just sees the socket close.
  ~H2Client() {
    nghttp2_session_del(session_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Submits a request; `fields` are sent as given (pseudo-fields included, in order).
  std::int32_t submit(std::vector<std::pair<std::string, std::string>> fields,
                      std::shared_ptr<Upload> upload = nullptr) {
    // The entries point into `fields`, which must stay unchanged until nghttp2_submit_request
    // returns. With NGHTTP2_NV_FLAG_NONE nghttp2 makes its own copies of names and values.
    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : fields) {
      nva.push_back({reinterpret_cast<uint8_t*>(name.data()),
                     reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    // nghttp2 keeps this raw pointer and passes it to on_read for as long as the body is being
    // sent.
    provider.source.ptr = upload.get();
    provider.read_callback = on_read;
    std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                             upload ? &provider : nullptr, this);
    // Keeps the body alive for on_read even if the caller drops its own pointer. Entries stay
    // until the client is destroyed.
    if (upload) uploads_[id] = std::move(upload);
    // Creates the entry at once, so the stream reads as open with status 0 before any frame
    // arrives.
    answers_[id];
    return id;
  }
  std::int32_t get(std::string path, std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", "GET"}, {":scheme", "http"}, {":authority", "localhost"}, {":path", path}};
    for (auto& field : extra) fields.push_back(field);
    return submit(std::move(fields));
  }

  // After on_read has returned NGHTTP2_ERR_DEFERRED, nghttp2 does not ask for that body again
  // until this call, so raising an upload's limit alone sends nothing.
  void resume(std::int32_t id) { nghttp2_session_resume_data(session_, id); }
  // Queues the RST_STREAM; it leaves with the next run_until().
  void reset(std::int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }

  // Exchanges frames until `done` holds, the connection ends, or `limit` passes.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // `done` runs between frames, outside nghttp2's callbacks, so it may itself submit requests
      // or pings. It is called several times per turn.
      if (done()) return true;
      for (;;) {
        const uint8_t* data;
        // Drains everything that can be sent before waiting for input. The returned memory is
        // valid only until the next call, so send_all() has to finish with it first. A result of 0
        // means nothing is queued or flow control holds the rest back.
        ssize_t size = nghttp2_session_mem_send(session_, &data);
        if (size <= 0) break;
        if (!send_all(data, size)) {
          eof_ = true;
          // Asks `done` once more, because a condition may be waiting for eof() itself.
          return done();
        }
      }
      // Sending can fulfil the condition as well: it advances upload offsets and closes streams
      // the client resets.
      if (done()) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd poller{fd_, POLLIN, 0};
      // Waits 20 ms at most, even with much time left, because many conditions watch atomics that
      // server threads change without any frame reaching this socket.
      int ready = ::poll(&poller, 1, static_cast<int>(std::min<long>(left.count(), 20)));
      if (ready > 0) {
        char buffer[65536];
        ssize_t got = ::recv(fd_, buffer, sizeof(buffer), 0);
        // An orderly close (0) and a connection reset (-1) both count as the end of the
        // connection.
        if (got <= 0) {
          eof_ = true;
          return done();
        }
        // Runs on_header, on_data and on_close on this thread. A negative result is a fatal
        // session error, after which the session cannot go on.
        if (nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buffer), got) < 0) {
          eof_ = true;
          return done();
        }
      }
    }
  }
  bool closed(std::int32_t id) { return answers_[id].closed; }
  bool run_until_closed(std::int32_t id, std::chrono::milliseconds limit = 10000ms) {
    return run_until([&] { return answers_[id].closed; }, limit);
  }
  // The reference stays valid while further requests are submitted, since a std::map does not move
  // its entries.
  Answer& answer(std::int32_t id) { return answers_[id]; }
  bool eof() const { return eof_; }
  nghttp2_session* session() { return session_; }

 private:
  bool send_all(const uint8_t* data, ssize_t size) {
    while (size > 0) {
      // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error; otherwise SIGPIPE would end the whole test process.
      ssize_t sent = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data += sent;
      size -= sent;
    }
    return true;
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<H2Client*>(user);
    std::string field(reinterpret_cast<const char*>(name), namelen);
    std::string text(reinterpret_cast<const char*>(value), valuelen);
    Answer& answer = self->answers_[frame->hd.stream_id];
    if (field == ":status") {
      int status = std::stoi(text);
      // Interim 1xx heads are passed over, so a non-zero status is that of the final response.
      if (status >= 200) answer.status = status;
    } else {
      answer.headers[field] = text;
    }
    return 0;
  }
  static int on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                     void* user) {
    static_cast<H2Client*>(user)->answers_[id].body.append(reinterpret_cast<const char*>(data),
                                                           len);
    return 0;
  }
  // Called for streams that end normally, with NGHTTP2_NO_ERROR, and for those reset by either
  // side, with the code of the reset.
  static int on_close(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    Answer& answer = static_cast<H2Client*>(user)->answers_[id];
    answer.closed = true;
    answer.error_code = code;
    return 0;
  }
  static ssize_t on_read(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                         nghttp2_data_source* source, void*) {
    auto* upload = static_cast<Upload*>(source->ptr);
    std::size_t end = std::min(upload->data.size(), upload->limit);
    // Tested before the limit, so an empty or fully sent body ends the stream instead of being
    // deferred.
    if (upload->offset >= upload->data.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    // Leaves the stream open without END_STREAM. With 1 MiB of data and a limit of 100 KiB, 102400
    // bytes go out and the server then waits for more.
    if (upload->offset >= end) return NGHTTP2_ERR_DEFERRED;
    std::size_t n = std::min(length, end - upload->offset);
    std::memcpy(buf, upload->data.data() + upload->offset, n);
    upload->offset += n;
    // Marks the end together with the last bytes, so no empty DATA frame has to follow.
    if (upload->offset == upload->data.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Answer> answers_;
  std::map<std::int32_t, std::shared_ptr<Upload>> uploads_;
  bool eof_ = false;
};

class Http2Test : public ::testing::Test {
 protected:
  // Call once per test, before creating a client, since port_ is set here. A failed ASSERT leaves
  // only this function, not the test that called it.
  void start(ServerOptions options = {}) {
    Router router;
    router.route(Method::get, "/hello", [](Request& request) -> asio::awaitable<Response> {
      Response response = Response::text(Status::ok, "hello world");
      response.headers().set("X-Version", std::to_string(request.version()));
      response.headers().set("X-Uri-Host", request.uri_host().value_or("-"));
      // Set on purpose: the field belongs to HTTP/1.1, and a test checks that it does not reach an
      // HTTP/2 client.
      response.headers().set(Field::connection, "keep-alive");
      co_return response;
    });
    // Reads the body in pieces: answers "<bytes> <checksum-ok>"; `upload_read_` counts the
    // bytes read so far, and a read waits while `upload_gate_` is shut.
    router.route(Method::put, "/upload", [this](Request& request) -> asio::awaitable<Response> {
      // Lives in the coroutine frame, so upload_destroyed_ tells when the handler is gone, whether
      // it finished or was cancelled.
      FrameGuard guard{upload_destroyed_};
      std::vector<std::uint8_t> buffer(16 * 1024);
      std::uint64_t total = 0;
      bool matches = true;
      for (;;) {
        // Polls instead of blocking, because this thread also serves the connection.
        while (!upload_gate_->load()) {
          asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
          co_await timer.async_wait(kTuple);
        }
        auto count = co_await request.body().read_some(buffer);
        if (!count) co_return Response::text(Status::bad_request, count.error().to_string());
        if (*count == 0) break;
        for (std::size_t i = 0; i < *count; ++i) {
          // Compares with pattern() at the absolute offset, however the reads were cut. If 16384
          // bytes came before, the first byte must be 16384 % 251 = 69.
          matches = matches && buffer[i] == static_cast<std::uint8_t>((total + i) % 251);
        }
        total += *count;
        upload_read_->store(total);
      }
      co_return Response::text(Status::ok, std::to_string(total) + " " + (matches ? "ok" : "bad"));
    });
    // Returns without touching the request body, so the answer is ready while the client may still
    // be sending.
    router.route(Method::put, "/ignore-body", [](Request&) -> asio::awaitable<Response> {
      co_return Response::text(Status::unauthorized, "no");
    });
    // `/stream/<blocks>/<fail-at>`: blocks of 64 KiB, sized, failing at a block if asked.
    router.route(
        Method::get, "/stream/:count/:fail", [this](Request& request) -> asio::awaitable<Response> {
          std::size_t count = std::stoul(request.params()[0].raw);
          std::size_t fail_at = std::stoul(request.params()[1].raw);
          // The announced length is that of the full body even when a block will fail:
          // /stream/40/10 promises 2621440 bytes and produces 655360.
          co_return Response::streamed(
              Status::ok,
              std::make_unique<CountingStream>(count, 65536, produced_, stream_destroyed_, fail_at),
              count * 65536, "application/octet-stream");
        });
    // Waits until the connection's other requests have arrived too: answers once `waiting_`
    // reaches the expected count.
    router.route(Method::get, "/together", [this](Request&) -> asio::awaitable<Response> {
      // Each request counts itself before waiting, so none is answered until together_ requests
      // are in their handlers at the same time.
      waiting_->fetch_add(1);
      while (waiting_->load() < together_) {
        asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
        co_await timer.async_wait(kTuple);
      }
      co_return Response::text(Status::ok, "together");
    });
    // Blocks a worker of the blocking pool for 300 ms: cancellation cannot cut that short.
    router.route(Method::get, "/busy", [this](Request&) -> asio::awaitable<Response> {
      busy_started_->fetch_add(1);
      // Holds its own share of the counter instead of `this`, since the sleep goes on after the
      // handler's stream has been reset.
      auto sleep = [ended = busy_ended_] {
        std::this_thread::sleep_for(300ms);
        ended->fetch_add(1);
        return 1;
      };
      int slept = co_await spawn_blocking(sleep);
      co_return Response::text(Status::ok, std::to_string(slept));
    });
    router.route(Method::get, "/throw", [](Request&) -> asio::awaitable<Response> {
      throw std::runtime_error("handler broke");
      // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
      // the call itself rather than the awaited handler.
      co_return Response::text(Status::ok, "never");
    });
    // Port 0 lets the system choose a free port, which is read back below.
    auto server = Server::bind(runtime_.context(0).get_executor(),
                               tcp::endpoint(asio::ip::address_v4::loopback(), 0),
                               router.into_service(), options);
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
    port_ = server_->local_endpoint().port();
    // Started only after server_ holds the server, which has to outlive the serving coroutine.
    spawn_detached(runtime_.context(0).get_executor(), server_->serve());
  }

  // Handlers use the fixture through `this`, so the runtime is stopped before the members are
  // destroyed.
  void TearDown() override { runtime_.stop(); }

  // The declared length has to match the upload's data, and the pseudo-fields have to come before
  // content-length.
  std::vector<std::pair<std::string, std::string>> put(std::string path, std::size_t length) {
    return {{":method", "PUT"},
            {":scheme", "http"},
            {":authority", "localhost"},
            {":path", std::move(path)},
            {"content-length", std::to_string(length)}};
  }

  Runtime runtime_{2, 2};
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::shared_ptr<std::atomic<bool>> upload_destroyed_ = flag();
  // Open by default; a test that needs a handler which does not read shuts it before sending its
  // request.
  std::shared_ptr<std::atomic<bool>> upload_gate_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<std::uint64_t>> upload_read_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::size_t>> produced_ =
      std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<std::atomic<bool>> stream_destroyed_ = flag();
  std::shared_ptr<std::atomic<int>> waiting_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> busy_started_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> busy_ended_ = std::make_shared<std::atomic<int>>(0);
  // A plain int that handlers read on runtime threads, so set it before start() and leave it alone
  // afterwards.
  int together_ = 1;
};

TEST_F(Http2Test, PrefaceSelectsHttp2AndOtherBytesStayHttp1) {
  start();
  H2Client client(port_);
  auto id = client.submit({{":method", "GET"},
                           {":scheme", "http"},
                           {":authority", "example.org:8080"},
                           {":path", "/hello"}});
  auto bare = client.get("/hello");
  auto host_only = client.submit(
      {{":method", "GET"}, {":scheme", "http"}, {":path", "/hello"}, {"host", "example.net"}});
  auto no_host = client.submit({{":method", "GET"}, {":scheme", "http"}, {":path", "/hello"}});
  ASSERT_TRUE(client.run_until([&] {
    return client.closed(id) && client.closed(bare) && client.closed(host_only) &&
           client.closed(no_host);
  }));
  auto& answer = client.answer(id);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "hello world");
  EXPECT_EQ(answer.headers["x-version"], "20");
  EXPECT_EQ(answer.headers["content-length"], "11");
  EXPECT_EQ(answer.headers["content-type"], "text/plain; charset=utf-8");
  // Connection-specific fields are not sent over HTTP/2.
  EXPECT_EQ(answer.headers.count("connection"), 0u);
  // The authority is the request's URI host, without its port; without one there is none,
  // and the Host field is the request's host. A request with neither is malformed: nghttp2
  // resets its stream before any handler sees it.
  EXPECT_EQ(answer.headers["x-uri-host"], "example.org");
  EXPECT_EQ(client.answer(bare).headers["x-uri-host"], "localhost");
  EXPECT_EQ(client.answer(host_only).status, 200);
  EXPECT_EQ(client.answer(host_only).headers["x-uri-host"], "-");
  EXPECT_EQ(client.answer(no_host).status, 0);
  EXPECT_EQ(client.answer(no_host).error_code, NGHTTP2_PROTOCOL_ERROR);

  // The same listener still speaks HTTP/1.1, also to a client whose first bytes look alike.
  for (std::string_view request : {std::string_view("GET /hello HTTP/1.1\r\nHost: a\r\n"
                                                    "Connection: close\r\n\r\n"),
                                   std::string_view("PRI /hello HTTP/1.1\r\nHost: a\r\n"
                                                    "Connection: close\r\n\r\n")}) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::string reply;
    char buffer[4096];
    // Both requests ask for Connection: close, so the server's close ends this loop.
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) reply.append(buffer, got);
    ::close(fd);
    // "PRI /" parts from the preface's "PRI *" at the fifth byte. The request is then plain
    // HTTP/1.1 with a method that /hello does not have, hence 405.
    std::string status = request.starts_with("GET") ? "HTTP/1.1 200" : "HTTP/1.1 405";
    EXPECT_TRUE(reply.starts_with(status)) << reply;
  }
}

TEST_F(Http2Test, HundredStreamsRunAtOnceOnOneConnection) {
  together_ = 100;
  start();
  H2Client client(port_);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 100; ++i) ids.push_back(client.get("/together"));
  // Each handler waits for all the others, so they can only finish if all run at once.
  ASSERT_TRUE(client.run_until([&] {
    for (auto id : ids) {
      if (!client.closed(id)) return false;
    }
    return true;
  }));
  for (auto id : ids) {
    EXPECT_EQ(client.answer(id).status, 200);
    EXPECT_EQ(client.answer(id).body, "together");
  }
}

TEST_F(Http2Test, StreamsBeyondTheLimitAreRefused) {
  ServerOptions options;
  options.http2_max_streams = 4;
  start(options);
  H2Client client(port_);
  std::vector<std::int32_t> ids;
  // All six leave in the first flush, before this client has read the server's SETTINGS. Later
  // nghttp2 would itself hold back requests above an announced limit and nothing would be refused.
  for (int i = 0; i < 6; ++i) ids.push_back(client.get("/busy"));
  ASSERT_TRUE(client.run_until([&] { return client.closed(ids[4]) && client.closed(ids[5]); }));
  for (int i = 4; i < 6; ++i) EXPECT_EQ(client.answer(ids[i]).error_code, NGHTTP2_REFUSED_STREAM);
  // The resets must come after all four handlers have begun their blocking work, or busy_ended_
  // might never reach 4.
  ASSERT_TRUE(client.run_until([&] { return busy_started_->load() == 4; }));
  // Resetting its streams gives the client no room for more work while their handlers are
  // still running (these cannot be interrupted): a new stream is refused.
  for (int i = 0; i < 4; ++i) client.reset(ids[i]);
  // For the client the four streams are gone once their resets are sent, so it does send this
  // request; the refusal shows that the server still counts the running handlers.
  auto next = client.get("/hello");
  ASSERT_TRUE(client.run_until_closed(next));
  EXPECT_EQ(client.answer(next).error_code, NGHTTP2_REFUSED_STREAM);
  EXPECT_EQ(client.answer(next).status, 0);
  // Once they have ended (their tasks unwind right after the blocking work), streams are
  // served again.
  ASSERT_TRUE(client.run_until([&] { return busy_ended_->load() == 4; }));
  // 0 means no request has been made yet, as stream 0 is the connection itself.
  std::int32_t later = 0;
  EXPECT_TRUE(client.run_until(
      [&] {
        // busy_ended_ rises slightly before the handlers' tasks are gone, so an early attempt may
        // still be refused. Each closed attempt without a 200 is followed by a new one, with one
        // open at a time.
        if (later != 0 && client.closed(later) && client.answer(later).status == 200) return true;
        if (later == 0 || client.closed(later)) later = client.get("/hello");
        return false;
      },
      2000ms));
}

TEST_F(Http2Test, UploadReadsNoFasterThanTheHandler) {
  ServerOptions options;
  // Smaller than the connection window, so the stream's window is the one that limits the upload.
  options.http2_stream_window = 64 * 1024;
  options.http2_connection_window = 128 * 1024;
  start(options);
  upload_gate_->store(false);
  H2Client client(port_);
  auto upload = std::make_shared<H2Client::Upload>();
  upload->data = pattern(4 * 1024 * 1024);
  auto id = client.submit(put("/upload", upload->data.size()), upload);
  // While the handler reads nothing, the client can send no more than the stream's window.
  client.run_until([] { return false; }, 300ms);
  EXPECT_LE(upload->offset, 64u * 1024);
  EXPECT_GT(upload->offset, 0u);
  // The remaining data passes only if the server keeps reopening the window: 4 MiB is 64 windows
  // of 64 KiB.
  upload_gate_->store(true);
  ASSERT_TRUE(client.run_until_closed(id));
  EXPECT_EQ(client.answer(id).status, 200);
  EXPECT_EQ(client.answer(id).body, std::to_string(upload->data.size()) + " ok");
}

TEST_F(Http2Test, ResetMidUploadCancelsTheHandler) {
  start();
  H2Client client(port_);
  auto upload = std::make_shared<H2Client::Upload>();
  upload->data = pattern(1024 * 1024);
  upload->limit = 100 * 1024;
  auto id = client.submit(put("/upload", upload->data.size()), upload);
  ASSERT_TRUE(client.run_until([&] { return upload_read_->load() == 100 * 1024; }));
  // The handler is still waiting for the missing bytes, so its end further down is the work of the
  // reset.
  EXPECT_FALSE(upload_destroyed_->load());
  client.reset(id);
  ASSERT_TRUE(client.run_until([&] { return upload_destroyed_->load(); }));
  // The connection goes on serving.
  auto next = client.get("/hello");
  ASSERT_TRUE(client.run_until_closed(next));
  EXPECT_EQ(client.answer(next).status, 200);
}

TEST_F(Http2Test, AnAnswerBeforeTheBodyEndsTheStreamWithoutError) {
  start();
  H2Client client(port_);
  auto upload = std::make_shared<H2Client::Upload>();
  upload->data = pattern(8 * 1024 * 1024);
  auto ignored = client.submit(put("/ignore-body", upload->data.size()), upload);
  ASSERT_TRUE(client.run_until_closed(ignored));
  EXPECT_EQ(client.answer(ignored).status, 401);
  // The server ends the stream with NO_ERROR after its full answer, which HTTP/2 allows for
  // telling a client to stop sending a body that is not needed.
  EXPECT_EQ(client.answer(ignored).error_code, NGHTTP2_NO_ERROR);
  // The unread bytes were given back to the connection's window: another upload completes.
  auto again = std::make_shared<H2Client::Upload>();
  again->data = pattern(2 * 1024 * 1024);
  auto id = client.submit(put("/upload", again->data.size()), again);
  ASSERT_TRUE(client.run_until_closed(id));
  EXPECT_EQ(client.answer(id).body, std::to_string(again->data.size()) + " ok");
}

TEST_F(Http2Test, StreamedResponses) {
  start();
  struct Case {
    std::string path;
    std::size_t body;          // bytes the client gets
    std::uint32_t error_code;  // how the stream ends
    bool head_sent;            // whether the response head reaches the client
  } cases[] = {
      {"/stream/40/999", 40 * 65536, NGHTTP2_NO_ERROR, true},
      // A body that fails midway is reset, never ended as if complete.
      {"/stream/40/10", 10 * 65536, NGHTTP2_INTERNAL_ERROR, true},
      // Failing before its first block, the reset may overtake the head.
      {"/stream/40/0", 0, NGHTTP2_INTERNAL_ERROR, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    H2Client client(port_);
    auto id = client.get(c.path);
    ASSERT_TRUE(client.run_until_closed(id));
    auto& answer = client.answer(id);
    EXPECT_EQ(answer.error_code, c.error_code);
    if (c.head_sent) {
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.headers["content-length"], std::to_string(40 * 65536));
    }
    // Only a complete body has an exact size. A reset may discard blocks that were produced but
    // not yet sent, so the failing cases have just an upper bound.
    if (c.error_code == NGHTTP2_NO_ERROR) {
      EXPECT_EQ(answer.body, pattern(c.body));
    } else {
      EXPECT_LE(answer.body.size(), c.body);
    }
  }
  H2Client client(port_);
  // HEAD is answered through the GET route: same head and length, but no body bytes.
  auto head = client.submit(
      {{":method", "HEAD"}, {":scheme", "http"}, {":authority", "a"}, {":path", "/stream/40/999"}});
  ASSERT_TRUE(client.run_until_closed(head));
  EXPECT_EQ(client.answer(head).status, 200);
  EXPECT_EQ(client.answer(head).headers["content-length"], std::to_string(40 * 65536));
  EXPECT_EQ(client.answer(head).body, "");
}

TEST_F(Http2Test, ResetMidBodyDropsTheStream) {
  start();
  H2Client client(port_, 256 * 1024);
  // 100000 blocks are about 6.5 GB, so the body cannot end on its own during the test, and the
  // failing block lies beyond the last one.
  auto id = client.get("/stream/100000/999999");
  ASSERT_TRUE(client.run_until([&] { return client.answer(id).body.size() >= 128 * 1024; }));
  client.reset(id);
  ASSERT_TRUE(client.run_until([&] { return stream_destroyed_->load(); }));
  auto next = client.get("/hello");
  ASSERT_TRUE(client.run_until_closed(next));
  EXPECT_EQ(client.answer(next).status, 200);
}

TEST_F(Http2Test, AClientThatStopsReadingHoldsNoMoreThanItsWindow) {
  ServerOptions options;
  options.io_timeout = 500ms;
  start(options);
  // The client's windows stay at 64 KiB and are never opened again.
  H2Client client(port_, 65535, false);
  auto id = client.get("/stream/100000/999999");
  // Shorter than the 500 ms io_timeout, so the stream is stalled but not yet reset when checked.
  // The bound below is 65535 + 131072 + 65536 = 262143 bytes, one less than four blocks, so at
  // most three may have been produced.
  client.run_until([] { return false; }, 300ms);
  // What the body produced: what the window let through, and what waits to be sent.
  EXPECT_LE(produced_->load(), 65535u + 128 * 1024 + 65536);
  EXPECT_FALSE(stream_destroyed_->load());
  // Past the write time-out the stalled stream is reset and its body dropped.
  ASSERT_TRUE(client.run_until_closed(id, 3000ms));
  EXPECT_EQ(client.answer(id).error_code, NGHTTP2_CANCEL);
  // The client can see the reset before the server's thread has destroyed the body, hence the
  // wait.
  EXPECT_TRUE(wait_for(*stream_destroyed_));
}

TEST_F(Http2Test, OversizedHeadsAreRefused) {
  start();
  struct Case {
    const char* name;
    std::size_t fields;
    std::size_t value_size;
    bool repeated;  // one field over and over: HPACK sends it as a one-byte index
    bool connection_survives;
  } cases[] = {
      {"~270 KiB of distinct fields: 431", 34, 8000, false, true},
      {"~300 KiB decoded from a few KiB on the wire: 431", 100, 3000, true, true},
      {"over 1 MiB decoded: not decoded further, the connection ends", 400, 3000, true, false},
      {"more CONTINUATION frames than a head within the limit needs", 60, 8000, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H2Client client(port_);
    // Shows that the connection works before the large head is sent, so what follows is due to
    // that head.
    auto id = client.get("/hello");
    ASSERT_TRUE(client.run_until_closed(id));
    EXPECT_EQ(client.answer(id).status, 200);
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", "GET"}, {":scheme", "http"}, {":authority", "a"}, {":path", "/hello"}};
    std::string value(c.value_size, 'v');
    // A repeated x-big entry takes 3000 + 5 + 32 = 3037 bytes, which fits HPACK's default
    // 4096-byte table, so later copies shrink to an index while still decoding in full: 100 of
    // them give 300000 bytes. Distinct names have to be sent with their values each time.
    for (std::size_t i = 0; i < c.fields; ++i) {
      fields.push_back({c.repeated ? std::string("x-big") : "x-big-" + std::to_string(i), value});
    }
    auto big = client.submit(fields);
    // The result is not checked, since either ending may be right; the branches below decide which
    // one the case needs.
    client.run_until([&] { return client.closed(big) || client.eof(); });
    if (c.connection_survives) {
      EXPECT_EQ(client.answer(big).status, 431);
      auto after = client.get("/hello");
      ASSERT_TRUE(client.run_until_closed(after));
      EXPECT_EQ(client.answer(after).status, 200);
    } else {
      EXPECT_EQ(client.answer(big).status, 0);
      EXPECT_TRUE(client.run_until([&] { return client.eof(); }, 3000ms));
    }
  }
}

TEST_F(Http2Test, HandlerExceptionsAnswer500AndPingFloodsEndTheConnection) {
  start();
  H2Client client(port_);
  auto id = client.get("/throw");
  ASSERT_TRUE(client.run_until_closed(id));
  EXPECT_EQ(client.answer(id).status, 500);
  auto next = client.get("/hello");
  ASSERT_TRUE(client.run_until_closed(next));
  EXPECT_EQ(client.answer(next).status, 200);

  // A client that pings without end loses its connection, however fast it reads the answers.
  std::uint8_t payload[8] = {};
  // The condition is also the flood: every evaluation queues 50 more pings, which the next pass of
  // run_until() sends while it goes on reading the answers.
  bool ended = client.run_until(
      [&] {
        for (int i = 0; i < 50; ++i)
          nghttp2_submit_ping(client.session(), NGHTTP2_FLAG_NONE, payload);
        // After a GOAWAY, with no stream open, nghttp2 no longer wants to read. That counts as the
        // end even if the socket has not closed yet.
        return client.eof() || !nghttp2_session_want_read(client.session());
      },
      5000ms);
  EXPECT_TRUE(ended);
}

TEST_F(Http2Test, AnIdleConnectionIsClosed) {
  ServerOptions options;
  options.header_timeout = 200ms;
  start(options);
  H2Client client(port_);
  // A served request comes first, so the time-out is tested on a connection that has fallen idle,
  // not on one that never sent a request.
  auto id = client.get("/hello");
  ASSERT_TRUE(client.run_until_closed(id));
  EXPECT_TRUE(client.run_until(
      [&] { return client.eof() || !nghttp2_session_want_read(client.session()); }, 3000ms));
}

}  // namespace
}  // namespace kelvor::server::http
