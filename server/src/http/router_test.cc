/*
 * Runs built router services on a private io_context and checks the answers, then covers the
 * extension, content-type and target handling of the message types. Handlers made by named() echo
 * their name and decoded captures, so a response body shows both which route won and what it
 * captured. Several tests share the table from api_like_router() and send single requests with
 * call(). The layer test builds its own router and uses run() directly, because it inspects the
 * request afterwards.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>

namespace kelvor::server::http {
namespace {

// Spawning with detached leaves no caller to receive a result, so the response is handed out
// through `out`, which must stay alive until the context has run.
asio::awaitable<void> store(asio::awaitable<Response> task, std::optional<Response>* out) {
  *out = co_await std::move(task);
}

Response run(const Handler& service, Request& request) {
  asio::io_context context;
  std::optional<Response> out;
  asio::co_spawn(context, store(service(request), &out), asio::detached);
  // Returns when no work is left, so store() has finished before `out` is read.
  context.run();
  return std::move(*out);
}

Response call(const Handler& service, Method method, std::string target) {
  // Handlers hold the request by reference; it lives in this frame until run() has returned.
  Request request(method, std::move(target), Fields{});
  return run(service, request);
}

// A handler that answers with its name and the decoded value of every capture.
Handler named(std::string name) {
  // A coroutine lambda reads its captures from the closure, not from the coroutine frame, so the
  // stored handler must outlive the awaitable. The tests keep the service alive until run()
  // returns.
  return [name](Request& request) -> asio::awaitable<Response> {
    std::string text = name;
    for (const auto& param : request.params()) {
      auto value = request.param(param.name);
      // Captures are decoded on access here, so a bad escape surfaces as the error response
      // param() returns, after the route has already been chosen.
      if (!value) co_return std::move(value).error();
      text += " " + param.name + "=" + *value;
    }
    co_return Response::text(Status::ok, text);
  };
}

Router api_like_router() {
  Router binary_cache;
  binary_cache.route(Method::get, "/:cache/nix-cache-info", named("cache-info"))
      .route(Method::get, "/:cache/:path", named("narinfo"))
      .route(Method::get, "/:cache/nar/:path", named("nar"));
  Router v1;
  // The four methods on "/_api/v1/cache-config/:cache" end up in one route, in this order, which
  // is the order the Allow header test expects.
  v1.route(Method::post, "/_api/v1/get-missing-paths", named("missing"))
      .route(Method::put, "/_api/v1/upload-path", named("upload"))
      .route(Method::get, "/:cache/kelvor-cache-info", named("cache-config"))
      .route(Method::get, "/_api/v1/cache-config/:cache", named("get-config"))
      .route(Method::post, "/_api/v1/cache-config/:cache", named("create"))
      .route(Method::patch, "/_api/v1/cache-config/:cache", named("configure"))
      .route(Method::delete_, "/_api/v1/cache-config/:cache", named("destroy"));
  Router root;
  root.route(Method::get, "/", named("landing"))
      .merge(std::move(binary_cache))
      .merge(std::move(v1));
  // Set on the root because merge() does not take over a group's fallback. The non-empty body
  // tells it apart from the router's default empty 404.
  root.fallback([](Request&) -> asio::awaitable<Response> {
    co_return Response::with_body(Status::not_found, "fallback", "application/json");
  });
  return root;
}

// The bodies prove precedence: "/main/nix-cache-info" also fits "/:cache/:path", so "cache-info"
// shows that the literal won. "/main/kelvor-cache-info" does the same for a literal that came from
// the other merged group.
TEST(RouterTest, RoutesByPathWithLiteralsBeforeCaptures) {
  Handler service = api_like_router().into_service();
  struct Case {
    Method method;
    const char* target;
    Status status;
    const char* body;
  } cases[] = {
      {Method::get, "/", Status::ok, "landing"},
      {Method::get, "/main/nix-cache-info", Status::ok, "cache-info cache=main"},
      {Method::get, "/main/kelvor-cache-info", Status::ok, "cache-config cache=main"},
      {Method::get, "/main/abc.narinfo?x=1", Status::ok, "narinfo cache=main path=abc.narinfo"},
      {Method::get, "/main/nar/abc.nar", Status::ok, "nar cache=main path=abc.nar"},
      {Method::post, "/_api/v1/get-missing-paths", Status::ok, "missing"},
      {Method::put, "/_api/v1/upload-path", Status::ok, "upload"},
      {Method::patch, "/_api/v1/cache-config/a+b", Status::ok, "configure cache=a+b"},
      {Method::delete_, "/_api/v1/cache-config/x", Status::ok, "destroy cache=x"},
      // Percent-decoding of captures; '+' stays literal.
      {Method::get, "/my%2Bcache/a%20b+c", Status::ok, "narinfo cache=my+cache path=a b+c"},
      {Method::get, "/c/%E2%9C%93", Status::ok, "narinfo cache=c path=\xE2\x9C\x93"},
      // Not a route: three segments without "nar" in the middle, an empty capture, four.
      {Method::get, "/a/b/c", Status::not_found, "fallback"},
      {Method::get, "/main/", Status::not_found, "fallback"},
      {Method::get, "/a/nar/b/c", Status::not_found, "fallback"},
      {Method::get, "/_api/v1/unknown", Status::not_found, "fallback"},
      {Method::options, "*", Status::not_found, "fallback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Response response = call(service, c.method, c.target);
    EXPECT_EQ(response.status(), c.status);
    EXPECT_EQ(response.body(), c.body);
  }
}

// Each target matches "/:cache/:path", so the 400 comes from decoding and not from routing. The
// cases are a byte that is not UTF-8, digits that are not hexadecimal, a two-byte lead without its
// continuation byte, and an escape cut short.
TEST(RouterTest, RejectsCapturesThatDoNotDecode) {
  Handler service = api_like_router().into_service();
  for (const char* target : {"/c/%FF", "/c/%zz", "/c/%C3%28", "/c/abc%"}) {
    SCOPED_TRACE(target);
    Response response = call(service, Method::get, target);
    EXPECT_EQ(response.status(), Status::bad_request);
    EXPECT_TRUE(response.body().starts_with("Invalid URL: ")) << response.body();
    EXPECT_EQ(response.header(Field::content_type), kTextPlain);
  }
}

TEST(RouterTest, HeadRunsTheGetHandler) {
  Handler service = api_like_router().into_service();
  // Only GET is registered for this path, so the answer shows select() standing in the GET
  // handler.
  Response response = call(service, Method::head, "/main/nix-cache-info");
  EXPECT_EQ(response.status(), Status::ok);
  EXPECT_EQ(response.body(), "cache-info cache=main");  // the server drops the body for HEAD
}

// A known path with a wrong method must not reach the fallback, whose body would be "fallback".
// Methods are listed in registration order with HEAD right after GET, hence
// "GET,HEAD,POST,PATCH,DELETE" for the combined route.
TEST(RouterTest, WrongMethodIsAnswered405WithAllow) {
  Handler service = api_like_router().into_service();
  struct Case {
    Method method;
    const char* target;
    const char* allow;
  } cases[] = {
      {Method::get, "/_api/v1/get-missing-paths", "POST"},
      {Method::get, "/_api/v1/upload-path", "PUT"},
      {Method::post, "/", "GET,HEAD"},
      {Method::options, "/main/nix-cache-info", "GET,HEAD"},
      {Method::put, "/_api/v1/cache-config/x", "GET,HEAD,POST,PATCH,DELETE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Response response = call(service, c.method, c.target);
    EXPECT_EQ(response.status(), Status::method_not_allowed);
    EXPECT_EQ(response.header(Field::allow), c.allow);
    EXPECT_EQ(response.body(), "");
  }
}

TEST(RouterTest, LayersWrapRoutesAndFallbackLastAddedOutermost) {
  Router router;
  router.route(Method::get, "/", named("root"));
  // Each layer records its name before and after calling `next`. insert() adds a field beside an
  // existing one of the same name, so the order of the fields shows the nesting.
  auto tag = [](std::string name) {
    return [name](Request& request, const Handler& next) -> asio::awaitable<Response> {
      request.headers().insert("X-Order", name);
      Response response = co_await next(request);
      response.headers().insert("X-Order", name);
      co_return response;
    };
  };
  router.layer(tag("inner")).layer(tag("outer"));
  Handler service = router.into_service();
  // "/missing" matches no route and so shows that the layers also wrap the fallback.
  for (const char* target : {"/", "/missing"}) {
    SCOPED_TRACE(target);
    Request request(Method::get, target, Fields{});
    Response response = run(service, request);
    std::vector<std::string> seen;
    // The request starts without fields, so whatever is found here was added by the layers.
    for (const auto& field : request.headers()) seen.emplace_back(field.value());
    EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner"}));
    std::vector<std::string> back;
    for (const auto& field : response.headers()) {
      // Unlike the request, the response may carry fields set by its handler, so only the layers'
      // own are collected.
      if (field.name_string() == "X-Order") back.emplace_back(field.value());
    }
    EXPECT_EQ(back, (std::vector<std::string>{"inner", "outer"}));
  }
}

TEST(ExtensionsTest, OneValuePerType) {
  Extensions extensions;
  EXPECT_EQ(extensions.get<int>(), nullptr);
  extensions.insert(1);
  extensions.insert(std::string("a"));
  // A second int replaces the first and leaves the string alone, since values are told apart by
  // type.
  extensions.insert(2);
  // ASSERT ends the test on null, before the next line dereferences the pointer.
  ASSERT_NE(extensions.get<int>(), nullptr);
  EXPECT_EQ(*extensions.get<int>(), 2);
  EXPECT_EQ(*extensions.get<std::string>(), "a");
}

// Case, surrounding spaces and parameters do not matter, and a "+json" suffix counts.
// "application/+json" is refused because nothing precedes the suffix, "text/json" because of its
// main type.
TEST(MessageTest, JsonContentTypes) {
  for (const char* yes : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                          "application/vnd.api+json", " application/json "}) {
    EXPECT_TRUE(is_json_content_type(yes)) << yes;
  }
  for (const char* no : {"", "text/plain", "application/jsonx", "text/json", "application/+json",
                         "application", "json"}) {
    EXPECT_FALSE(is_json_content_type(no)) << no;
  }
}

// The absolute form loses its scheme, port and query, leaving path and host; the origin form names
// no host, so uri_host() is empty.
TEST(MessageTest, AbsoluteFormTargetGivesPathAndHost) {
  Request request(Method::get, "http://example.org:8080/main/nix-cache-info?x", Fields{});
  EXPECT_EQ(request.path(), "/main/nix-cache-info");
  EXPECT_EQ(request.uri_host(), "example.org");
  Request origin(Method::get, "/a/b?c=d", Fields{});
  EXPECT_EQ(origin.path(), "/a/b");
  EXPECT_FALSE(origin.uri_host().has_value());
}

}  // namespace
}  // namespace kelvor::server::http
