/*
 * Keeps registered patterns as a table of segments and answers each request by a linear scan over
 * it. Registration fills the table; into_service captures it in a handler and wraps the layers
 * around that. For each request dispatch asks select, which uses match to find the route and its
 * captures and then picks the handler by method, the fallback, or none for a 405. The built
 * service shares the table with the router instead of copying it, so registration must be finished
 * before the service handles requests.
 */
#include "http/router.h"

#include <boost/container/small_vector.hpp>
#include <cstdio>
#include <cstdlib>

namespace kelvor::server::http {
namespace {

// Splits "/a/b" into {"a", "b"}; "/" has no segments.
using Segments = boost::container::small_vector<std::string_view, 8>;

// Empty segments are kept, so "/main/" gives {"main", ""} and has a different length from "/main".
// The views point into the caller's string, which must outlive the result.
Segments split_path(std::string_view path) {
  Segments out;
  if (path.empty() || path == "/") return out;
  if (path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

[[noreturn]] void registration_fault(const std::string& message) {
  std::fprintf(stderr, "router: %s\n", message.c_str());
  std::abort();
}

asio::awaitable<Response> not_found(Request&) { co_return Response(Status::not_found); }

}  // namespace

std::string allow_header(const std::vector<Method>& methods) {
  std::string out;
  auto add = [&out](Method method) {
    if (!out.empty()) out += ',';
    auto text = bhttp::to_string(method);
    out.append(text.data(), text.size());
  };
  // HEAD may stand after GET in the list, so it is looked for first; otherwise it could be listed
  // twice. {GET, POST} gives "GET,HEAD,POST", while {GET, HEAD} stays "GET,HEAD".
  bool has_head = false;
  for (Method method : methods) has_head = has_head || method == Method::head;
  for (Method method : methods) {
    add(method);
    if (method == Method::get && !has_head) add(Method::head);
  }
  return out;
}

Router::Router() : table_(std::make_shared<Table>()) { table_->fallback = not_found; }

Router& Router::route(Method method, std::string_view pattern, Handler handler) {
  // into_service puts the whole table inside every layer, so a route added after a layer would be
  // wrapped by it too. Refusing it keeps the order of calls meaningful; merge() passes through
  // this check as well.
  if (!layers_.empty()) registration_fault("routes must be added before layers");
  std::vector<Segment> segments;
  for (std::string_view part : split_path(pattern)) {
    if (!part.empty() && part.front() == ':') {
      segments.push_back(Segment{true, std::string(part.substr(1))});
    } else {
      segments.push_back(Segment{false, std::string(part)});
    }
  }
  for (auto& existing : table_->routes) {
    bool same = existing.segments.size() == segments.size();
    for (std::size_t i = 0; same && i < segments.size(); ++i) {
      // Two patterns that differ only in capture names would match the same paths.
      same = existing.segments[i].capture == segments[i].capture &&
             (segments[i].capture || existing.segments[i].text == segments[i].text);
    }
    if (!same) continue;
    for (const auto& entry : existing.methods) {
      if (entry.method == method) {
        registration_fault("two handlers for " + std::string(bhttp::to_string(method)) + " " +
                           std::string(pattern));
      }
    }
    // The route keeps the capture names of the pattern that created it: a handler added later as
    // "/:a" to an existing "/:b" finds its value under "b".
    existing.methods.push_back(MethodHandler{method, std::move(handler)});
    return *this;
  }
  Route route{std::string(pattern), std::move(segments), {}};
  route.methods.push_back(MethodHandler{method, std::move(handler)});
  table_->routes.push_back(std::move(route));
  return *this;
}

// Each pattern is parsed again by route(), so equal shapes combine and duplicates abort. Handlers
// are moved out of the table, so a copy of `other` or a service built from it must not be used
// afterwards.
Router& Router::merge(Router other) {
  for (auto& route : other.table_->routes) {
    for (auto& entry : route.methods) {
      this->route(entry.method, route.pattern, std::move(entry.handler));
    }
  }
  return *this;
}

Router& Router::fallback(Handler handler) {
  table_->fallback = std::move(handler);
  return *this;
}

Router& Router::layer(Middleware layer) {
  layers_.push_back(std::move(layer));
  return *this;
}

// The winner does not depend on registration order: two matching routes with captures in the same
// positions would have equal literals too, and route() combines those. For "/a/b", "/a/:x" beats
// "/:y/b" because the first segment decides.
const Router::Route* Router::match(const Table& table, std::string_view path,
                                   std::vector<PathParam>& params) {
  // Asterisk- and authority-form targets have no path and match no route.
  if (path.empty() || path.front() != '/') return nullptr;
  auto segments = split_path(path);
  const Route* best = nullptr;
  for (const auto& route : table.routes) {
    if (route.segments.size() != segments.size()) continue;
    bool matches = true;
    for (std::size_t i = 0; matches && i < segments.size(); ++i) {
      const Segment& segment = route.segments[i];
      // A capture needs at least one character, so "/main/" does not match "/:cache/:path".
      // Literals are compared as they stand, without percent-decoding.
      matches = segment.capture ? !segments[i].empty() : segment.text == segments[i];
    }
    if (!matches) continue;
    if (best == nullptr) {
      best = &route;
      continue;
    }
    // A literal segment beats a capture at the first position where the two differ.
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (route.segments[i].capture != best->segments[i].capture) {
        if (!route.segments[i].capture) best = &route;
        break;
      }
    }
  }
  if (best != nullptr) {
    params.clear();
    params.reserve(segments.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (best->segments[i].capture) {
        params.push_back(PathParam{best->segments[i].text, std::string(segments[i])});
      }
    }
  }
  return best;
}

static asio::awaitable<Response> method_not_allowed(std::string allow) {
  Response response(Status::method_not_allowed);
  response.headers().set(Field::allow, allow);
  co_return response;
}

asio::awaitable<Response> Router::dispatch(const Table& table, Request& request) {
  std::string allow;
  const Handler* handler = select(table, request, allow);
  if (handler == nullptr) co_return co_await method_not_allowed(std::move(allow));
  co_return co_await (*handler)(request);
}

const Handler* Router::select(const Table& table, Request& request, std::string& allow) {
  std::vector<PathParam> params;
  const Route* route = match(table, request.path(), params);
  if (route == nullptr) return &table.fallback;
  // Set before the method is checked, so the request carries its captures even when the answer is
  // a 405.
  request.set_params(std::move(params));
  const Handler* handler = nullptr;
  const Handler* get_handler = nullptr;
  for (const auto& entry : route->methods) {
    if (entry.method == request.method()) handler = &entry.handler;
    if (entry.method == Method::get) get_handler = &entry.handler;
  }
  // A HEAD handler of the route's own wins, wherever it was registered; GET only stands in when
  // there is none.
  if (handler == nullptr && request.method() == Method::head) handler = get_handler;
  if (handler != nullptr) return handler;
  std::vector<Method> methods;
  for (const auto& entry : route->methods) methods.push_back(entry.method);
  allow = allow_header(methods);
  return nullptr;
}

Handler Router::into_service() const {
  auto table = std::shared_ptr<const Table>(table_);
  Handler service = [table](Request& request) { return dispatch(*table, request); };
  // With layers {A, B}, A wraps the table first and B wraps A, so a request passes B, A, dispatch
  // and returns the other way.
  for (const auto& layer : layers_) {
    // A layer receives `next` by reference and may use it after suspending. The shared heap object
    // keeps that reference's address stable even when the service itself is copied or moved.
    auto inner = std::make_shared<const Handler>(std::move(service));
    auto outer = std::make_shared<const Middleware>(layer);
    service = [inner, outer](Request& request) { return (*outer)(request, *inner); };
  }
  return service;
}

}  // namespace kelvor::server::http
