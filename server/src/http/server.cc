#include "http/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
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
#include <csignal>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "http/http2.h"
#include "http/request_parser.h"
#include "kelvor/core/log.h"
#include "kelvor/core/runtime.h"

namespace kelvor::server::http {

namespace beast = boost::beast;

namespace {

constexpr std::string_view kTarget = "kelvor_server::http";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// A body read asking for at least this many bytes goes straight into the reader's buffer.
constexpr std::size_t kDirectReadMin = 2048;
// Input buffer beyond the head limit: room for the last read that shows the head too large.
constexpr std::size_t kInputSlack = 16 * 1024;
// Between requests, an input buffer grown past this is given back.
constexpr std::size_t kIdleInputCapacity = 16 * 1024;
// How often a server at its connection cap looks for a free place again.
constexpr std::chrono::milliseconds kFullPoll{20};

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

// Moves the response's header fields into the message about to be written; the message must
// not have fields of its own yet.
void move_fields(Response& from, Fields& to) { to = std::move(from.headers()); }

bool iequals(std::string_view a, std::string_view b) {
  return beast::iequals(beast::string_view(a.data(), a.size()),
                        beast::string_view(b.data(), b.size()));
}

// A client that goes away while a file is sent to it with sendfile(2), which has no flag
// against SIGPIPE, must end that one write with EPIPE, not the process.
void ignore_broken_pipes() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Errors of a connection that went away before or while it was accepted.
bool is_connection_error(const boost::system::error_code& error) {
  return error == asio::error::connection_aborted || error == asio::error::connection_reset ||
         error == asio::error::connection_refused;
}

}  // namespace

class ConnectionSlots {
 public:
  explicit ConnectionSlots(std::size_t limit) : limit_(limit) {}

  // Only the acceptor takes places, so a place it sees free stays free until it takes it.
  bool full() const { return open() >= limit_; }
  void take(std::size_t context) {
    open_.fetch_add(1, std::memory_order_relaxed);
    per_context_[context % kContexts].fetch_add(1, std::memory_order_relaxed);
  }
  void give_back(std::size_t context) {
    open_.fetch_sub(1, std::memory_order_relaxed);
    per_context_[context % kContexts].fetch_sub(1, std::memory_order_relaxed);
  }
  std::size_t open() const { return open_.load(std::memory_order_relaxed); }
  std::size_t open_on(std::size_t context) const {
    return per_context_[context % kContexts].load(std::memory_order_relaxed);
  }

 private:
  static constexpr std::size_t kContexts = 256;
  const std::size_t limit_;
  std::atomic<std::size_t> open_{0};
  std::array<std::atomic<std::size_t>, kContexts> per_context_{};
};

namespace {

// One place among a server's open connections; given back when the connection ends.
class SlotLease {
 public:
  SlotLease() = default;
  SlotLease(std::shared_ptr<ConnectionSlots> slots, std::size_t context)
      : slots_(std::move(slots)), context_(context) {
    slots_->take(context_);
  }
  SlotLease(SlotLease&& other) noexcept = default;
  SlotLease& operator=(SlotLease&&) = delete;
  ~SlotLease() {
    if (slots_) slots_->give_back(context_);
  }

 private:
  std::shared_ptr<ConnectionSlots> slots_;
  std::size_t context_ = 0;
};

}  // namespace

class Connection;

namespace {

using Clock = std::chrono::steady_clock;

// The longest time between two looks at the connections of one execution context.
constexpr Clock::duration kSweepTickMax = std::chrono::seconds(1);
constexpr Clock::duration kSweepTickMin = std::chrono::milliseconds(5);

// The time limits of the connections served on one execution context. A connection arms
// a deadline by storing it (no timer per read or write); a periodic sweep ends every wait
// that has outlived its deadline by closing that connection's socket. A wait therefore ends
// between its deadline and one tick after it; the tick is a quarter of the shortest time-out
// of the connections seen on the context, and at most a second. The sweep runs only while
// the context has connections.
class DeadlineSweep final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit DeadlineSweep(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  static DeadlineSweep& of(const asio::any_io_executor& executor) {
    return asio::use_service<DeadlineSweep>(asio::query(executor, asio::execution::context));
  }

  void add(Connection& connection, const asio::any_io_executor& executor,
           Clock::duration shortest_timeout);
  void remove(Connection& connection);

 private:
  void shutdown() override {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    timer_.reset();
  }
  void arm();
  void sweep();

  std::mutex mutex_;
  std::vector<Connection*> connections_;
  std::optional<asio::steady_timer> timer_;
  Clock::duration tick_ = kSweepTickMax;
  bool running_ = false;
  bool stopped_ = false;
};

}  // namespace

// The per-connection state shared by the connection task and the request body readers.
class Connection final : public BodyTransport {
 public:
  Connection(tcp::socket socket, const ServerOptions& options,
             std::shared_ptr<ByteBudget> body_budget)
      : stream(std::move(socket)),
        buffer(input_buffer_limit(options)),
        options(options),
        body_budget(std::move(body_budget)),
        body_signal(stream.get_executor()),
        sweep(DeadlineSweep::of(stream.get_executor())) {
    auto shortest =
        std::min({options.header_timeout, options.io_timeout, options.buffered_body_time_limit});
    sweep.add(*this, stream.get_executor(), shortest);
  }
  ~Connection() override { sweep.remove(*this); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Request make_request(const std::shared_ptr<Connection>& self);
  void set_body_deadline(std::chrono::steady_clock::time_point deadline) override {
    body_deadline = deadline;
  }
  // The time limit of the next reads and writes: `limit` from now.
  void limit(std::chrono::milliseconds limit) { deadline = Clock::now() + limit; }
  // The limit for one read or write of the current request's body.
  void limit_body() {
    auto at = Clock::now() + options.io_timeout;
    if (body_deadline && *body_deadline < at) at = *body_deadline;
    deadline = at;
  }
  // Called by the sweep for a wait past its deadline: the socket closes, which ends the wait.
  void expire() {
    expired = true;
    boost::system::error_code ignored;
    stream.socket().close(ignored);
  }
  // The outcome of a wait: a time-out when the sweep ended it.
  boost::system::error_code outcome(boost::system::error_code error) const {
    if (error && expired) return beast::error::timeout;
    return error;
  }

  beast::tcp_stream stream;
  // Input read but not yet parsed. Its bound also bounds a chunk-size line and a trailer.
  beast::flat_buffer buffer;
  std::optional<RequestParser> parser;
  ServerOptions options;
  std::shared_ptr<ByteBudget> body_budget;
  // Bumped when a request has been answered: its body readers stop working.
  std::uint64_t generation = 0;
  unsigned version = 11;
  bool expect_continue = false;
  bool continue_sent = false;
  bool body_failed = false;
  std::optional<std::chrono::steady_clock::time_point> body_deadline;
  // Cancelled when the body has been read to its end (or failed).
  asio::steady_timer body_signal;
  // The head of the response being written; its capacity is kept from one response to the
  // next.
  std::string head_text;
  // The time limit of the wait in progress (see DeadlineSweep), whether one is in progress,
  // and whether the sweep has ended one. Touched on the connection's context only.
  Clock::time_point deadline = Clock::time_point::max();
  bool waiting = false;
  bool expired = false;
  DeadlineSweep& sweep;
  // This connection's place in the sweep's list.
  std::size_t sweep_index = 0;

  bool body_complete() const { return parser->is_done() && !body_failed; }
};

namespace {

// Marks the connection as waiting for its peer while it lives.
class Waiting {
 public:
  explicit Waiting(Connection& c) : c_(c) { c_.waiting = true; }
  ~Waiting() { c_.waiting = false; }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  Connection& c_;
};

void DeadlineSweep::add(Connection& connection, const asio::any_io_executor& executor,
                        Clock::duration shortest_timeout) {
  std::lock_guard lock(mutex_);
  connection.sweep_index = connections_.size();
  connections_.push_back(&connection);
  Clock::duration tick = std::clamp(shortest_timeout / 4, kSweepTickMin, kSweepTickMax);
  if (tick < tick_) tick_ = tick;
  if (running_ || stopped_) return;
  if (!timer_) timer_.emplace(executor);
  running_ = true;
  arm();
}

void DeadlineSweep::remove(Connection& connection) {
  std::lock_guard lock(mutex_);
  std::size_t index = connection.sweep_index;
  if (index >= connections_.size() || connections_[index] != &connection) return;
  connections_[index] = connections_.back();
  connections_[index]->sweep_index = index;
  connections_.pop_back();
}

void DeadlineSweep::arm() {
  timer_->expires_after(tick_);
  timer_->async_wait([this](const boost::system::error_code& error) {
    if (error == asio::error::operation_aborted) return;
    sweep();
  });
}

void DeadlineSweep::sweep() {
  std::lock_guard lock(mutex_);
  if (stopped_ || !timer_) return;
  Clock::time_point now = Clock::now();
  for (Connection* connection : connections_) {
    if (connection->waiting && !connection->expired && connection->deadline <= now) {
      connection->expire();
    }
  }
  if (connections_.empty()) {
    running_ = false;
    return;
  }
  arm();
}

}  // namespace

namespace {

// Reads more input into the connection's buffer: up to `want` bytes, within its bound.
asio::awaitable<boost::system::error_code> fill_input(const std::shared_ptr<Connection>& c,
                                                      std::size_t want) {
  std::size_t room = c->buffer.max_size() - c->buffer.size();
  std::size_t size = std::min(want, room);
  if (size == 0) co_return bhttp::make_error_code(bhttp::error::buffer_overflow);
  Waiting waiting(*c);
  auto [error, count] = co_await c->stream.async_read_some(c->buffer.prepare(size), kTuple);
  c->buffer.commit(count);
  co_return c->outcome(error);
}

// Reads and parses the request head.
asio::awaitable<boost::system::error_code> read_head(const std::shared_ptr<Connection>& c) {
  c->limit(c->options.header_timeout);
  for (;;) {
    if (c->buffer.size() > 0) {
      boost::system::error_code error;
      std::size_t used = c->parser->put(c->buffer.data(), error);
      c->buffer.consume(used);
      if (!error && c->parser->is_header_done()) co_return error;
      if (error && error != bhttp::error::need_more) co_return error;
    }
    boost::system::error_code error = co_await fill_input(c, beast::read_size(c->buffer, 65536));
    if (error == asio::error::eof) {
      co_return c->parser->got_some() ? bhttp::make_error_code(bhttp::error::partial_message)
                                      : bhttp::make_error_code(bhttp::error::end_of_stream);
    }
    if (error) co_return error;
  }
}

asio::awaitable<IoResult<void>> send_continue(std::shared_ptr<Connection> c) {
  c->limit_body();
  Waiting waiting(*c);
  auto [error, written] = co_await asio::async_write(
      c->stream, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
  if (error) co_return fail(IoError::from_code(c->outcome(error)));
  co_return IoResult<void>{};
}

IoResult<std::size_t> body_failure(const std::shared_ptr<Connection>& c,
                                   boost::system::error_code error) {
  if (error == asio::error::eof) error = bhttp::error::partial_message;
  c->body_failed = true;
  c->body_signal.cancel();
  return fail(IoError::from_code(error));
}

// The outcome of one put() of body input: the bytes produced, or the parse error.
IoResult<std::size_t> after_put(const std::shared_ptr<Connection>& c,
                                boost::system::error_code error) {
  if (error == bhttp::error::need_more || error == bhttp::error::need_buffer) error = {};
  if (error) return body_failure(c, error);
  if (c->parser->is_done()) c->body_signal.cancel();
  return c->parser->body_produced();
}

// Reads body bytes into `out`: at least one unless the body has ended (0).
//
// Input already buffered is parsed first. Then, for a body of known length, the next bytes
// are read straight into `out` and parsed there (the parser only counts them); otherwise they
// go through the connection's buffer, which also keeps framing that a read left incomplete.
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
  for (;;) {
    if (c->buffer.size() > 0) {
      boost::system::error_code error;
      c->parser->set_body_output(out);
      std::size_t used = c->parser->put(c->buffer.data(), error);
      c->buffer.consume(used);
      IoResult<std::size_t> produced = after_put(c, error);
      if (!produced || *produced > 0 || c->parser->is_done()) co_return produced;
    }
    c->limit_body();
    boost::optional<std::uint64_t> remaining = c->parser->content_length_remaining();
    if (c->buffer.size() == 0 && remaining && out.size() >= kDirectReadMin) {
      // Reads of the configured size: larger ones were slower on loopback (256 KiB: half
      // the throughput of 64 KiB), though nothing is copied.
      std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(std::min(out.size(), c->options.body_read_buffer), *remaining));
      std::size_t count = 0;
      {
        Waiting waiting(*c);
        auto [error, read] =
            co_await c->stream.async_read_some(asio::buffer(out.data(), want), kTuple);
        if (error) co_return body_failure(c, c->outcome(error));
        count = read;
      }
      boost::system::error_code parsed;
      c->parser->set_body_output(out);
      std::size_t used = c->parser->put(asio::const_buffer(out.data(), count), parsed);
      // Every byte read belongs to the body, so all are used; keep any rest regardless.
      if (used < count) {
        if (count - used > c->buffer.max_size() - c->buffer.size()) {
          co_return body_failure(c, bhttp::error::buffer_overflow);
        }
        auto space = c->buffer.prepare(count - used);
        std::memcpy(space.data(), out.data() + used, count - used);
        c->buffer.commit(count - used);
      }
      IoResult<std::size_t> produced = after_put(c, parsed);
      if (!produced || *produced > 0 || c->parser->is_done()) co_return produced;
      continue;
    }
    boost::system::error_code error = co_await fill_input(c, c->options.body_read_buffer);
    if (error) co_return body_failure(c, error);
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
  auto& head = parser->head();
  Method method = head.method();
  std::string method_string;
  if (method == Method::unknown) method_string = std::string(head.method_string());
  std::string target(head.target());
  version = head.version();
  auto expect = head.find(Field::expect);
  expect_continue =
      version >= 11 && expect != head.end() &&
      iequals(std::string_view(expect->value().data(), expect->value().size()), "100-continue");
  // The parser's fields move into the request: the head is not needed again.
  Fields headers(std::move(static_cast<Fields&>(head)));
  Request request(method, std::move(target), std::move(headers),
                  std::make_unique<ConnectionBody>(self, generation), version);
  if (method == Method::unknown) request.method_string_ = std::move(method_string);
  request.buffering_ = BufferingBounds{body_budget, options.buffered_body_time_limit};
  request.transport_ = self;
  return request;
}

namespace {

asio::awaitable<Response> call_service(std::shared_ptr<const Handler> service, Request& request) {
  co_return co_await (*service)(request);
}

// Asks a client that has ended its side whether it still listens: an interim 100 response,
// which every HTTP/1.1 client reads past. False when it could not be sent whole.
bool send_probe(Connection& c) {
  ssize_t sent = ::send(c.stream.socket().native_handle(), kContinue.data(), kContinue.size(),
                        MSG_DONTWAIT | MSG_NOSIGNAL);
  return sent == static_cast<ssize_t>(kContinue.size());
}

// Whether the peer has reset the connection. After the peer's end of stream a read reports
// only that end, so the socket's pending error and state are asked instead.
bool peer_reset(Connection& c) {
  int fd = c.stream.socket().native_handle();
  int pending = 0;
  socklen_t length = sizeof(pending);
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending != 0) return true;
  tcp_info info{};
  length = sizeof(info);
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
         info.tcpi_state == TCP_CLOSE;
}

// Completes when the client has gone away while its request is being handled: once the body
// has been read, the connection is watched for end of stream (a peek, nothing is consumed).
//
// An HTTP/1.1 client may end its sending side and still wait for the answer. So at end of
// stream the client is probed (send_probe): one that has closed its socket answers with a
// reset, which ends the watch; one that only half-closed keeps the request going.
asio::awaitable<void> watch_disconnect(std::shared_ptr<Connection> c) {
  asio::steady_timer forever(c->stream.get_executor());
  bool probed = false;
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
    auto wait = probed ? tcp::socket::wait_error : tcp::socket::wait_read;
    auto [error] = co_await c->stream.socket().async_wait(wait, kTuple);
    auto after = co_await asio::this_coro::cancellation_state;
    if (after.cancelled() != asio::cancellation_type::none) co_return;
    if (error || (probed && peer_reset(*c))) co_return;
    char byte;
    ssize_t peeked = ::recv(c->stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
    if (peeked > 0) {
      // The next request is already arriving; nothing more to learn until this one ends.
      forever.expires_at(asio::steady_timer::time_point::max());
      co_await forever.async_wait(kTuple);
      continue;
    }
    if (peeked == 0 && !probed) {
      if (c->version < 11 || !send_probe(*c)) co_return;
      probed = true;
    } else if (probed) {
      // Woken without a reset (urgent data, say): look again a little later, not at once.
      forever.expires_after(std::chrono::milliseconds(100));
      co_await forever.async_wait(kTuple);
    }
  }
}

// The answer to a handler that threw: the connection closes after it.
Response handler_failure() {
  KELVOR_ERROR(kTarget, "request handler failed with an exception");
  Response failed = Response::text(Status::internal_server_error, "Internal Server Error");
  failed.headers().set(Field::connection, "close");
  return failed;
}

// Counts a request in flight for its lifetime.
class InFlight {
 public:
  InFlight() : figures_(stats()) {
    if (figures_ != nullptr) figures_->requests_in_flight++;
  }
  ~InFlight() {
    if (figures_ != nullptr) figures_->requests_in_flight--;
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  RuntimeStats* figures_;
};

// Runs the service. A request without a body runs in the connection's own task: nothing is
// watched while it runs, and a client that has gone away shows when the answer is written.
// A request with a body runs beside the disconnect watch, so that a client that leaves while
// its body is read or handled cancels the handler (its frame is destroyed and its guards run);
// nothing is returned then.
asio::awaitable<std::optional<Response>> run_service(const std::shared_ptr<Connection>& c,
                                                     const std::shared_ptr<const Handler>& service,
                                                     Request& request) {
  InFlight in_flight;
  if (c->parser->is_done()) {
    std::optional<Response> response;
    try {
      response.emplace(co_await (*service)(request));
    } catch (...) {
      response.reset();
    }
    if (!response) co_return handler_failure();
    co_return response;
  }
  auto executor = co_await asio::this_coro::executor;
  auto [order, service_error, response, watch_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, call_service(service, request), asio::deferred),
          asio::co_spawn(executor, watch_disconnect(c), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)watch_error;
  if (order[0] == 1) co_return std::nullopt;
  if (service_error) co_return handler_failure();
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

// The head of a response as the serializer writes it: the status line, then every field in
// its order, then the empty line.
template <class Header>
void render_head(const Header& header, std::string& out) {
  out.clear();
  unsigned version = header.version();
  unsigned status = header.result_int();
  beast::string_view reason = header.reason();
  char line[16] = {'H',
                   'T',
                   'T',
                   'P',
                   '/',
                   static_cast<char>('0' + version / 10 % 10),
                   '.',
                   static_cast<char>('0' + version % 10),
                   ' ',
                   static_cast<char>('0' + status / 100 % 10),
                   static_cast<char>('0' + status / 10 % 10),
                   static_cast<char>('0' + status % 10),
                   ' '};
  out.append(line, 13);
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  for (const auto& field : header) {
    beast::string_view name = field.name_string();
    beast::string_view value = field.value();
    out.append(name.data(), name.size());
    out.append(": ");
    out.append(value.data(), value.size());
    out.append("\r\n");
  }
  out.append("\r\n");
}

// Writes a response head and a full body (empty for none) in one gathered write.
asio::awaitable<bool> write_message(const std::shared_ptr<Connection>& c,
                                    const bhttp::response_header<>& header, std::string_view body) {
  render_head(header, c->head_text);
  std::array<asio::const_buffer, 2> buffers{asio::buffer(c->head_text), asio::buffer(body)};
  // Most answers fit the socket's send buffer: one non-blocking send takes them at once,
  // without arming the write time-out or a wait. Only what it leaves goes the waiting way.
  auto& socket = c->stream.socket();
  boost::system::error_code error;
  if (!socket.non_blocking()) socket.non_blocking(true, error);
  std::size_t sent = 0;
  if (!error) sent = socket.write_some(buffers, error);
  if (error == asio::error::would_block || error == asio::error::try_again) {
    error = {};
    sent = 0;
  }
  if (error) co_return false;
  std::size_t total = buffers[0].size() + buffers[1].size();
  if (sent == total) co_return true;
  std::size_t head_left = sent < buffers[0].size() ? buffers[0].size() - sent : 0;
  std::size_t body_sent = sent > buffers[0].size() ? sent - buffers[0].size() : 0;
  std::array<asio::const_buffer, 2> rest{
      asio::buffer(c->head_text.data() + (buffers[0].size() - head_left), head_left),
      asio::buffer(body.substr(body_sent))};
  c->limit(c->options.io_timeout);
  Waiting waiting(*c);
  auto [failed, written] =
      co_await asio::async_write(c->stream, rest, asio::transfer_all(), kTuple);
  co_return !failed;
}

asio::awaitable<bool> write_full(const std::shared_ptr<Connection>& c, Response& response,
                                 bool head, unsigned version, bool keep_alive) {
  if (head) {
    bhttp::response<bhttp::empty_body> message{response.status(), version};
    move_fields(response, message);
    message.content_length(response.body().size());
    message.keep_alive(keep_alive);
    co_return co_await write_message(c, message, {});
  }
  bhttp::response<bhttp::string_body> message{response.status(), version,
                                              std::move(response.mutable_body())};
  move_fields(response, message);
  message.prepare_payload();
  message.keep_alive(keep_alive);
  co_return co_await write_message(c, message, message.body());
}

// How a streamed response body is framed on the wire.
enum class Framing {
  Chunked,  // HTTP/1.1 without a declared length
  Length,   // a declared Content-Length
  Close,    // HTTP/1.0 without a length: the body ends with the connection
};

// The body of one streamed response, written to the connection after its head. Spans are
// written whole, a file's bytes go with sendfile(2) straight from the file, and chunked
// framing travels with the data (the end of one chunk with the size line of the next). Each
// write and each wait for room in the socket has the connection's I/O time-out.
class ConnectionSink final : public ByteSink {
 public:
  ConnectionSink(Connection& c, Framing framing, std::optional<std::uint64_t> length)
      : c_(c), framing_(framing), length_(length), timer_(c.stream.get_executor()) {}

  asio::awaitable<IoResult<void>> write(std::span<const asio::const_buffer> buffers) override {
    std::uint64_t total = 0;
    for (const auto& buffer : buffers) total += buffer.size();
    if (total == 0) co_return IoResult<void>{};
    KELVOR_CO_TRY(count(total));
    KELVOR_CO_TRY(co_await send_gathered());
    parts_.clear();
    if (framing_ == Framing::Chunked) {
      KELVOR_CO_ASSIGN_OR_RETURN(bool framed, frame_chunk(total));
      if (framed) parts_.push_back(asio::buffer(framing_text_));
    }
    parts_.insert(parts_.end(), buffers.begin(), buffers.end());
    c_.limit(c_.options.io_timeout);
    Waiting waiting(c_);
    auto [error, written] = co_await asio::async_write(c_.stream, parts_, kTuple);
    if (error) co_return transport_failure(c_.outcome(error));
    co_return IoResult<void>{};
  }

  asio::awaitable<IoResult<void>> send_file(int fd, std::uint64_t offset,
                                            std::uint64_t length) override {
    if (length == 0) co_return IoResult<void>{};
    KELVOR_CO_TRY(count(length));
    if (framing_ == Framing::Chunked) {
      KELVOR_CO_ASSIGN_OR_RETURN(bool framed, frame_chunk(length));
      if (framed) {
        KELVOR_CO_TRY(co_await send_gathered());
        KELVOR_CO_TRY(co_await send_more(framing_text_));
      }
    }
    auto& socket = c_.stream.socket();
    // The mode is known without a system call once set: one file after another costs none.
    if (!socket.non_blocking()) {
      boost::system::error_code ignored;
      socket.non_blocking(true, ignored);
    }
    // A body of one file goes straight; small files after the first are gathered.
    bool gather = length < kGatherBelow && files_++ > 0 && gather_.open();
    if (gather) co_return co_await gather_file(fd, offset, length);
    KELVOR_CO_TRY(co_await send_gathered());
    co_return co_await send_file_directly(fd, offset, length);
  }

  // A pipe's bytes go to the socket by splice(2), as gathered ones do.
  asio::awaitable<IoResult<void>> send_pipe(int pipe_fd, std::size_t length) override {
    if (length == 0) co_return IoResult<void>{};
    KELVOR_CO_TRY(count(length));
    KELVOR_CO_TRY(co_await send_gathered());
    if (framing_ == Framing::Chunked) {
      KELVOR_CO_ASSIGN_OR_RETURN(bool framed, frame_chunk(length));
      if (framed) KELVOR_CO_TRY(co_await send_more(framing_text_));
    }
    auto& socket = c_.stream.socket();
    if (!socket.non_blocking()) {
      boost::system::error_code ignored;
      socket.non_blocking(true, ignored);
    }
    co_return co_await drain(pipe_fd, length);
  }
  bool takes_pipes() const override { return true; }

  // Sends what was gathered and not sent yet: the bytes before a body's failure still reach
  // the client.
  asio::awaitable<IoResult<void>> send_gathered() {
    if (gather_.held == 0) co_return IoResult<void>{};
    co_return co_await drain(gather_.read_end(), gather_.held);
  }

  // Moves `held` bytes from the pipe `pipe_fd` to the socket, counting them down as they go.
  asio::awaitable<IoResult<void>> drain(int pipe_fd, std::size_t& held) {
    int socket_fd = c_.stream.socket().native_handle();
    while (held > 0) {
      ssize_t moved =
          ::splice(pipe_fd, nullptr, socket_fd, nullptr, held, SPLICE_F_NONBLOCK | SPLICE_F_MORE);
      if (moved > 0) {
        held -= static_cast<std::size_t>(moved);
        continue;
      }
      if (moved < 0 && errno == EINTR) continue;
      if (moved < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        KELVOR_CO_TRY(co_await wait_writable());
        continue;
      }
      co_return transport_failure(
          std::error_code(moved < 0 ? errno : EPIPE, std::system_category()));
    }
    co_return IoResult<void>{};
  }

  // Bytes announced in chunked framing go under one size line, opened by the first write
  // after the chunk open now (if any) is complete.
  void announce(std::uint64_t bytes) override {
    if (framing_ == Framing::Chunked) announced_ = bytes;
  }

  // Whether a write to the client failed (the client went away, or stopped reading).
  bool transport_failed() const { return transport_failed_; }

  // Ends the body: the last chunk of chunked framing; a declared length must have been met.
  asio::awaitable<IoResult<void>> finish() {
    if (length_ && sent_ != *length_) {
      co_return fail(IoError::other("response body is shorter than its declared length"));
    }
    KELVOR_CO_TRY(co_await send_gathered());
    if (framing_ != Framing::Chunked) co_return IoResult<void>{};
    if (frame_left_ > 0 || announced_ > 0) {
      co_return fail(IoError::other("response body is shorter than it announced"));
    }
    framing_text_ = chunks_ > 0 ? "\r\n0\r\n\r\n" : "0\r\n\r\n";
    c_.limit(c_.options.io_timeout);
    Waiting waiting(c_);
    auto [error, written] =
        co_await asio::async_write(c_.stream, asio::buffer(framing_text_), kTuple);
    if (error) co_return transport_failure(c_.outcome(error));
    co_return IoResult<void>{};
  }

 private:
  // sendfile(2) moves at most this much per call.
  static constexpr std::uint64_t kSendfileMax = 0x7ffff000;
  // Files smaller than this are gathered, when a pipe can be had.
  static constexpr std::uint64_t kGatherBelow = 256 * 1024;

  // A pipe that gathers the pages of small files, as references to the page cache rather than
  // copies, so that many files go to the socket in one splice(2) instead of a sendfile(2)
  // each. It holds at most its capacity; its two descriptors live as long as the body.
  class Gather {
   public:
    Gather() = default;
    Gather(const Gather&) = delete;
    Gather& operator=(const Gather&) = delete;
    ~Gather() {
      if (read_ >= 0) ::close(read_);
      if (write_ >= 0) ::close(write_);
    }
    // Makes the pipe on first use. False when none can be had, or only one too small to
    // gather in (the system's limit on pipe buffers was reached): files then go directly.
    bool open() {
      if (read_ >= 0) return true;
      if (failed_) return false;
      failed_ = true;
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
      read_ = ends[0];
      write_ = ends[1];
      int capacity = ::fcntl(write_, F_SETPIPE_SZ, kCapacity);
      if (capacity < 0) capacity = ::fcntl(write_, F_GETPIPE_SZ);
      if (capacity < static_cast<int>(kCapacity)) {
        ::close(read_);
        ::close(write_);
        read_ = write_ = -1;
        return false;
      }
      failed_ = false;
      return true;
    }
    int read_end() const { return read_; }
    int write_end() const { return write_; }
    std::size_t held = 0;  // bytes in the pipe, not sent yet

   private:
    static constexpr std::size_t kCapacity = 256 * 1024;
    int read_ = -1;
    int write_ = -1;
    bool failed_ = false;
  };

  // Moves a file's range into the pipe, sending what the pipe holds whenever it is full.
  asio::awaitable<IoResult<void>> gather_file(int fd, std::uint64_t offset, std::uint64_t length) {
    auto position = static_cast<loff_t>(offset);
    std::uint64_t left = length;
    while (left > 0) {
      ssize_t moved = ::splice(fd, &position, gather_.write_end(), nullptr,
                               static_cast<std::size_t>(left), SPLICE_F_NONBLOCK);
      if (moved > 0) {
        gather_.held += static_cast<std::size_t>(moved);
        left -= static_cast<std::uint64_t>(moved);
        continue;
      }
      if (moved == 0) co_return fail(IoError::other("the file ended before its stored size"));
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && gather_.held > 0) {
        KELVOR_CO_TRY(co_await send_gathered());
        continue;
      }
      // A file that cannot be moved into a pipe (or an empty pipe that takes nothing): the
      // rest goes the direct way, which reports the file's own errors.
      if (errno == EINVAL || errno == EAGAIN || errno == EWOULDBLOCK) {
        KELVOR_CO_TRY(co_await send_gathered());
        co_return co_await send_file_directly(fd, static_cast<std::uint64_t>(position), left);
      }
      co_return fail(IoError::from_code(std::error_code(errno, std::system_category())));
    }
    co_return IoResult<void>{};
  }

  asio::awaitable<IoResult<void>> send_file_directly(int fd, std::uint64_t offset,
                                                     std::uint64_t length) {
    auto& socket = c_.stream.socket();
    auto position = static_cast<off_t>(offset);
    std::uint64_t left = length;
    while (left > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kSendfileMax));
      ssize_t sent = ::sendfile(socket.native_handle(), fd, &position, want);
      if (sent > 0) {
        left -= static_cast<std::uint64_t>(sent);
        continue;
      }
      if (sent == 0) co_return fail(IoError::other("the file ended before its stored size"));
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        co_return transport_failure(std::error_code(errno, std::system_category()));
      }
      KELVOR_CO_TRY(co_await wait_writable());
    }
    co_return IoResult<void>{};
  }

  IoResult<void> count(std::uint64_t bytes) {
    sent_ += bytes;
    if (length_ && sent_ > *length_) {
      return fail(IoError::other("response body is longer than its declared length"));
    }
    return {};
  }

  // Frames a write of `size` bytes. True when it opens a chunk, whose framing (the end of the
  // previous chunk, if any, and this chunk's size line) is then in framing_text_ and goes
  // first; false when the write belongs to the chunk already open. A chunk covers what was
  // announced, else just this write; a write that runs past the open chunk is refused, since
  // its bytes could no longer be framed.
  Result<bool, IoError> frame_chunk(std::uint64_t size) {
    if (frame_left_ > 0) {
      if (size > frame_left_) {
        return fail(IoError::other("response body is longer than it announced"));
      }
      frame_left_ -= size;
      return false;
    }
    std::uint64_t framed = size;
    if (announced_ > 0) {
      if (size > announced_) {
        return fail(IoError::other("response body is longer than it announced"));
      }
      framed = announced_;
      announced_ = 0;
    }
    framing_text_ = fmt::format("{}{:x}\r\n", chunks_ > 0 ? "\r\n" : "", framed);
    ++chunks_;
    frame_left_ = framed - size;
    return true;
  }

  // Sends `text` ahead of a file's bytes, marked as followed by more data so that it leaves in
  // one segment with them.
  asio::awaitable<IoResult<void>> send_more(std::string_view text) {
    int fd = c_.stream.socket().native_handle();
    while (!text.empty()) {
      ssize_t sent = ::send(fd, text.data(), text.size(), MSG_MORE | MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent > 0) {
        text.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        co_return transport_failure(std::error_code(errno, std::system_category()));
      }
      KELVOR_CO_TRY(co_await wait_writable());
    }
    co_return IoResult<void>{};
  }

  // Waits until the socket takes more bytes, within the I/O time-out.
  asio::awaitable<IoResult<void>> wait_writable() {
    timer_.expires_after(c_.options.io_timeout);
    auto [order, wait_error, timer_error] =
        co_await asio::experimental::make_parallel_group(
            c_.stream.socket().async_wait(tcp::socket::wait_write, asio::deferred),
            timer_.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_error;
    if (order[0] == 1) co_return transport_failure(std::make_error_code(std::errc::timed_out));
    if (wait_error) co_return transport_failure(wait_error);
    co_return IoResult<void>{};
  }

  IoResult<void> transport_failure(std::error_code error) {
    transport_failed_ = true;
    return fail(IoError::from_code(error));
  }

  Connection& c_;
  Framing framing_;
  std::optional<std::uint64_t> length_;
  std::uint64_t sent_ = 0;
  std::uint64_t chunks_ = 0;
  std::uint64_t frame_left_ = 0;  // bytes still due in the chunk open now
  std::uint64_t announced_ = 0;   // the size of the next chunk, when announced
  std::string framing_text_;
  std::vector<asio::const_buffer> parts_;
  std::uint64_t files_ = 0;  // files sent so far
  Gather gather_;
  asio::steady_timer timer_;
  bool transport_failed_ = false;
};

// Holds back partial segments of a socket (TCP_CORK) until released or dropped.
class Cork {
 public:
  explicit Cork(int fd) : fd_(fd) { set(1); }
  ~Cork() { release(); }
  Cork(const Cork&) = delete;
  Cork& operator=(const Cork&) = delete;
  void release() {
    if (fd_ < 0) return;
    set(0);
    fd_ = -1;
  }

 private:
  void set(int on) { ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof(on)); }
  int fd_;
};

// Streams the body through a ConnectionSink: the stream writes itself in the largest spans it
// has. A stream error or a length mismatch ends the connection (the response cannot be
// finished).
asio::awaitable<bool> write_streamed(const std::shared_ptr<Connection>& c, Response& response,
                                     bool head, unsigned version, bool keep_alive) {
  StreamBody body = response.take_stream();
  if (head || !body.stream) {
    bhttp::response<bhttp::empty_body> message{response.status(), version};
    move_fields(response, message);
    if (body.length) message.content_length(*body.length);
    if (!body.stream) message.content_length(0);
    message.keep_alive(keep_alive);
    co_return co_await write_message(c, message, {});
  }
  bhttp::response<bhttp::buffer_body> message{response.status(), version};
  move_fields(response, message);
  Framing framing = Framing::Length;
  if (body.length) {
    message.content_length(*body.length);
  } else if (version >= 11) {
    message.erase(Field::content_length);
    message.chunked(true);
    framing = Framing::Chunked;
  } else {
    framing = Framing::Close;
    keep_alive = false;  // an HTTP/1.0 body without length ends with the connection
  }
  message.keep_alive(keep_alive);
  message.body().data = nullptr;
  message.body().more = true;
  bhttp::response_serializer<bhttp::buffer_body> serializer{message};
  // The head, the body's framing and its bytes leave in full segments and the last one at
  // the end, instead of a segment (and a wake-up of the client) per write: a small body
  // goes out with its head in one.
  Cork cork(c->stream.socket().native_handle());
  c->limit(c->options.io_timeout);
  {
    Waiting waiting(*c);
    auto [head_error, head_written] =
        co_await bhttp::async_write_header(c->stream, serializer, kTuple);
    if (head_error) co_return false;
  }
  ConnectionSink sink(*c, framing, body.length);
  IoResult<void> written = co_await body.stream->write_to(sink);
  if (written) {
    written = co_await sink.finish();
  } else if (!sink.transport_failed()) {
    // The bytes before the failure reach the client, and then the broken transfer.
    IoResult<void> sent = co_await sink.send_gathered();
    (void)sent;
  }
  cork.release();
  if (!written) {
    if (!sink.transport_failed()) {
      KELVOR_ERROR(kTarget, "response body failed: {}", written.error().to_string());
    }
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> write_response(const std::shared_ptr<Connection>& c, Response& response,
                                     bool head, unsigned version, bool keep_alive) {
  if (response.is_stream()) {
    co_return co_await write_streamed(c, response, head, version, keep_alive);
  }
  co_return co_await write_full(c, response, head, version, keep_alive);
}

// The answer to a request head that could not be read, if any is due.
std::optional<Response> head_error_response(const boost::system::error_code& error) {
  if (error == bhttp::error::header_limit || error == bhttp::error::buffer_overflow) {
    return Response::text(Status::request_header_fields_too_large, "");
  }
  if (error.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
      error != bhttp::error::end_of_stream && error != bhttp::error::partial_message) {
    return Response::text(Status::bad_request, "");
  }
  return std::nullopt;
}

// Serves one request. True when the connection stays open for the next one.
asio::awaitable<bool> serve_one(const std::shared_ptr<Connection>& c,
                                const std::shared_ptr<const Handler>& service) {
  c->parser.emplace(c->options.header_limit);
  c->expect_continue = false;
  c->continue_sent = false;
  c->body_failed = false;
  c->body_deadline.reset();
  boost::system::error_code error = co_await read_head(c);
  if (error) {
    std::optional<Response> rejection = head_error_response(error);
    if (rejection) co_await write_full(c, *rejection, false, 11, false);
    co_return false;
  }
  // From here on one put() parses as much of the body and its framing as the input holds.
  c->parser->eager(true);
  bool keep_alive = c->parser->keep_alive();
  Request request = c->make_request(c);
  bool head = request.method() == Method::head;
  unsigned version = request.version();
  std::optional<Response> response = co_await run_service(c, service, request);
  c->generation++;
  if (!response) co_return false;
  bool complete = c->body_complete();
  if (!complete && !c->body_failed && !(c->expect_continue && !c->continue_sent)) {
    // A rest known to exceed the drain limit is not waited for: the connection closes.
    boost::optional<std::uint64_t> remaining = c->parser->content_length_remaining();
    if (!remaining || *remaining <= c->options.drain_limit) complete = co_await drain_body(c);
  }
  if (!complete) keep_alive = false;
  if (response->header(Field::connection) == std::optional<std::string_view>("close")) {
    keep_alive = false;
  }
  bool written = co_await write_response(c, *response, head, version, keep_alive);
  if (c->buffer.capacity() > kIdleInputCapacity) c->buffer.shrink_to_fit();
  co_return written&& keep_alive;
}

enum class Opening { http1, http2, ended };

// Reads the first bytes of a connection, as far as they agree with the HTTP/2 preface: HTTP/2
// when the whole preface has arrived, HTTP/1.1 as soon as a byte differs (the bytes read stay
// in the input buffer), ended when the connection failed or ended before either.
asio::awaitable<Opening> read_opening(std::shared_ptr<Connection> c) {
  c->limit(c->options.header_timeout);
  for (;;) {
    auto data = c->buffer.cdata();
    std::string_view seen(static_cast<const char*>(data.data()),
                          std::min(data.size(), kHttp2Preface.size()));
    if (seen != kHttp2Preface.substr(0, seen.size())) co_return Opening::http1;
    if (seen.size() == kHttp2Preface.size()) co_return Opening::http2;
    boost::system::error_code error = co_await fill_input(c, beast::read_size(c->buffer, 65536));
    if (error) co_return Opening::ended;
  }
}

// Closes the connection; unread input is read away briefly first so that the close does not
// reset the connection before the client has read the last response.
asio::awaitable<void> close_connection(std::shared_ptr<Connection> c) {
  boost::system::error_code ignored;
  auto& socket = c->stream.socket();
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::vector<std::uint8_t> scratch(16 * 1024);
  std::size_t total = 0;
  c->limit(std::chrono::seconds(2));
  while (total < 4 * 1024 * 1024 && socket.is_open()) {
    Waiting waiting(*c);
    auto [error, count] = co_await c->stream.async_read_some(asio::buffer(scratch), kTuple);
    if (error) break;
    total += count;
  }
  socket.close(ignored);
}

// Serves requests until the connection ends. An exception from any library on the way (a
// parser, an allocation, a formatter) ends this connection alone: it is logged and the
// socket closed.
asio::awaitable<void> run_connection(tcp::socket socket, std::shared_ptr<const Handler> service,
                                     ServerOptions options, std::shared_ptr<ByteBudget> budget,
                                     SlotLease slot) {
  (void)slot;
  ConnectionCount count;
  std::shared_ptr<Connection> connection;
  std::optional<std::string> failure;
  bool http2 = false;
  try {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    connection = std::make_shared<Connection>(std::move(socket), options, std::move(budget));
    Opening opening = co_await read_opening(connection);
    if (opening == Opening::http2) {
      http2 = true;
      auto data = connection->buffer.cdata();
      std::string received(static_cast<const char*>(data.data()), data.size());
      connection->buffer.consume(data.size());
      co_await serve_http2(connection->stream.release_socket(), std::move(received), service,
                           options, connection->body_budget);
    } else if (opening == Opening::http1) {
      for (;;) {
        bool keep = co_await serve_one(connection, service);
        if (!keep) break;
      }
    }
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "an exception without a message";
  }
  if (failure) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() == asio::cancellation_type::none) {
      KELVOR_ERROR(kTarget, "connection closed after an exception: {}", *failure);
    }
    if (connection) {
      boost::system::error_code ignored;
      connection->stream.socket().close(ignored);
    }
    co_return;
  }
  if (!http2) co_await close_connection(connection);
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Handler> service,
                                       ServerOptions options) {
  ignore_broken_pipes();
  auto budget = std::make_shared<ByteBudget>(options.buffered_body_budget);
  co_await run_connection(std::move(socket), std::move(service), options, std::move(budget),
                          SlotLease());
}

std::size_t input_buffer_limit(const ServerOptions& options) {
  return options.header_limit + kInputSlack;
}

std::size_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return static_cast<std::size_t>(-1);
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t connection_limit_for(std::size_t descriptor_limit) {
  std::size_t reserve = std::max<std::size_t>(64, descriptor_limit / 4);
  if (descriptor_limit <= reserve) return 1;
  return descriptor_limit - reserve;
}

namespace {

// Connections the first half of the worker contexts take before the others are used.
constexpr std::size_t kConnectionsPerContext = 8;

// The context for a new connection: the one with the fewest connections among the first half
// of the contexts while it has fewer than kConnectionsPerContext, else the one with the fewest
// of all. A few connections get a context each; many share fewer contexts, each of which then
// finds work ready when it wakes instead of each of many waking for one request.
std::size_t pick_context(Runtime& runtime, const ConnectionSlots& slots) {
  std::size_t count = runtime.worker_count();
  std::size_t first = (count + 1) / 2;
  std::size_t fewest = 0;
  for (std::size_t i = 1; i < first; ++i) {
    if (slots.open_on(i) < slots.open_on(fewest)) fewest = i;
  }
  if (slots.open_on(fewest) < kConnectionsPerContext) return fewest;
  for (std::size_t i = first; i < count; ++i) {
    if (slots.open_on(i) < slots.open_on(fewest)) fewest = i;
  }
  return fewest;
}

std::size_t current_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return 1024 * 1024;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace

Server::Server(tcp::acceptor acceptor, Handler service, ServerOptions options)
    : acceptor_(std::move(acceptor)),
      service_(std::make_shared<const Handler>(std::move(service))),
      options_(options),
      max_connections_(options.max_connections != 0
                           ? options.max_connections
                           : connection_limit_for(current_descriptor_limit())),
      slots_(std::make_shared<ConnectionSlots>(max_connections_)),
      body_budget_(std::make_shared<ByteBudget>(options.buffered_body_budget)) {}

Server::~Server() = default;

std::size_t Server::open_connections() const { return slots_->open(); }

Result<std::unique_ptr<Server>, std::error_code> Server::bind(asio::any_io_executor executor,
                                                              const tcp::endpoint& endpoint,
                                                              Handler service,
                                                              ServerOptions options) {
  ignore_broken_pipes();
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
  bool full = false;
  for (;;) {
    if (slots_->full()) {
      // Like a busy nginx: leave new clients in the listen queue until a connection ends.
      if (!full) {
        KELVOR_WARN(kTarget, "{} connections are open; accepting pauses until one closes",
                    max_connections_);
      }
      full = true;
      pause.expires_after(kFullPoll);
      auto [waited] = co_await pause.async_wait(kTuple);
      if (waited == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      continue;
    }
    full = false;
    Runtime* runtime = Runtime::current();
    std::size_t context = runtime != nullptr ? pick_context(*runtime, *slots_) : 0;
    tcp::socket socket = runtime != nullptr ? tcp::socket(runtime->context(context))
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
    spawn_detached(executor,
                   run_connection(std::move(socket), service_, options_, body_budget_,
                                  SlotLease(slots_, context)),
                   std::string(kTarget));
  }
}

}  // namespace kelvor::server::http
