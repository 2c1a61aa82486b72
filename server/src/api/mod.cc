/*
 * Assembles the route table of the API and the shared pieces its handlers answer with. API
 * handlers return either a response or a server error; an adapter wraps each one so that the
 * router sees plain responses only. The remaining functions turn bad path parameters and bad JSON
 * bodies into client-error responses and label finished JSON text.
 */
#include "api/mod.h"

#include <utility>

#include "api/binary_cache.h"
#include "api/v1/cache_config.h"
#include "api/v1/get_missing_paths.h"
#include "api/v1/upload_path.h"
#include "middleware.h"

namespace kelvor::server::api {
namespace {

constexpr std::string_view kLandingPage = R"html(<!DOCTYPE html>
<html>
  <head>
    <meta charset="utf-8">
    <title>Kelvor Binary Cache</title>
    <style>
      .cursor {
        display: inline-block;
        background-color: black;
        animation: cursor .8s infinite;
      }
      @keyframes cursor {
        0% { background-color: #ffffff; }
        20% { background-color: #555; }
        50% { background-color: #555; }
        60% { background-color: #ffffff; }
        100% { background-color: #ffffff; }
      }
    </style>
  </head>
  <body>
    <pre>
┏━━━━━━━━━━━━━━━━━━━━━━━━━━━┓
┃ ┌──────────@─@──────────┐ ┃
┃ │                       │ ┃
┃ │ $ kelvor push <span class="cursor"> </span>       │ ┃
┃ │                       │ ┃
┃ └──────────╰─╯──────────┘ ┃
┗━━━━━━━━━━━━━━━━━━━━━━━━━━━┛
     \###############\
      \###############\
       \###############\
   ━━━━━━━━━━━━━━━━━━━━━━━━
    </pre>
  </body>
</html>
)html";

// The handler lives in the route table, which outlives each request: it is used in place,
// not shared again by every request on every thread.
asio::awaitable<http::Response> run_handler(const ApiHandler& handler, http::Request& request) {
  // The handler may suspend, so both references must stay valid until it completes; errors become
  // responses here, in one place for every wrapped route.
  ServerResult<http::Response> result = co_await handler(request);
  if (!result) co_return error_response(std::move(result).error());
  co_return std::move(result).value();
}

}  // namespace

// The ApiHandler is moved to the heap once, and copies of the returned function share it. The
// coroutine gets a reference to the object, not a share in it, so some copy of the function must
// live until the request is done.
http::Handler handler(ApiHandler handler) {
  auto shared = std::make_shared<const ApiHandler>(std::move(handler));
  return [shared](http::Request& request) { return run_handler(*shared, request); };
}

std::string_view landing_page() { return kLandingPage; }

asio::awaitable<ServerResult<http::Response>> placeholder(http::Request&) {
  // The response owns its body, so the constant page is copied for each request.
  co_return http::Response::with_body(http::Status::ok, std::string(kLandingPage),
                                      "text/html; charset=utf-8");
}

http::Router get_router() {
  http::Router router;
  router.route(http::Method::get, "/", handler(placeholder));
  router.merge(binary_cache::get_router());
  router.route(http::Method::put, "/_api/v1/upload-path", handler(v1::upload_path::upload_path));
  router.route(http::Method::post, "/_api/v1/get-missing-paths",
               handler(v1::get_missing_paths::get_missing_paths));
  // Both GET routes use the same handler and name their segment "cache", so one parameter lookup
  // works for either path.
  router.route(http::Method::get, "/:cache/kelvor-cache-info",
               handler(v1::cache_config::get_cache_config));
  router.route(http::Method::get, "/_api/v1/cache-config/:cache",
               handler(v1::cache_config::get_cache_config));
  router.route(http::Method::post, "/_api/v1/cache-config/:cache",
               handler(v1::cache_config::create_cache));
  router.route(http::Method::patch, "/_api/v1/cache-config/:cache",
               handler(v1::cache_config::configure_cache));
  router.route(http::Method::delete_, "/_api/v1/cache-config/:cache",
               handler(v1::cache_config::destroy_cache));
  return router;
}

// A failed parameter lookup passes on the response that param made; text that is present but isn't
// a valid cache name becomes a 400 with the parser's reason. A handler can return the error as its
// answer.
Result<CacheName, http::Response> cache_name_param(const http::Request& request,
                                                   std::string_view name) {
  Result<std::string, http::Response> text = request.param(name);
  if (!text) return fail(std::move(text).error());
  auto cache = CacheName::parse(std::move(*text));
  if (!cache) {
    return fail(http::Response::text(http::Status::bad_request,
                                     "Invalid URL: " + cache.error().to_string()));
  }
  return std::move(*cache);
}

http::Response json_rejection_content_type() {
  return http::Response::text(http::Status::unsupported_media_type,
                              "Expected request with `Content-Type: application/json`");
}

http::Response json_rejection_buffer(const http::BodyError& error) {
  // Bad request is the fallback for the other kinds of body error; a body over the limit gives 413
  // and a busy server 503.
  http::Status status = http::Status::bad_request;
  if (error.kind == http::BodyError::Kind::LengthLimitExceeded) {
    status = http::Status::payload_too_large;
  } else if (error.kind == http::BodyError::Kind::Busy) {
    status = http::Status::service_unavailable;
  }
  return http::Response::text(status, "Failed to buffer the request body: " + error.to_string());
}

http::Response json_rejection_parse(const json::Error& error) {
  // Separates JSON of the wrong shape from text that isn't JSON: a string where a number is
  // expected gives 422 with the path to the value, while a body cut off in the middle gives 400.
  if (error.category == json::Category::Data) {
    return http::Response::text(
        http::Status::unprocessable_entity,
        "Failed to deserialize the JSON body into the target type: " + error.to_string_with_path());
  }
  return http::Response::text(http::Status::bad_request,
                              "Failed to parse the request body as JSON: " + error.to_string());
}

// The body must already be serialized JSON; it is moved into the response unchecked.
http::Response json_response(http::Status status, std::string body) {
  return http::Response::with_body(status, std::move(body), "application/json");
}

}  // namespace kelvor::server::api
