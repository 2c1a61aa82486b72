/*
 * Drives the middleware layers from end to end without a network. `service_with` wraps a few probe
 * routes with wrap_router, `call` builds a request from literal headers, and `run` drives the
 * handler's coroutine on an io_context of its own. The probes write what the layers left in the
 * request state into the response body, so the tests can compare plain strings. Tests that look at
 * log output install a capturing subscriber before sending requests and put the previous one back
 * at the end, because the subscriber is state of the whole process.
 */
#include "middleware.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <stdexcept>

#include "api/mod.h"
#include "api_server.h"
#include "kelvor/core/codec.h"

namespace kelvor::server {
namespace {

// Collects every event of the process while installed.
class CapturingSubscriber : public log::Subscriber {
 public:
  // The tests look for Debug events, which request_logging emits only after log::enabled agrees; a
  // narrower answer here would hide them.
  bool enabled(log::Level, std::string_view) const override { return true; }
  void on_event(const log::Event& event) override {
    std::lock_guard lock(mutex_);
    // Target and message are copied into owned strings because the entry outlives the event, which
    // is passed by reference for this call.
    events_.push_back({event.level, std::string(event.target), std::string(event.message)});
  }
  struct Captured {
    log::Level level;
    std::string target;
    std::string message;
  };
  // Returns a copy made under the lock, so a caller can walk it while more events arrive. Entries
  // are only appended, so an index taken from one snapshot still fits a later one.
  std::vector<Captured> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Takes no lock itself: events() does, and holding the non-recursive mutex_ around that call
  // would deadlock.
  bool has(log::Level level, std::string_view message_prefix) const {
    for (const auto& event : events()) {
      if (event.level == level && event.message.starts_with(message_prefix)) return true;
    }
    return false;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<Captured> events_;
};

// Shared by the service's configuration and make_jwt, so that tokens made with it verify and
// tokens made with other bytes do not.
const std::vector<std::uint8_t> kSecret = {'s', 'e', 'c', 'r', 'e', 't', '-', 'k', 'e', 'y'};

// Sets just the token key. Tests that send an unlisted host such as "x" count on allowed_hosts
// being empty by default, which check_host treats as no restriction.
Config test_config() {
  Config config;
  config.token_hs256_secret = token::Hs256Key(kSecret);
  return config;
}

// Carries the response out of the coroutine, since a detached spawn throws the result away. `out`
// must stay alive until the task has finished.
asio::awaitable<void> store(asio::awaitable<http::Response> task,
                            std::optional<http::Response>* out) {
  *out = co_await std::move(task);
}

http::Response run(const http::Handler& service, http::Request& request) {
  asio::io_context context;
  std::optional<http::Response> out;
  asio::co_spawn(context, store(service(request), &out), asio::detached);
  // Blocks on the calling thread until the context has no work left. The probe handlers wait on
  // nothing outside it, so the task has filled `out` by then and the dereference below is valid.
  context.run();
  return std::move(*out);
}

http::Response call(const http::Handler& service, std::string target,
                    std::vector<std::pair<std::string, std::string>> headers,
                    http::Method method = http::Method::get) {
  http::Fields fields;
  for (const auto& [name, value] : headers) fields.insert(name, value);
  // The layers and the handler use the request by reference. It can live on this frame because
  // run() does not return before the task has ended.
  http::Request request(method, std::move(target), std::move(fields));
  return run(service, request);
}

// Routes that report what the layers gave them.
http::Router probe_routes() {
  http::Router routes;
  routes.route(
      http::Method::get, "/host",
      api::handler([](http::Request& request) -> asio::awaitable<ServerResult<http::Response>> {
        auto state = request_state_of(request);
        auto endpoint = state->api_endpoint();
        // Passes the endpoint error on as the handler's own result; the host "a b" case takes this
        // way out.
        if (!endpoint) co_return fail(std::move(endpoint).error());
        auto cache = CacheName::parse("main");
        auto substituter = state->substituter_endpoint(std::move(cache).value());
        // `substituter` needs no check: it is either the configured value or built on
        // api_endpoint(), which has just succeeded for the same state.
        co_return http::Response::text(http::Status::ok,
                                       state->host + " " + *endpoint + " " + *substituter);
      }));
  routes.route(
      http::Method::get, "/auth",
      api::handler([](http::Request& request) -> asio::awaitable<ServerResult<http::Response>> {
        // A null pointer means that apply_auth stored no token. A token without a subject shows as
        // "?", which keeps it apart from an anonymous request.
        const token::Token* token = request_state_of(request)->auth.token.get();
        co_return http::Response::text(http::Status::ok,
                                       token == nullptr ? "anonymous" : token->sub().value_or("?"));
      }));
  routes.route(
      http::Method::get, "/public/:fails",
      api::handler([](http::Request& request) -> asio::awaitable<ServerResult<http::Response>> {
        // The flag is set before the outcome is chosen, so the failing variant shows whether the
        // visibility header also reaches error responses.
        request_state_of(request)->public_cache.store(true);
        if (request.param("fails").value_or("") == "yes") {
          co_return fail(ServerError(ErrorKind::NoSuchObject));
        }
        co_return http::Response::text(http::Status::ok, "served");
      }));
  routes.route(http::Method::get, "/private",
               api::handler([](http::Request&) -> asio::awaitable<ServerResult<http::Response>> {
                 co_return http::Response::text(http::Status::ok, "served");
               }));
  routes.route(http::Method::get, "/internal",
               api::handler([](http::Request&) -> asio::awaitable<ServerResult<http::Response>> {
                 co_return fail(ServerError::database_error(std::string("connection refused")));
               }));
  routes.route(http::Method::get, "/panic", [](http::Request&) -> asio::awaitable<http::Response> {
    // Stands for a fault deep inside a handler.
    throw std::runtime_error("boom");
    // Never reached, but the co_return makes this lambda a coroutine. The exception is therefore
    // thrown when the task is awaited, not when the lambda is called.
    co_return http::Response();
  });
  return routes;
}

// Each call builds a fresh shared state from `config`, so settings and requests of one test do not
// reach another's service.
http::Handler service_with(Config config) {
  return wrap_router(StateInner::create(std::move(config)), probe_routes()).into_service();
}

// Compared byte for byte, so key order and the message prefix matter as much as the values.
constexpr std::string_view kBadHost =
    R"({"code":400,"error":"RequestError","message":"General request error: Bad Host"})";
constexpr std::string_view kNotFound =
    R"({"code":404,"error":"NotFound","message":"The URL you requested was not found."})";

TEST(MiddlewareTest, RestrictsHostsAndPrefersForwardedHeaders) {
  Config config = test_config();
  config.allowed_hosts = {"cache.example.org", "other.example.org:8080"};
  http::Handler service = service_with(std::move(config));
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::string target;
    Headers headers;
    bool allowed;
  } cases[] = {
      {"exact host", "/private", {{"Host", "cache.example.org"}}, true},
      {"port is part of the host", "/private", {{"Host", "cache.example.org:80"}}, false},
      {"listed with port", "/private", {{"Host", "other.example.org:8080"}}, true},
      {"letter case counts", "/private", {{"Host", "Cache.example.org"}}, false},
      {"forwarded wins over host",
       "/private",
       {{"Forwarded", "for=1.2.3.4;proto=https;host=cache.example.org"}, {"Host", "evil"}},
       true},
      {"forwarded quoted, any case",
       "/private",
       {{"Forwarded", "for=1.2.3.4; HOST = \"cache.example.org\""}, {"Host", "evil"}},
       true},
      {"forwarded names a disallowed host",
       "/private",
       {{"Forwarded", "host=evil"}, {"Host", "cache.example.org"}},
       false},
      {"only the first forwarded element counts",
       "/private",
       {{"Forwarded", "for=1.2.3.4, host=cache.example.org"}, {"Host", "evil"}},
       false},
      {"forwarded without host falls through to x-forwarded-host",
       "/private",
       {{"Forwarded", "for=1.2.3.4"}, {"X-Forwarded-Host", "cache.example.org"}, {"Host", "evil"}},
       true},
      {"x-forwarded-host wins over host",
       "/private",
       {{"X-Forwarded-Host", "evil"}, {"Host", "cache.example.org"}},
       false},
      {"absolute target without host header", "http://cache.example.org:9/private", {}, true},
      {"unknown path, disallowed host", "/nowhere", {{"Host", "evil"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response response = call(service, c.target, c.headers);
    if (c.allowed) {
      EXPECT_EQ(response.status(), http::Status::ok);
      EXPECT_EQ(response.body(), "served");
    } else {
      // The unknown path "/nowhere" lands here too: the host check answers before the routing
      // result matters, so the client sees 400 and not 404.
      EXPECT_EQ(response.status(), http::Status::bad_request);
      EXPECT_EQ(response.body(), kBadHost);
      EXPECT_EQ(response.header(http::Field::content_type), "application/json");
    }
  }
}

TEST(MiddlewareTest, RequestWithoutHostIsRefusedInPlainText) {
  // The answer must not depend on the allow list, since check_host looks for a missing host before
  // it reads allowed_hosts. The target "/nowhere" is relative and supplies no host either.
  for (bool restricted : {false, true}) {
    Config config = test_config();
    if (restricted) config.allowed_hosts = {"cache.example.org"};
    http::Handler service = service_with(std::move(config));
    http::Response response = call(service, "/nowhere", {});
    EXPECT_EQ(response.status(), http::Status::bad_request);
    EXPECT_EQ(response.body(), "No host found in request");
    EXPECT_EQ(response.header(http::Field::content_type), "text/plain; charset=utf-8");
  }
}

// The fallback passes the same layers as a route, but no handler has set public_cache, so it keeps
// its initial false and the header is not added.
TEST(MiddlewareTest, UnknownPathGetsTheNotFoundBodyWithoutVisibilityHeader) {
  http::Handler service = service_with(test_config());
  http::Response response = call(service, "/a/b/c", {{"Host", "x"}});
  EXPECT_EQ(response.status(), http::Status::not_found);
  EXPECT_EQ(response.body(), kNotFound);
  EXPECT_EQ(response.header(http::Field::content_type), "application/json");
  EXPECT_FALSE(response.header("X-Kelvor-Cache-Visibility").has_value());
}

TEST(MiddlewareTest, RequestStateCarriesHostSchemeAndEndpoints) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::optional<std::string> api_endpoint;
    std::optional<std::string> substituter_endpoint;
    Headers headers;
    std::string expected;
  } cases[] = {
      {"derived", {}, {}, {{"Host", "h:8080"}}, "h:8080 http://h:8080/ http://h:8080/main"},
      {"https from the proxy",
       {},
       {},
       {{"Host", "h"}, {"X-Forwarded-Proto", "https"}},
       "h https://h/ https://h/main"},
      {"proto is case-sensitive",
       {},
       {},
       {{"Host", "h"}, {"X-Forwarded-Proto", "HTTPS"}},
       "h http://h/ http://h/main"},
      {"forwarded host",
       {},
       {},
       {{"Forwarded", "host=fw.example"}, {"X-Forwarded-Host", "xf"}, {"Host", "h"}},
       "fw.example http://fw.example/ http://fw.example/main"},
      {"configured endpoints are verbatim",
       std::string("https://api.example/x"),
       std::string("https://subs.example/"),
       {{"Host", "h"}},
       "h https://api.example/x https://subs.example/main"},
      {"substituter derived from the configured api endpoint",
       std::string("https://api.example/"),
       {},
       {{"Host", "h"}},
       "h https://api.example/ https://api.example/main"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = test_config();
    config.api_endpoint = c.api_endpoint;
    config.substituter_endpoint = c.substituter_endpoint;
    // The endpoints are copied from the configuration into each request's state, so each case
    // needs a service built from its own configuration.
    http::Response response = call(service_with(std::move(config)), "/host", c.headers);
    EXPECT_EQ(response.status(), http::Status::ok);
    EXPECT_EQ(response.body(), c.expected);
  }
  // A host that is no URI authority cannot make an endpoint.
  http::Response bad = call(service_with(test_config()), "/host", {{"Host", "a b"}});
  // "a b" gets past the host check, because a space is visible ASCII and no allow list is set. It
  // fails later, when api_endpoint() parses it as an authority.
  EXPECT_EQ(bad.status(), http::Status::bad_request);
  // Matches the error kind alone, because the message contains the URL library's own wording.
  EXPECT_TRUE(bad.body().find("\"error\":\"RequestError\"") != std::string::npos) << bad.body();
}

TEST(MiddlewareTest, VisibilityHeaderFollowsThePublicFlag) {
  http::Handler service = service_with(test_config());
  http::Response served = call(service, "/public/no", {{"Host", "x"}});
  EXPECT_EQ(served.header("X-Kelvor-Cache-Visibility"), "public");
  // set_visibility_header reads the flag after the handler has finished and does not look at the
  // status, so this 404 carries the header as well.
  http::Response failed = call(service, "/public/yes", {{"Host", "x"}});
  EXPECT_EQ(failed.status(), http::Status::not_found);
  EXPECT_EQ(failed.header("X-Kelvor-Cache-Visibility"), "public");
  http::Response private_cache = call(service, "/private", {{"Host", "x"}});
  EXPECT_FALSE(private_cache.header("X-Kelvor-Cache-Visibility").has_value());
}

// A negative `valid_for` puts the expiry in the past and so yields an expired token with a correct
// signature.
std::string make_jwt(const std::vector<std::uint8_t>& secret, std::string subject,
                     std::chrono::system_clock::duration valid_for = std::chrono::hours(1)) {
  token::Token token =
      token::Token::create(std::move(subject), std::chrono::system_clock::now() + valid_for);
  return token.encode(token::Hs256Key(secret)).value();
}

TEST(MiddlewareTest, ValidTokensAuthenticateAndBadOnesLeaveTheRequestAnonymous) {
  auto subscriber = std::make_shared<CapturingSubscriber>();
  // Must be undone by the set_subscriber call at the end. The checks in between are EXPECT macros,
  // which do not leave the function on failure; an ASSERT would return early and skip the restore.
  auto previous = log::set_subscriber(subscriber);
  http::Handler service = service_with(test_config());
  std::string jwt = make_jwt(kSecret, "alice");
  std::string foreign = make_jwt({'o', 't', 'h', 'e', 'r'}, "mallory");
  std::string expired = make_jwt(kSecret, "old", -std::chrono::hours(2));
  // `logs_bad_token` separates two ways of staying anonymous. With another scheme or a Basic value
  // without a colon, no token text is extracted and authenticate returns silently. With a foreign
  // key or an expired token, the text reaches from_jwt, fails there and is logged at Debug. The
  // "\x7f" case is silent because byte 127 is above the limit of 126 and the header is dropped
  // before parsing.
  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    const char* expected;
    bool logs_bad_token;
  } cases[] = {
      {"no header", std::nullopt, "anonymous", false},
      {"bearer", "Bearer " + jwt, "alice", false},
      {"scheme in any case", "bEaReR " + jwt, "alice", false},
      {"basic password", "Basic " + base64_encode(std::string(":") + jwt), "alice", false},
      {"basic with user", "basic " + base64_encode("user:" + jwt), "alice", false},
      {"basic without colon", "Basic " + base64_encode(jwt), "anonymous", false},
      {"two spaces", "Bearer  " + jwt, "anonymous", true},
      {"other scheme", "Token " + jwt, "anonymous", false},
      {"signed with another key", "Bearer " + foreign, "anonymous", true},
      {"expired", "Bearer " + expired, "anonymous", true},
      {"not visible ascii", "Bearer " + jwt + "\x7f", "anonymous", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers = {{"Host", "x"}};
    if (c.authorization) headers.emplace_back("authorization", *c.authorization);
    // The subscriber keeps collecting across the cases, so the scan starts at the count before
    // this request; otherwise an earlier case's event would count for this one.
    std::size_t before = subscriber->events().size();
    http::Response response = call(service, "/auth", headers);
    EXPECT_EQ(response.status(), http::Status::ok);
    EXPECT_EQ(response.body(), c.expected);
    bool logged = false;
    auto events = subscriber->events();
    for (std::size_t i = before; i < events.size(); ++i) {
      if (events[i].level == log::Level::Debug &&
          events[i].target == "kelvor_server::access::http" &&
          events[i].message.starts_with("Ignoring bad JWT token: JWT error: ")) {
        logged = true;
      }
      // Applied to each new event and not just the bad-token one, so a request log message that
      // quoted the token would fail too.
      EXPECT_EQ(events[i].message.find(jwt), std::string::npos) << "token logged";
    }
    EXPECT_EQ(logged, c.logs_bad_token);
  }
  // Only the first Authorization header counts.
  http::Fields fields;
  fields.insert("Host", "x");
  // The unusable token comes first and the valid one second: if the layer went on to later
  // headers, the body would be "alice".
  fields.insert("Authorization", "Bearer bad");
  fields.insert("Authorization", "Bearer " + jwt);
  http::Request request(http::Method::get, "/auth", std::move(fields));
  EXPECT_EQ(run(service, request).body(), "anonymous");
  log::set_subscriber(previous);
}

TEST(MiddlewareTest, PanicBecomes500AndTheServiceGoesOn) {
  auto subscriber = std::make_shared<CapturingSubscriber>();
  auto previous = log::set_subscriber(subscriber);
  http::Handler service = service_with(test_config());
  http::Response response = call(service, "/panic", {{"Host", "x"}});
  EXPECT_EQ(response.status(), http::Status::internal_server_error);
  EXPECT_EQ(response.body(), "Service panicked");
  EXPECT_EQ(response.header(http::Field::content_type), "text/plain; charset=utf-8");
  // The exception's text goes to the log, while the client gets the fixed body checked above
  // without "boom".
  EXPECT_TRUE(subscriber->has(log::Level::Error, "Service panicked: boom"));
  // Uses the same service object again, so a fault in one request must not spoil the shared state
  // for the next.
  EXPECT_EQ(call(service, "/private", {{"Host", "x"}}).body(), "served");
  log::set_subscriber(previous);
}

TEST(MiddlewareTest, ServerErrorsLogResponseFailedAndClientErrorsDoNot) {
  auto subscriber = std::make_shared<CapturingSubscriber>();
  auto previous = log::set_subscriber(subscriber);
  http::Handler service = service_with(test_config());
  call(service, "/nowhere", {{"Host", "x"}});
  // Has to come before the "/internal" request: captured events are never cleared, so its error
  // would be found here.
  EXPECT_FALSE(subscriber->has(log::Level::Error, "response failed"));
  // Shows that the 404 was logged at all, so the missing error event comes from its status lying
  // outside 500 to 599 and not from silent logging.
  EXPECT_TRUE(subscriber->has(log::Level::Debug, "finished processing request"));
  http::Response internal = call(service, "/internal", {{"Host", "x"}});
  EXPECT_EQ(internal.status(), http::Status::internal_server_error);
  EXPECT_TRUE(subscriber->has(log::Level::Error, "response failed"));
  log::set_subscriber(previous);
}

}  // namespace
}  // namespace kelvor::server
