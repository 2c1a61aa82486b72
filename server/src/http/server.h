// The HTTP/1.1 server: an acceptor that hands connections round-robin to the runtime's worker
// contexts, and one task per connection that reads requests (keep-alive), exposes each body
// as a stream, calls the service and writes full, empty or streamed responses.
// Thread-safety: bind() and serve() belong to one task; connections run on their workers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <system_error>

#include "http/message.h"
#include "http/router.h"
#include "kelvor/core/result.h"

namespace kelvor::server::http {

using tcp = asio::ip::tcp;

struct ServerOptions {
  // Largest request head (request line and headers) accepted; larger ones get 431.
  std::size_t header_limit = 256 * 1024;
  // Time allowed for a whole request head, which is also how long an idle keep-alive
  // connection stays open.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(60)};
  // Time allowed for each read of a request body and for each write of a response.
  std::chrono::milliseconds io_timeout{std::chrono::seconds(60)};
  // Read buffer reserved before a body is read (small reads make uploads crawl).
  std::size_t body_read_buffer = 64 * 1024;
  // After a response, a body that the handler left unread is discarded up to this many
  // bytes to keep the connection; a longer one closes the connection.
  std::size_t drain_limit = 256 * 1024;
};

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

  // Accepts connections until the acceptor is closed or the task is cancelled. Each
  // connection runs on the next worker of the current runtime (or on the acceptor's
  // executor without one). An accept error is logged, and accepting resumes a second later.
  asio::awaitable<void> serve();

 private:
  Server(tcp::acceptor acceptor, Handler service, ServerOptions options);

  tcp::acceptor acceptor_;
  std::shared_ptr<const Handler> service_;
  ServerOptions options_;
};

// Serves one accepted connection to its end. Exposed for tests and tools that accept
// connections themselves.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Handler> service,
                                       ServerOptions options);

}  // namespace kelvor::server::http
