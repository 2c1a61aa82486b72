// HTTP/2 over plain TCP for clients that open the connection with the HTTP/2 preface (prior
// knowledge), on nghttp2's server session. Each stream is one request through the same service
// as HTTP/1.1; request bodies are read under HTTP/2 flow control (the window opens only as the
// handler reads), response bodies are pulled block by block as the client's window allows.
// Thread-safety: a connection and all its streams run on the executor of its socket, which must
// not run handlers on several threads at once (the runtime's per-thread contexts).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "http/message.h"
#include "http/router.h"
#include "http/server.h"

namespace kelvor::server::http {

// The 24 bytes an HTTP/2 client sends first.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves an HTTP/2 connection to its end. `received` holds the bytes already read from
// `socket`: the preface and whatever followed it. Limits: options.http2_max_streams streams
// at once, a request head of at most options.header_limit bytes (larger ones are answered 431;
// one four times larger ends the connection), header_timeout for an idle connection and for a
// head, io_timeout for each wait for request body bytes and for a response that the client's
// window holds back; a client that sends more control frames than it could need, or resets
// streams faster than nghttp2's limit, loses the connection (GOAWAY ENHANCE_YOUR_CALM).
// Returns when the connection has closed and every stream's handler has ended.
asio::awaitable<void> serve_http2(tcp::socket socket, std::string received,
                                  std::shared_ptr<const Handler> service, ServerOptions options,
                                  std::shared_ptr<ByteBudget> body_budget);

}  // namespace kelvor::server::http
