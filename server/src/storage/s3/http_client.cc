/*
 * Sends HTTP/1.1 requests over plain or TLS connections and keeps finished connections for reuse.
 * A send takes an idle connection for the origin or opens one, runs one exchange on it, and tries
 * again on a fresh one if a reused connection proves closed. The answer is collected into memory
 * or, for a 2xx when asked, handed out as a stream that owns the connection until the body ends.
 * The pool is shared state behind a mutex, reference-counted so that streams and running sends can
 * outlive the client.
 */
#include "storage/s3/http_client.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <map>
#include <mutex>

namespace kelvor::server::storage::s3 {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// Makes an awaited operation return its error code in a tuple instead of throwing, so that
// failures can travel in a Result.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kMaxWholeBody = 16 * 1024 * 1024;
constexpr std::size_t kStreamBlock = 128 * 1024;
constexpr std::size_t kMaxIdlePerOrigin = 8;
// Idle connections older than this are dropped rather than reused: services close idle
// keep-alive connections after a while, and a request on a dead one costs a retry.
constexpr auto kMaxIdle = std::chrono::seconds(20);

// A failed exchange; `connection_closed` when the service had closed the connection before
// any of the answer arrived (a kept-alive connection it dropped), so sending again is safe.
struct ExchangeFailure {
  std::string message;
  bool connection_closed = false;
};
using StepResult = Result<void, ExchangeFailure>;

// The codes under which a peer's close shows up while reading or writing. Other errors, timeouts
// among them, are not taken as a sign of a stale connection.
bool is_closed_connection(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted;
}

// Once connect() has succeeded, exactly one of `plain` and `secure` is set, and users branch on
// `secure`. The buffer belongs to the connection rather than to one exchange, because a read can
// pull in bytes beyond the current message. `executor` records where the stream was created, which
// take() checks.
struct Connection {
  asio::any_io_executor executor;
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> secure;
  beast::flat_buffer buffer;
  std::chrono::steady_clock::time_point idle_since;

  beast::tcp_stream& lowest() { return secure ? beast::get_lowest_layer(*secure) : *plain; }
};
using ConnectionPtr = std::unique_ptr<Connection>;

std::string origin_key(const HttpOrigin& origin) {
  return fmt::format("{}://{}:{}", origin.tls ? "https" : "http", origin.host, origin.port);
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

template <class Stream, class Message>
asio::awaitable<StepResult> write_message(Stream& stream, Message& message) {
  auto [ec, n] = co_await http::async_write(stream, message, kTuple);
  (void)n;
  if (ec) {
    co_return fail(ExchangeFailure{fmt::format("error sending request: {}", ec.message()),
                                   is_closed_connection(ec)});
  }
  co_return StepResult{};
}

using Parser = http::response_parser<http::buffer_body>;

template <class Stream>
asio::awaitable<StepResult> read_header(Stream& stream, beast::flat_buffer& buffer,
                                        Parser& parser) {
  auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  (void)n;
  if (ec) {
    // got_some() is false only while no byte of the answer has been parsed. Once some has arrived,
    // the service has evidently acted on the request, and a retry is ruled out.
    co_return fail(ExchangeFailure{fmt::format("error reading response: {}", ec.message()),
                                   is_closed_connection(ec) && !parser.got_some()});
  }
  co_return StepResult{};
}

// Reads body bytes into `out` (at most out.size()); returns the count, 0 only at the end.
template <class Stream>
asio::awaitable<Result<std::size_t, std::string>> read_body_some(Stream& stream,
                                                                 beast::flat_buffer& buffer,
                                                                 Parser& parser,
                                                                 std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  std::string failure;
  // A read can consume framing alone, such as a chunk header, and yield no body bytes; looping
  // until there are some keeps 0 meaning the end. `out` must not be empty, or `filled` would stay
  // 0 while body remains.
  while (filled == 0 && !parser.is_done()) {
    auto& body = parser.get().body();
    body.data = out.data();
    body.size = out.size();
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, kTuple);
    (void)n;
    // Beast lowers body.size to the space left: a 131072-byte block with 131000 left has received
    // 72 bytes.
    filled = out.size() - parser.get().body().size;
    // need_buffer only says that `out` is full; the rest of the body comes with the next call.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      failure = fmt::format("error reading response body: {}", ec.message());
      break;
    }
  }
  if (!failure.empty()) co_return fail(std::move(failure));
  co_return filled;
}

}  // namespace

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  explicit Impl(HttpClientOptions opts) : options(std::move(opts)), tls(ssl::context::tls_client) {
    tls.set_default_verify_paths();
    if (options.extra_ca_file_for_test) {
      boost::system::error_code ec;
      tls.load_verify_file(*options.extra_ca_file_for_test, ec);
    }
    tls.set_verify_mode(ssl::verify_peer);
  }

  // Hands out an idle connection for the key, or null. Expired ones met on the way are destroyed.
  // A stream is tied to the executor it was built on, so connections of other executors are passed
  // over and stay in the list.
  ConnectionPtr take(const std::string& key, const asio::any_io_executor& executor) {
    std::lock_guard lock(mutex);
    auto found = idle.find(key);
    if (found == idle.end()) return nullptr;
    auto& list = found->second;
    auto now = std::chrono::steady_clock::now();
    for (auto it = list.begin(); it != list.end();) {
      if (now - (*it)->idle_since > kMaxIdle) {
        it = list.erase(it);
        continue;
      }
      if ((*it)->executor == executor) {
        ConnectionPtr out = std::move(*it);
        list.erase(it);
        return out;
      }
      ++it;
    }
    return nullptr;
  }

  void give(const std::string& key, ConnectionPtr connection) {
    connection->idle_since = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex);
    auto& list = idle[key];
    // Connections are appended, so the front has waited longest; a ninth one pushes it out and the
    // list stays at 8.
    if (list.size() >= kMaxIdlePerOrigin) list.erase(list.begin());
    list.push_back(std::move(connection));
  }

  asio::awaitable<Result<ConnectionPtr, std::string>> connect(HttpOrigin origin);
  asio::awaitable<Result<HttpResponse, ExchangeFailure>> exchange(std::shared_ptr<Impl> self,
                                                                  std::string key,
                                                                  ConnectionPtr connection,
                                                                  const HttpRequest& request,
                                                                  bool stream_body);

  HttpClientOptions options;
  ssl::context tls;
  // Guards `idle`. It is held only inside take() and give(), neither of which suspends, so no
  // coroutine waits while holding it.
  std::mutex mutex;
  std::map<std::string, std::vector<ConnectionPtr>> idle;
};

namespace {

// The body of a 2xx answer as a block stream. The connection goes back to the pool once the
// body has been read to its end and the connection may be kept; dropping the stream early
// closes it.
class BodyStream final : public ByteStream {
 public:
  BodyStream(std::shared_ptr<HttpClient::Impl> owner, std::string key, ConnectionPtr connection,
             std::unique_ptr<Parser> parser)
      : owner_(std::move(owner)),
        key_(std::move(key)),
        connection_(std::move(connection)),
        parser_(std::move(parser)) {}

  asio::awaitable<IoResult<std::optional<Bytes>>> next() override {
    if (!connection_) co_return fail(IoError::other("the body stream has already failed"));
    // The last block is returned before the end is reported, so a caller has to go on until the
    // empty optional for the connection to reach the pool.
    if (parser_->is_done()) {
      finish();
      co_return std::optional<Bytes>{};
    }
    std::vector<std::uint8_t> block(kStreamBlock);
    // A fresh deadline for each block: io_timeout bounds a single step, not the whole download.
    connection_->lowest().expires_after(owner_->options.io_timeout);
    Result<std::size_t, std::string> read = 0;
    if (connection_->secure) {
      read = co_await read_body_some(*connection_->secure, connection_->buffer, *parser_, block);
    } else {
      read = co_await read_body_some(*connection_->plain, connection_->buffer, *parser_, block);
    }
    if (!read) {
      // After a failed read the rest of the body cannot be trusted to line up, so the connection
      // is closed and later calls fail at once.
      connection_.reset();
      co_return fail(IoError::other(std::move(read).error()));
    }
    if (*read == 0) {
      finish();
      co_return std::optional<Bytes>{};
    }
    block.resize(*read);
    co_return std::optional<Bytes>(Bytes(std::move(block)));
  }

 private:
  void finish() {
    if (!connection_) return;
    if (parser_->get().keep_alive()) {
      // Lifts the deadline of the last read so that it does not carry over into the idle time.
      connection_->lowest().expires_never();
      owner_->give(key_, std::move(connection_));
    }
    connection_.reset();
  }

  std::shared_ptr<HttpClient::Impl> owner_;
  std::string key_;
  ConnectionPtr connection_;
  std::unique_ptr<Parser> parser_;
};

}  // namespace

asio::awaitable<Result<ConnectionPtr, std::string>> HttpClient::Impl::connect(HttpOrigin origin) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] =
      co_await resolver.async_resolve(origin.host, std::to_string(origin.port), kTuple);
  if (resolve_error) {
    co_return fail(fmt::format("error resolving {}: {}", origin.host, resolve_error.message()));
  }
  auto connection = std::make_unique<Connection>();
  connection->executor = executor;
  auto stream = std::make_unique<beast::tcp_stream>(executor);
  // Set once and not renewed before the TLS handshake, so connecting and handshaking share one
  // io_timeout. The name lookup above is not covered by it.
  stream->expires_after(options.io_timeout);
  auto [connect_error, endpoint] = co_await stream->async_connect(endpoints, kTuple);
  (void)endpoint;
  if (connect_error) {
    co_return fail(fmt::format("error connecting to {}:{}: {}", origin.host, origin.port,
                               connect_error.message()));
  }
  stream->socket().set_option(tcp::no_delay(true));
  if (!origin.tls) {
    connection->plain = std::move(stream);
    co_return std::move(connection);
  }
  auto secure = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(std::move(*stream), tls);
  // Servers with several certificates choose by this name, so it has to be set before the
  // handshake.
  if (!SSL_set_tlsext_host_name(secure->native_handle(), origin.host.c_str())) {
    co_return fail(std::string("error setting the TLS server name"));
  }
  // Checks that the certificate was issued for this host; a valid chain alone would let another
  // host's certificate pass.
  secure->set_verify_callback(ssl::host_name_verification(origin.host));
  auto [handshake_error] = co_await secure->async_handshake(ssl::stream_base::client, kTuple);
  if (handshake_error) {
    co_return fail(
        fmt::format("TLS handshake with {} failed: {}", origin.host, handshake_error.message()));
  }
  connection->secure = std::move(secure);
  co_return std::move(connection);
}

// Runs one request and answer and consumes the connection: success pools it, closes it or passes
// it to the stream, and failure destroys it. The request is held by reference and its body is sent
// without a copy, so the caller must keep it alive until this completes.
asio::awaitable<Result<HttpResponse, ExchangeFailure>> HttpClient::Impl::exchange(
    std::shared_ptr<Impl> self, std::string key, ConnectionPtr connection,
    const HttpRequest& request, bool stream_body) {
  http::request<http::span_body<const char>> message;
  message.method_string(request.method);
  message.target(request.target);
  message.version(11);
  for (const auto& [name, value] : request.headers) message.set(name, value);
  message.body() = boost::span<const char>(reinterpret_cast<const char*>(request.body.data()),
                                           request.body.size());
  // Derives Content-Length from the body, so the body has to be set first.
  message.prepare_payload();
  message.keep_alive(true);

  connection->lowest().expires_after(options.io_timeout);
  StepResult written;
  if (connection->secure) {
    written = co_await write_message(*connection->secure, message);
  } else {
    written = co_await write_message(*connection->plain, message);
  }
  if (!written) co_return fail(std::move(written).error());

  auto parser = std::make_unique<Parser>();
  // Beast's default limit would fail large streamed objects; the collecting loop below applies
  // kMaxWholeBody itself.
  parser->body_limit(boost::none);
  parser->header_limit(64 * 1024);
  StepResult header;
  if (connection->secure) {
    header = co_await read_header(*connection->secure, connection->buffer, *parser);
  } else {
    header = co_await read_header(*connection->plain, connection->buffer, *parser);
  }
  if (!header) co_return fail(std::move(header).error());

  HttpResponse response;
  const auto& head = parser->get();
  response.status = head.result_int();
  response.reason = std::string(head.reason());
  for (const auto& field : head) {
    response.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
  }
  // Other answers are collected even when a stream was asked for, which leaves their error text in
  // `body`: 206 / 100 is 2 and streams, 404 / 100 is 4 and does not.
  if (stream_body && response.status / 100 == 2) {
    response.stream = std::make_unique<BodyStream>(std::move(self), std::move(key),
                                                   std::move(connection), std::move(parser));
    co_return std::move(response);
  }

  std::vector<std::uint8_t> block(64 * 1024);
  std::string failure;
  while (!parser->is_done()) {
    connection->lowest().expires_after(options.io_timeout);
    Result<std::size_t, std::string> read = 0;
    if (connection->secure) {
      read = co_await read_body_some(*connection->secure, connection->buffer, *parser, block);
    } else {
      read = co_await read_body_some(*connection->plain, connection->buffer, *parser, block);
    }
    if (!read) {
      failure = std::move(read).error();
      break;
    }
    response.body.append(reinterpret_cast<const char*>(block.data()), *read);
    // Checked after appending, so up to one 64 KiB block beyond the cap may be held before the
    // exchange fails.
    if (response.body.size() > kMaxWholeBody) {
      failure = "response body too large";
      break;
    }
  }
  // The answer had already begun, so the failure is not marked as a closed connection and send()
  // does not retry.
  if (!failure.empty()) co_return fail(ExchangeFailure{std::move(failure), false});
  if (parser->get().keep_alive()) {
    connection->lowest().expires_never();
    give(key, std::move(connection));
  }
  co_return std::move(response);
}

HttpClient::HttpClient(HttpClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

HttpClient::~HttpClient() = default;

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Names were lower-cased when stored and the comparison is exact, so `name` must be
    // lower-case. The first of repeated headers wins.
    if (key == name) return value;
  }
  return std::nullopt;
}

asio::awaitable<Result<HttpResponse, std::string>> HttpClient::send(HttpOrigin origin,
                                                                    HttpRequest request,
                                                                    bool stream_body) {
  std::shared_ptr<Impl> impl = impl_;
  std::string key = origin_key(origin);
  auto executor = co_await asio::this_coro::executor;
  Result<HttpResponse, std::string> outcome = fail(std::string("no attempt made"));
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Only the first attempt may use the pool. The second connects anew, since another idle
    // connection could be just as stale, and `reused` is then false, which rules out a third.
    ConnectionPtr connection = attempt == 0 ? impl->take(key, executor) : nullptr;
    bool reused = connection != nullptr;
    if (!connection) {
      Result<ConnectionPtr, std::string> made = co_await impl->connect(origin);
      if (!made) {
        outcome = fail(std::move(made).error());
        break;
      }
      connection = std::move(made).value();
    }
    std::string attempt_key = key;
    Result<HttpResponse, ExchangeFailure> exchanged = co_await impl->exchange(
        impl, std::move(attempt_key), std::move(connection), request, stream_body);
    if (exchanged) {
      outcome = std::move(exchanged).value();
      break;
    }
    bool retry = reused && exchanged.error().connection_closed;
    outcome = fail(std::move(exchanged.error().message));
    // Only a kept-alive connection that the service had already closed is worth a retry.
    if (!retry) break;
  }
  co_return outcome;
}

}  // namespace kelvor::server::storage::s3
