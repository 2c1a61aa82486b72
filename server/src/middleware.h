// The per-request state and the middleware layers that every route and the fallback pass:
// panic catcher, request logging, shared state, host restriction, request state, visibility
// header and authentication. Thread-safety: a RequestStateInner is shared by the layers and
// the handler of one request; `public_cache` is atomic, `auth` a write-once cell.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "http/message.h"
#include "http/router.h"
#include "kelvor/core/cache_name.h"
#include "kelvor/core/log.h"
#include "kelvor/core/sync.h"
#include "kelvor/token/token.h"
#include "lib.h"

namespace kelvor::server {

// The authentication state of one request: the verified token, or nothing (anonymous).
class AuthState {
 public:
  // An anonymous state (empty token cell).
  static AuthState create() { return AuthState(); }

  // Filled at most once, by apply_auth, before the handler runs.
  WriteOnceCell<token::Token> token;
};

// The state of one request, built by init_request_state and shared with the handler through
// the request's extension slots.
class RequestStateInner {
 public:
  RequestStateInner(std::string host, std::optional<std::string> api_endpoint,
                    std::optional<std::string> substituter_endpoint, bool client_https)
      : host(std::move(host)),
        client_https(client_https),
        api_endpoint_(std::move(api_endpoint)),
        substituter_endpoint_(std::move(substituter_endpoint)) {}

  AuthState auth = AuthState::create();
  // The request's host: a header's value as sent (port included), or the host of the
  // request target without port.
  const std::string host;
  // Whether the first x-forwarded-proto header is exactly "https".
  const bool client_https;
  // Set by binary-cache handlers to whether the cache they served is public; read by the
  // visibility layer after the handler has finished.
  std::atomic<bool> public_cache{false};

  // The configured `api-endpoint` verbatim, else "http[s]://" + host + "/". Fails with
  // kind RequestError when the host is not a valid URI authority.
  ServerResult<std::string> api_endpoint() const;
  // The configured `substituter-endpoint`, else api_endpoint(), followed directly by the
  // cache name.
  ServerResult<std::string> substituter_endpoint(CacheName cache) const;

 private:
  std::optional<std::string> api_endpoint_;
  std::optional<std::string> substituter_endpoint_;
};

// The request's host: the host= of the first Forwarded header's first element, else the
// first X-Forwarded-Host, else the first Host (each only when its value is visible ASCII),
// else the host of an absolute request target.
std::optional<std::string> request_host(const http::Request& request);

// The answer of a ServerError (see ServerError::into_response).
http::Response error_response(ServerError error);

// The shared state and request state of a request, as the layers put them (null if absent).
std::shared_ptr<StateInner> state_of(const http::Request& request);
std::shared_ptr<RequestStateInner> request_state_of(const http::Request& request);

// Layers, outermost first. Each takes the request and the rest of the chain.
// Turns an exception escaping the rest of the chain into 500 "Service panicked".
asio::awaitable<http::Response> panic_catcher(http::Request& request, const http::Handler& next);
// One DEBUG span per request, current for the whole request (handlers, their database and
// storage calls, the tasks they spawn, and the pulls of a streamed body); its fields are
// formatted only when shown. DEBUG start and finish events; ERROR "response failed" on 5xx.
asio::awaitable<http::Response> request_logging(http::Request& request, const http::Handler& next);
// Puts a reference to `state` into every request's extension slots.
http::Middleware shared_state_layer(std::shared_ptr<StateInner> state);

namespace middleware {

// Refuses requests without a host (400, plain text) or whose host a non-empty
// `allowed-hosts` does not list (400 "Bad Host", JSON error body).
asio::awaitable<http::Response> restrict_host(http::Request& request, const http::Handler& next);
// Builds the request's RequestStateInner and puts it into the extension slots.
asio::awaitable<http::Response> init_request_state(http::Request& request,
                                                   const http::Handler& next);
// Appends "X-Kelvor-Cache-Visibility: public" when the handler served a public cache.
asio::awaitable<http::Response> set_visibility_header(http::Request& request,
                                                      const http::Handler& next);

}  // namespace middleware

// Verifies the Authorization header's token, if any, into the request state's `auth`; a
// missing or bad token leaves the request anonymous. Never rejects a request.
asio::awaitable<http::Response> apply_auth(http::Request& request, const http::Handler& next);

}  // namespace kelvor::server
