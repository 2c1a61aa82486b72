// The API router: the landing page and the route groups of the binary cache and the JSON
// API, plus what their handlers share: the adapter from ServerResult handlers, path and JSON
// body extraction with the plain-text rejections, and JSON answers. Thread-safety: the router
// is built once; handlers run per request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "error.h"
#include "http/message.h"
#include "http/router.h"
#include "kelvor/core/cache_name.h"
#include "kelvor/core/json.h"
#include "kelvor/core/result.h"

namespace kelvor::server::api {

// A route handler: its response, or a ServerError answered with the JSON error body.
// Rejections of the request (see cache_name_param, json_body) are plain responses.
using ApiHandler = std::function<asio::awaitable<ServerResult<http::Response>>(http::Request&)>;

// Wraps an ApiHandler as a router handler.
http::Handler handler(ApiHandler handler);

// The router of every API route: GET "/" (the landing page), merged with the binary-cache
// and JSON API routers of this build.
http::Router get_router();

// The landing page: 200, "text/html; charset=utf-8", the same page for every request.
asio::awaitable<ServerResult<http::Response>> placeholder(http::Request& request);
// The landing page's HTML text.
std::string_view landing_page();

// The capture `name` read as a CacheName. Fails with 400 "Invalid URL: " followed by the
// decoding error or the name error ("Invalid cache name \"...\"").
Result<CacheName, http::Response> cache_name_param(const http::Request& request,
                                                   std::string_view name = "cache");

// The largest JSON request body read.
inline constexpr std::size_t kJsonBodyLimit = 2 * 1024 * 1024;

// Why a JSON body could not be read: the plain-text answer (415, 413, 400 or 422).
http::Response json_rejection_content_type();
http::Response json_rejection_buffer(const http::BodyError& error);
http::Response json_rejection_parse(const json::Error& error);

// Reads the request body as JSON T: the content type must be JSON, the body at most 2 MiB,
// the text well-formed JSON that fits T. Fails with the plain-text rejection.
template <class T>
asio::awaitable<Result<T, http::Response>> json_body(http::Request& request) {
  auto content_type = request.header(http::Field::content_type);
  if (!content_type || !http::is_json_content_type(*content_type)) {
    co_return fail(json_rejection_content_type());
  }
  auto text = co_await http::read_body_to_string(request, kJsonBodyLimit);
  if (!text) co_return fail(json_rejection_buffer(text.error()));
  auto value = json::from_str<T>(*text);
  if (!value) co_return fail(json_rejection_parse(value.error()));
  co_return std::move(value).value();
}

// A JSON answer with content type "application/json".
http::Response json_response(http::Status status, std::string body);
template <class T>
http::Response json_response(const T& value, http::Status status = http::Status::ok) {
  return json_response(status, json::to_string(value));
}

}  // namespace kelvor::server::api
