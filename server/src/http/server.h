// The HTTP/1.1 server: an acceptor that hands connections round-robin to the runtime's worker
// contexts, and one task per connection that reads requests (keep-alive), exposes each body
// as a stream, calls the service and writes full, empty or streamed responses. Whatever a
// client sends, a connection holds bounded memory, the number of open connections stays below
// the descriptor limit, and a failure inside one connection ends only that connection.
// Thread-safety: bind() and serve() belong to one task; connections run on their workers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>

#include "http/message.h"
#include "http/router.h"
#include "kelvor/core/result.h"

namespace kelvor::server::http {

using tcp = asio::ip::tcp;

struct ServerOptions {
  // Largest request head (request line and headers) accepted; larger ones get 431, and so
  // does a single field name or value longer than RequestParser::kFieldLimit. The same bound
  // applies to a chunk-size line (with its extensions) and to a chunked body's trailer section.
  std::size_t header_limit = 256 * 1024;
  // Time allowed for a whole request head, which is also how long an idle keep-alive
  // connection stays open.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(60)};
  // Time allowed for each read of a request body and for each write of a response.
  std::chrono::milliseconds io_timeout{std::chrono::seconds(60)};
  // Largest read of a request body (small reads make uploads crawl). A body with a known
  // length is read straight into the handler's buffer whenever that buffer is large enough,
  // otherwise through the connection's own buffer.
  std::size_t body_read_buffer = 64 * 1024;
  // After a response, a body that the handler left unread is discarded up to this many
  // bytes to keep the connection; a longer one closes the connection.
  std::size_t drain_limit = 256 * 1024;
  // Bodies that handlers hold in memory (read_body_to_string): the bytes all connections may
  // hold together, and the time from the end of a head within which such a body must arrive.
  std::size_t buffered_body_budget = 64 * 1024 * 1024;
  std::chrono::milliseconds buffered_body_time_limit{std::chrono::seconds(60)};
  // Most connections open at once; accepting pauses while they are all taken. Zero: derived
  // from the descriptor limit (connection_limit_for).
  std::size_t max_connections = 0;
  // HTTP/2: the streams a client may have open on one connection (requests beyond it are
  // refused with REFUSED_STREAM), and the receive windows of a stream and of a connection,
  // which bound the request body bytes a connection holds before handlers read them.
  std::uint32_t http2_max_streams = 100;
  std::uint32_t http2_stream_window = 256 * 1024;
  std::uint32_t http2_connection_window = 1024 * 1024;
};

// The bound of a connection's input buffer: the head limit and room for the read that shows a
// head too large. A chunk-size line (with its extensions) or a trailer section longer than
// this fails the body.
std::size_t input_buffer_limit(const ServerOptions& options);

// Raises this process's soft limit of open descriptors to its hard limit, where the two
// differ. Returns the soft limit in effect afterwards (0 if it cannot be read).
std::size_t raise_descriptor_limit();

// The connection cap for a descriptor limit: a quarter of the descriptors (at least 64) stays
// for database connections, storage files and sockets, and outgoing requests.
std::size_t connection_limit_for(std::size_t descriptor_limit);

// The open connections of a server, counted against its cap (server.cc).
class ConnectionSlots;

class Server {
 public:
  // Opens, binds and listens on `endpoint` with the acceptor on `executor`. Fails with the
  // system error of the first step that failed.
  static Result<std::unique_ptr<Server>, std::error_code> bind(asio::any_io_executor executor,
                                                               const tcp::endpoint& endpoint,
                                                               Handler service,
                                                               ServerOptions options = {});
  ~Server();

  tcp::endpoint local_endpoint() const;
  // The connection cap in effect, and the connections open now.
  std::size_t max_connections() const { return max_connections_; }
  std::size_t open_connections() const;
  // Bytes of the buffered-body budget in use now.
  std::size_t buffered_body_bytes() const { return body_budget_->in_use(); }

  // Accepts connections until the acceptor is closed or the task is cancelled. Each
  // connection runs on the next worker of the current runtime (or on the acceptor's
  // executor without one). While max_connections() are open, accepting pauses (new clients
  // wait in the listen queue). An accept error is logged, and accepting resumes a second
  // later.
  asio::awaitable<void> serve();

 private:
  Server(tcp::acceptor acceptor, Handler service, ServerOptions options);

  tcp::acceptor acceptor_;
  std::shared_ptr<const Handler> service_;
  ServerOptions options_;
  std::size_t max_connections_;
  std::shared_ptr<ConnectionSlots> slots_;
  std::shared_ptr<ByteBudget> body_budget_;
};

// Serves one accepted connection to its end, with a buffered-body budget of its own. Exposed
// for tests and tools that accept connections themselves.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Handler> service,
                                       ServerOptions options);

}  // namespace kelvor::server::http
