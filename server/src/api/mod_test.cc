/*
 * Tests the landing page, the router that serves it, the reading of a cache name from a path
 * capture and the reading of a JSON body. Coroutines are driven to completion on the spot, so the
 * tests are plain sequential code. Two helpers build a request from raw input and hand back the
 * Result, which lets the refusal tables check status, text and content type alike. No server or
 * database is started: requests are made in memory.
 */
#include "api/mod.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "kelvor/core/api.h"
#include "kelvor/core/block_on.h"

namespace kelvor::server::api {
namespace {

template <class T>
T run(asio::awaitable<T> task) {
  return kelvor::block_on(std::move(task));
}

TEST(LandingPageTest, IsTheFixedHtmlPage) {
  http::Request request(http::Method::get, "/", http::Fields{});
  ServerResult<http::Response> response = run(placeholder(request));
  // ASSERT leaves the test here on a ServerError, so the dereferences below always have a response
  // to read.
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status(), http::Status::ok);
  EXPECT_EQ(response->header(http::Field::content_type), "text/html; charset=utf-8");
  const std::string& page = response->body();
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  for (const char* part : {"<title>Kelvor Binary Cache</title>", "animation: cursor .8s infinite;",
                           "@keyframes cursor", "$ kelvor push <span class=\"cursor\"> </span>",
                           "@─@", "\\###############\\"}) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
}

// The whole router is used here, so the method check is covered too: a path that exists under
// another method gives 405, not 404, and the Allow header lists HEAD beside the GET it was
// registered for.
TEST(ApiRouterTest, ServesTheLandingPageAndOnlyGetOnRoot) {
  http::Handler service = get_router().into_service();
  http::Request get(http::Method::get, "/", http::Fields{});
  http::Response page = run(service(get));
  EXPECT_EQ(page.status(), http::Status::ok);
  EXPECT_EQ(page.body(), landing_page());
  http::Request post(http::Method::post, "/", http::Fields{});
  http::Response refused = run(service(post));
  EXPECT_EQ(refused.status(), http::Status::method_not_allowed);
  EXPECT_EQ(refused.header(http::Field::allow), "GET,HEAD");
}

// Sets the capture by hand instead of routing. `raw` stays percent-encoded, since cache_name_param
// does the decoding, and the capture is called "cache" to match that function's default name.
Result<CacheName, http::Response> cache_of(std::string raw) {
  http::Request request(http::Method::get, "/" + raw, http::Fields{});
  request.set_params({http::PathParam{"cache", raw}});
  return cache_name_param(request);
}

TEST(PathParamTest, CacheNamesAreCheckedAfterDecoding) {
  // %2B decodes to '+', which a cache name may contain. Checked before decoding, the name would
  // still hold the '%'.
  auto ok = cache_of("my%2Bcache");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->as_str(), "my+cache");
  // One character more than the 50 a cache name may have.
  std::string long_name(51, 'a');
  struct Case {
    std::string raw;
    std::string body;
  } cases[] = {
      {long_name, "Invalid URL: Invalid cache name \"" + long_name + "\""},
      {"-leading", "Invalid URL: Invalid cache name \"-leading\""},
      {"a%20b", "Invalid URL: Invalid cache name \"a b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto refused = cache_of(c.raw);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().status(), http::Status::bad_request);
    EXPECT_EQ(refused.error().body(), c.body);
    EXPECT_EQ(refused.error().header(http::Field::content_type), "text/plain; charset=utf-8");
  }
  // The byte 0xFF never occurs in UTF-8, so this fails in decoding, before any name check; only
  // the shared prefix is compared.
  auto undecodable = cache_of("%FF");
  ASSERT_FALSE(undecodable.has_value());
  EXPECT_TRUE(undecodable.error().body().starts_with("Invalid URL: "));
}

// Posts `body` through json_body. Without `type` the content type header is missing; with
// `declare_length` false there is no Content-Length, so an oversized body shows only while it is
// read.
Result<GetMissingPathsRequest, http::Response> read_missing(
    std::optional<std::string> type, std::string body, bool declare_length = true,
    std::shared_ptr<http::ByteBudget> budget = nullptr) {
  http::Fields fields;
  if (type) fields.set(http::Field::content_type, *type);
  if (declare_length) fields.set(http::Field::content_length, std::to_string(body.size()));
  // Moves `body` away, so its size has to be taken for the header before this.
  http::Request request(http::Method::post, "/_api/v1/get-missing-paths", std::move(fields),
                        std::make_unique<http::MemoryReader>(std::move(body)));
  request.set_buffering_bounds(http::BufferingBounds{std::move(budget), {}});
  return run(json_body<GetMissingPathsRequest>(request));
}

TEST(JsonBodyTest, RejectionsArePlainTextWithTheirStatus) {
  const std::string hash = "ia70ss13m22znbl8khrf2hq72qmh5drr";
  const std::string good = R"({"cache":"main","store_path_hashes":[")" + hash + R"("]})";
  auto read = read_missing("application/json", good);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->cache.as_str(), "main");
  EXPECT_TRUE(read_missing("application/vnd.kelvor+json; charset=utf-8", good).has_value());

  // json_body checks type, then size, then syntax, then fit, and the first failure decides the
  // status. The first 20 characters of `good` end inside a key, a syntax error (400); "abc" is
  // well-formed but no valid hash (422); 2097153 spaces are refused for their size (413) before
  // being parsed.
  struct Case {
    const char* name;
    std::optional<std::string> type;
    std::string body;
    http::Status status;
    std::string prefix;
  } cases[] = {
      {"no content type", std::nullopt, good, http::Status::unsupported_media_type,
       "Expected request with `Content-Type: application/json`"},
      {"text/plain", "text/plain", good, http::Status::unsupported_media_type,
       "Expected request with `Content-Type: application/json`"},
      {"truncated", "application/json", good.substr(0, 20), http::Status::bad_request,
       "Failed to parse the request body as JSON: "},
      {"hash of the wrong length", "application/json",
       R"({"cache":"main","store_path_hashes":["abc"]})", http::Status::unprocessable_entity,
       "Failed to deserialize the JSON body into the target type: "},
      {"missing field", "application/json", R"({"cache":"main"})",
       http::Status::unprocessable_entity,
       "Failed to deserialize the JSON body into the target type: "},
      {"over 2 MiB", "application/json", std::string(kJsonBodyLimit + 1, ' '),
       http::Status::payload_too_large, "Failed to buffer the request body: length limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = read_missing(c.type, c.body);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().status(), c.status);
    EXPECT_TRUE(refused.error().body().starts_with(c.prefix)) << refused.error().body();
    EXPECT_EQ(refused.error().header(http::Field::content_type), "text/plain; charset=utf-8");
  }
  // Without a declared length the limit is enforced while reading; exactly 2 MiB is fine.
  auto streamed = read_missing("application/json", std::string(kJsonBodyLimit + 1, ' '), false);
  ASSERT_FALSE(streamed.has_value());
  EXPECT_EQ(streamed.error().status(), http::Status::payload_too_large);
  // Pads to exactly 2097152 bytes. JSON allows whitespace after the value, so the text still
  // parses.
  std::string padded = good + std::string(kJsonBodyLimit - good.size(), ' ');
  EXPECT_TRUE(read_missing("application/json", padded, false).has_value());
  // While the server's budget for buffered bodies is spent, the body is refused for now.
  auto spent = std::make_shared<http::ByteBudget>(0);
  // Type, length and JSON are all good here, so only the empty budget can cause the 503.
  auto busy = read_missing("application/json", good, true, spent);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().status(), http::Status::service_unavailable);
  EXPECT_TRUE(busy.error().body().starts_with("Failed to buffer the request body: "))
      << busy.error().body();
}

}  // namespace
}  // namespace kelvor::server::api
