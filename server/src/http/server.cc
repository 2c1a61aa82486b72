#include "http/server.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <optional>

#include "kelvor/core/log.h"
#include "kelvor/core/runtime.h"

namespace kelvor::server::http {

namespace beast = boost::beast;

namespace {

constexpr std::string_view kTarget = "kelvor_server::http";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

RuntimeStats* stats() {
  Runtime* runtime = Runtime::current();
  return runtime != nullptr ? &runtime->stats() : nullptr;
}

// Counts an open connection for its lifetime.
class ConnectionCount {
 public:
  ConnectionCount() : stats_(stats()) {
    if (stats_ != nullptr) stats_->open_connections++;
  }
  ~ConnectionCount() {
    if (stats_ != nullptr) stats_->open_connections--;
  }
  ConnectionCount(const ConnectionCount&) = delete;
  ConnectionCount& operator=(const ConnectionCount&) = delete;

 private:
  RuntimeStats* stats_;
};

void copy_fields(const Fields& from, Fields& to) {
  for (const auto& field : from) {
    if (field.name() != Field::unknown) {
      to.insert(field.name(), field.value());
    } else {
      to.insert(field.name_string(), field.value());
    }
  }
}

bool iequals(std::string_view a, std::string_view b) {
  return beast::iequals(beast::string_view(a.data(), a.size()),
                        beast::string_view(b.data(), b.size()));
}

// Errors of a connection that went away before or while it was accepted.
bool is_connection_error(const boost::system::error_code& error) {
  return error == asio::error::connection_aborted || error == asio::error::connection_reset ||
         error == asio::error::connection_refused;
}

}  // namespace

// The per-connection state shared by the connection task and the request body readers.
class Connection {
 public:
  Connection(tcp::socket socket, const ServerOptions& options)
      : stream(std::move(socket)), options(options), body_signal(stream.get_executor()) {}

  Request make_request(const std::shared_ptr<Connection>& self);

  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
  ServerOptions options;
  // Bumped when a request has been answered: its body readers stop working.
  std::uint64_t generation = 0;
  bool expect_continue = false;
  bool continue_sent = false;
  bool body_failed = false;
  // Cancelled when the body has been read to its end (or failed).
  asio::steady_timer body_signal;

  bool body_complete() const { return parser->is_done() && !body_failed; }
};

namespace {

asio::awaitable<IoResult<void>> send_continue(std::shared_ptr<Connection> c) {
  c->stream.expires_after(c->options.io_timeout);
  auto [error, written] = co_await asio::async_write(
      c->stream, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
  if (error) co_return fail(IoError::from_code(error));
  co_return IoResult<void>{};
}

// One parse step of the body into `out`; may produce no body bytes (framing only).
asio::awaitable<IoResult<std::size_t>> parse_body_step(std::shared_ptr<Connection> c,
                                                       std::span<std::uint8_t> out) {
  auto& body = c->parser->get().body();
  body.data = out.data();
  body.size = out.size();
  c->stream.expires_after(c->options.io_timeout);
  auto [error, ignored] = co_await bhttp::async_read_some(c->stream, c->buffer, *c->parser, kTuple);
  auto& after = c->parser->get().body();
  std::size_t produced = out.size() - after.size;
  after.data = nullptr;
  after.size = 0;
  if (error == bhttp::error::need_buffer) error = {};
  if (error) co_return fail(IoError::from_code(error));
  co_return produced;
}

// Reads body bytes into `out`: at least one unless the body has ended (0).
asio::awaitable<IoResult<std::size_t>> read_body(std::shared_ptr<Connection> c,
                                                 std::span<std::uint8_t> out) {
  if (c->body_failed) co_return fail(IoError::other("the request body could not be read"));
  if (out.empty() || c->parser->is_done()) co_return std::size_t{0};
  if (c->expect_continue && !c->continue_sent) {
    c->continue_sent = true;
    auto sent = co_await send_continue(c);
    if (!sent) {
      c->body_failed = true;
      c->body_signal.cancel();
      co_return fail(std::move(sent).error());
    }
  }
  if (c->buffer.capacity() < c->options.body_read_buffer) {
    c->buffer.reserve(c->options.body_read_buffer);
  }
  for (;;) {
    auto step = co_await parse_body_step(c, out);
    if (!step) {
      c->body_failed = true;
      c->body_signal.cancel();
      co_return step;
    }
    if (c->parser->is_done()) c->body_signal.cancel();
    if (*step > 0 || c->parser->is_done()) co_return step;
  }
}

class ConnectionBody final : public AsyncRead {
 public:
  ConnectionBody(std::shared_ptr<Connection> connection, std::uint64_t generation)
      : connection_(std::move(connection)), generation_(generation) {}

  asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    if (connection_->generation != generation_) {
      co_return fail(IoError::other("the request has already been answered"));
    }
    co_return co_await read_body(connection_, buffer);
  }

 private:
  std::shared_ptr<Connection> connection_;
  std::uint64_t generation_;
};

}  // namespace

Request Connection::make_request(const std::shared_ptr<Connection>& self) {
  const auto& head = parser->get();
  Fields headers;
  copy_fields(head, headers);
  Request request(head.method(), std::string(head.target()), std::move(headers),
                  std::make_unique<ConnectionBody>(self, generation), head.version());
  if (head.method() == Method::unknown) request.method_string_ = std::string(head.method_string());
  auto expect = head.find(Field::expect);
  expect_continue =
      head.version() >= 11 && expect != head.end() &&
      iequals(std::string_view(expect->value().data(), expect->value().size()), "100-continue");
  return request;
}

namespace {

asio::awaitable<Response> call_service(std::shared_ptr<const Handler> service, Request& request) {
  co_return co_await (*service)(request);
}

// Completes when the client has gone away while its request is being handled: once the body
// has been read, the connection is watched for end of stream (a peek, nothing is consumed).
asio::awaitable<void> watch_disconnect(std::shared_ptr<Connection> c) {
  asio::steady_timer forever(c->stream.get_executor());
  for (;;) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    if (c->body_failed) {
      // The handler sees the failure itself.
      forever.expires_at(asio::steady_timer::time_point::max());
      co_await forever.async_wait(kTuple);
      continue;
    }
    if (!c->parser->is_done()) {
      c->body_signal.expires_at(asio::steady_timer::time_point::max());
      co_await c->body_signal.async_wait(kTuple);
      continue;
    }
    auto [error] = co_await c->stream.socket().async_wait(tcp::socket::wait_read, kTuple);
    auto after = co_await asio::this_coro::cancellation_state;
    if (after.cancelled() != asio::cancellation_type::none) co_return;
    if (error) co_return;
    char byte;
    ssize_t peeked = ::recv(c->stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0) co_return;
    if (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
    if (peeked > 0) {
      // The next request is already arriving; nothing more to learn until this one ends.
      forever.expires_at(asio::steady_timer::time_point::max());
      co_await forever.async_wait(kTuple);
    }
  }
}

// Runs the service beside the disconnect watch. Nothing when the client went away first (the
// handler has then been cancelled and its frame destroyed).
asio::awaitable<std::optional<Response>> run_service(std::shared_ptr<Connection> c,
                                                     std::shared_ptr<const Handler> service,
                                                     Request& request) {
  RuntimeStats* figures = stats();
  if (figures != nullptr) figures->requests_in_flight++;
  auto executor = co_await asio::this_coro::executor;
  auto [order, service_error, response, watch_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, call_service(service, request), asio::deferred),
          asio::co_spawn(executor, watch_disconnect(c), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (figures != nullptr) figures->requests_in_flight--;
  (void)watch_error;
  if (order[0] == 1) co_return std::nullopt;
  if (service_error) {
    KELVOR_ERROR(kTarget, "request handler failed with an exception");
    Response failed = Response::text(Status::internal_server_error, "Internal Server Error");
    failed.headers().set(Field::connection, "close");
    co_return failed;
  }
  co_return std::move(response);
}

// Discards what is left of the body, up to the drain limit. True when it has ended.
asio::awaitable<bool> drain_body(std::shared_ptr<Connection> c) {
  std::vector<std::uint8_t> scratch(16 * 1024);
  std::size_t total = 0;
  while (!c->parser->is_done()) {
    auto count = co_await read_body(c, scratch);
    if (!count) co_return false;
    total += *count;
    if (total > c->options.drain_limit) co_return false;
  }
  co_return true;
}

template <class Message>
asio::awaitable<bool> write_message(std::shared_ptr<Connection> c, Message& message) {
  c->stream.expires_after(c->options.io_timeout);
  auto [error, written] = co_await bhttp::async_write(c->stream, message, kTuple);
  co_return !error;
}

asio::awaitable<bool> write_full(std::shared_ptr<Connection> c, Response response, bool head,
                                 unsigned version, bool keep_alive) {
  if (head) {
    bhttp::response<bhttp::empty_body> message{response.status(), version};
    copy_fields(response.headers(), message);
    message.content_length(response.body().size());
    message.keep_alive(keep_alive);
    co_return co_await write_message(c, message);
  }
  bhttp::response<bhttp::string_body> message{response.status(), version,
                                              std::move(response.mutable_body())};
  copy_fields(response.headers(), message);
  message.prepare_payload();
  message.keep_alive(keep_alive);
  co_return co_await write_message(c, message);
}

// Streams the body block by block, each block written before the next is pulled. A stream
// error or a length mismatch ends the connection (the response cannot be finished).
asio::awaitable<bool> write_streamed(std::shared_ptr<Connection> c, Response response, bool head,
                                     unsigned version, bool keep_alive) {
  StreamBody body = response.take_stream();
  if (head || !body.stream) {
    bhttp::response<bhttp::empty_body> message{response.status(), version};
    copy_fields(response.headers(), message);
    if (body.length) message.content_length(*body.length);
    if (!body.stream) message.content_length(0);
    message.keep_alive(keep_alive);
    co_return co_await write_message(c, message);
  }
  bhttp::response<bhttp::buffer_body> message{response.status(), version};
  copy_fields(response.headers(), message);
  if (body.length) {
    message.content_length(*body.length);
  } else if (version >= 11) {
    message.erase(Field::content_length);
    message.chunked(true);
  } else {
    keep_alive = false;  // an HTTP/1.0 body without length ends with the connection
  }
  message.keep_alive(keep_alive);
  message.body().data = nullptr;
  message.body().more = true;
  bhttp::response_serializer<bhttp::buffer_body> serializer{message};
  c->stream.expires_after(c->options.io_timeout);
  auto [head_error, head_written] =
      co_await bhttp::async_write_header(c->stream, serializer, kTuple);
  if (head_error) co_return false;
  std::uint64_t sent = 0;
  for (;;) {
    auto next = co_await body.stream->next();
    if (!next) {
      KELVOR_ERROR(kTarget, "response body failed: {}", next.error().to_string());
      co_return false;
    }
    if (!*next) break;
    Bytes block = std::move(**next);
    if (block.empty()) continue;
    sent += block.size();
    if (body.length && sent > *body.length) {
      KELVOR_ERROR(kTarget, "response body is longer than its declared length");
      co_return false;
    }
    message.body().data = const_cast<std::uint8_t*>(block.data());
    message.body().size = block.size();
    message.body().more = true;
    c->stream.expires_after(c->options.io_timeout);
    auto [error, written] = co_await bhttp::async_write(c->stream, serializer, kTuple);
    if (error && error != bhttp::error::need_buffer) co_return false;
  }
  if (body.length && sent != *body.length) {
    KELVOR_ERROR(kTarget, "response body is shorter than its declared length");
    co_return false;
  }
  message.body().data = nullptr;
  message.body().size = 0;
  message.body().more = false;
  c->stream.expires_after(c->options.io_timeout);
  auto [end_error, end_written] = co_await bhttp::async_write(c->stream, serializer, kTuple);
  co_return !end_error;
}

asio::awaitable<bool> write_response(std::shared_ptr<Connection> c, Response response, bool head,
                                     unsigned version, bool keep_alive) {
  if (response.is_stream()) {
    co_return co_await write_streamed(c, std::move(response), head, version, keep_alive);
  }
  co_return co_await write_full(c, std::move(response), head, version, keep_alive);
}

// The answer to a request head that could not be read, if any is due.
std::optional<Response> head_error_response(const boost::system::error_code& error) {
  if (error == bhttp::error::header_limit) {
    return Response::text(Status::request_header_fields_too_large, "");
  }
  if (error.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
      error != bhttp::error::end_of_stream && error != bhttp::error::partial_message) {
    return Response::text(Status::bad_request, "");
  }
  return std::nullopt;
}

// Serves one request. True when the connection stays open for the next one.
asio::awaitable<bool> serve_one(std::shared_ptr<Connection> c,
                                std::shared_ptr<const Handler> service) {
  c->parser.emplace();
  c->parser->header_limit(static_cast<std::uint32_t>(c->options.header_limit));
  c->parser->body_limit(boost::none);
  c->expect_continue = false;
  c->continue_sent = false;
  c->body_failed = false;
  c->stream.expires_after(c->options.header_timeout);
  auto [error, ignored] =
      co_await bhttp::async_read_header(c->stream, c->buffer, *c->parser, kTuple);
  if (error) {
    std::optional<Response> rejection = head_error_response(error);
    if (rejection) co_await write_full(c, std::move(*rejection), false, 11, false);
    co_return false;
  }
  Request request = c->make_request(c);
  bool head = request.method() == Method::head;
  unsigned version = request.version();
  bool keep_alive = c->parser->keep_alive();
  std::optional<Response> response = co_await run_service(c, service, request);
  c->generation++;
  if (!response) co_return false;
  bool complete = c->body_complete();
  if (!complete && !c->body_failed && !(c->expect_continue && !c->continue_sent)) {
    complete = co_await drain_body(c);
  }
  if (!complete) keep_alive = false;
  if (response->header(Field::connection) == std::optional<std::string_view>("close")) {
    keep_alive = false;
  }
  bool written = co_await write_response(c, std::move(*response), head, version, keep_alive);
  co_return written&& keep_alive;
}

// Closes the connection; unread input is read away briefly first so that the close does not
// reset the connection before the client has read the last response.
asio::awaitable<void> close_connection(std::shared_ptr<Connection> c) {
  boost::system::error_code ignored;
  auto& socket = c->stream.socket();
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::vector<std::uint8_t> scratch(16 * 1024);
  std::size_t total = 0;
  c->stream.expires_after(std::chrono::seconds(2));
  while (total < 4 * 1024 * 1024 && socket.is_open()) {
    auto [error, count] = co_await c->stream.async_read_some(asio::buffer(scratch), kTuple);
    if (error) break;
    total += count;
  }
  socket.close(ignored);
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Handler> service,
                                       ServerOptions options) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto connection = std::make_shared<Connection>(std::move(socket), options);
  ConnectionCount count;
  for (;;) {
    bool keep = co_await serve_one(connection, service);
    if (!keep) break;
  }
  co_await close_connection(connection);
}

Server::Server(tcp::acceptor acceptor, Handler service, ServerOptions options)
    : acceptor_(std::move(acceptor)),
      service_(std::make_shared<const Handler>(std::move(service))),
      options_(options) {}

Server::~Server() = default;

Result<std::unique_ptr<Server>, std::error_code> Server::bind(asio::any_io_executor executor,
                                                              const tcp::endpoint& endpoint,
                                                              Handler service,
                                                              ServerOptions options) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return fail(std::error_code(error));
  return std::unique_ptr<Server>(new Server(std::move(acceptor), std::move(service), options));
}

tcp::endpoint Server::local_endpoint() const {
  boost::system::error_code ignored;
  return acceptor_.local_endpoint(ignored);
}

asio::awaitable<void> Server::serve() {
  asio::steady_timer pause(acceptor_.get_executor());
  for (;;) {
    Runtime* runtime = Runtime::current();
    tcp::socket socket = runtime != nullptr ? tcp::socket(runtime->next_context())
                                            : tcp::socket(acceptor_.get_executor());
    auto [error] = co_await acceptor_.async_accept(socket, kTuple);
    if (error == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (error) {
      if (is_connection_error(error)) continue;
      KELVOR_ERROR(kTarget, "accept error: {}", error.message());
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(kTuple);
      continue;
    }
    auto executor = socket.get_executor();
    spawn_detached(executor, serve_connection(std::move(socket), service_, options_),
                   std::string(kTarget));
  }
}

}  // namespace kelvor::server::http
