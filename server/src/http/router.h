// The router: method routing over path patterns with ":name" captures, HEAD on GET routes,
// 405 with Allow, merging, a fallback and middleware layers. Built once at start-up, then
// shared read-only by every connection. Thread-safety: a built service may be called from any
// number of threads at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace kelvor::server::http {

// A handler or a whole service: maps a request to its response. The request outlives the
// returned awaitable.
using Handler = std::function<asio::awaitable<Response>(Request&)>;

// A layer: gets the request and the rest of the chain, returns the response.
using Middleware = std::function<asio::awaitable<Response>(Request&, const Handler& next)>;

class Router {
 public:
  Router();

  // Adds `handler` for `method` on `pattern` ("/", "/_api/v1/upload-path", "/:cache/:path").
  // Methods registered one after another on the same pattern combine into one route. Two
  // handlers for the same method and pattern are a programming error and stop the process.
  Router& route(Method method, std::string_view pattern, Handler handler);
  // Moves every route of `other` into this router (same rules as route()). The fallback and
  // layers of `other` are not taken over: merge route groups before adding layers.
  Router& merge(Router other);
  // The handler of paths that match no route (default: an empty 404).
  Router& fallback(Handler handler);
  // Wraps everything added so far, the routes and the fallback, in `layer`; the layer added
  // last is the outermost.
  Router& layer(Middleware layer);

  // The finished service. The router may be dropped afterwards.
  Handler into_service() const;

 private:
  struct Segment {
    bool capture;
    std::string text;  // literal text, or the capture's name
  };
  struct MethodHandler {
    Method method;
    Handler handler;
  };
  struct Route {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<MethodHandler> methods;
  };
  struct Table {
    std::vector<Route> routes;
    Handler fallback;
  };

  // The table lives as long as the service that holds it, which outlives each request.
  static asio::awaitable<Response> dispatch(const Table& table, Request& request);
  // The handler for the request (its route's or the fallback), without copying it; sets the
  // path parameters. Null when the route has no handler for the method: `allow` then holds
  // the route's methods.
  static const Handler* select(const Table& table, Request& request, std::string& allow);
  static const Route* match(const Table& table, std::string_view path,
                            std::vector<PathParam>& params);

  std::shared_ptr<Table> table_;
  std::vector<Middleware> layers_;
};

// The value of the Allow header for a route serving `methods` (a GET route also lists HEAD).
std::string allow_header(const std::vector<Method>& methods);

}  // namespace kelvor::server::http
