#include "middleware.h"

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <exception>

#include "kelvor/token/util.h"

namespace kelvor::server {
namespace {

constexpr std::string_view kLogTarget = "kelvor_server::http";
constexpr std::string_view kAuthTarget = "kelvor_server::access::http";

// Visible ASCII (32 to 126) and horizontal tab: what a header value must hold to be read.
bool is_visible_ascii(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The host= value of a Forwarded header's first element, if it has one.
std::optional<std::string> forwarded_host(std::string_view value) {
  std::string_view element = value.substr(0, value.find(','));
  for (;;) {
    std::string_view pair = element.substr(0, element.find(';'));
    auto equals = pair.find('=');
    if (equals != std::string_view::npos && iequals(trim(pair.substr(0, equals)), "host")) {
      std::string_view host = trim(pair.substr(equals + 1));
      while (!host.empty() && host.front() == '"') host.remove_prefix(1);
      while (!host.empty() && host.back() == '"') host.remove_suffix(1);
      return std::string(host);
    }
    auto semicolon = element.find(';');
    if (semicolon == std::string_view::npos) return std::nullopt;
    element.remove_prefix(semicolon + 1);
  }
}

http::Response no_host() {
  return http::Response::text(http::Status::bad_request, "No host found in request");
}

}  // namespace

ServerResult<std::string> RequestStateInner::api_endpoint() const {
  if (api_endpoint_) return *api_endpoint_;
  auto authority = boost::urls::parse_authority(host);
  if (!authority) return fail(ServerError::request_error(authority.error().message()));
  return std::string(client_https ? "https" : "http") + "://" + host + "/";
}

ServerResult<std::string> RequestStateInner::substituter_endpoint(CacheName cache) const {
  std::string endpoint;
  if (substituter_endpoint_) {
    endpoint = *substituter_endpoint_;
  } else {
    KELVOR_ASSIGN_OR_RETURN(endpoint, api_endpoint());
  }
  return endpoint + cache.as_str();
}

std::optional<std::string> request_host(const http::Request& request) {
  if (auto forwarded = request.header(http::Field::forwarded);
      forwarded && is_visible_ascii(*forwarded)) {
    if (auto host = forwarded_host(*forwarded)) return host;
  }
  if (auto forwarded = request.header("X-Forwarded-Host");
      forwarded && is_visible_ascii(*forwarded)) {
    return std::string(*forwarded);
  }
  if (auto host = request.header(http::Field::host); host && is_visible_ascii(*host)) {
    return std::string(*host);
  }
  return request.uri_host();
}

http::Response error_response(ServerError error) {
  ErrorHttpResponse answer = std::move(error).into_response();
  return http::Response::with_body(static_cast<http::Status>(answer.status), std::move(answer.body),
                                   answer.content_type);
}

std::shared_ptr<StateInner> state_of(const http::Request& request) {
  auto* state = request.extensions().get<std::shared_ptr<StateInner>>();
  return state != nullptr ? *state : nullptr;
}

std::shared_ptr<RequestStateInner> request_state_of(const http::Request& request) {
  auto* state = request.extensions().get<std::shared_ptr<RequestStateInner>>();
  return state != nullptr ? *state : nullptr;
}

asio::awaitable<http::Response> panic_catcher(http::Request& request, const http::Handler& next) {
  std::optional<http::Response> response;
  std::optional<std::string> message;
  bool panicked = false;
  try {
    response.emplace(co_await next(request));
  } catch (const std::exception& error) {
    panicked = true;
    message = error.what();
  } catch (...) {
    panicked = true;
  }
  if (!panicked) co_return std::move(*response);
  // A request cancelled because its client went away unwinds by exception too: nobody is
  // waiting for an answer then, and nothing panicked.
  auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    co_return http::Response(http::Status::internal_server_error);
  }
  if (message) {
    KELVOR_ERROR("kelvor_server::http", "Service panicked: {}", *message);
  } else {
    KELVOR_ERROR("kelvor_server::http",
                 "Service panicked: the panic carried no message that could be read");
  }
  co_return http::Response::text(http::Status::internal_server_error, "Service panicked");
}

namespace {

// The request span's fields, kept as values and formatted only when an event or a span trace
// shows the span (the default filter passes errors only, so most requests never need them).
struct RequestFields {
  std::string method;
  std::string uri;
  unsigned version;

  void record(std::vector<log::Field>& out) const {
    out.push_back(log::Field{"method", method});
    out.push_back(log::Field{"uri", uri});
    out.push_back(log::Field{"version", fmt::format("HTTP/{}.{}", version / 10, version % 10)});
  }
};

// A streamed body written inside the request's span. The connection's task pulls the body
// after the layer has returned; from the first pull until the stream is dropped (the body has
// been written or has failed) the request's span is that task's current span again, so the
// events of the pulls and of the write carry it.
class SpannedStream final : public ByteStream {
 public:
  SpannedStream(ByteStreamPtr inner, log::SpanRef span)
      : inner_(std::move(inner)), span_(std::move(span)) {}

  asio::awaitable<IoResult<std::optional<Bytes>>> next() override {
    if (!entered_) entered_.emplace(span_);
    co_return co_await inner_->next();
  }

  asio::awaitable<IoResult<void>> write_to(ByteSink& sink) override {
    if (!entered_) entered_.emplace(span_);
    co_return co_await inner_->write_to(sink);
  }

 private:
  ByteStreamPtr inner_;
  log::SpanRef span_;
  std::optional<log::SpanScope> entered_;  // destroyed before inner_: members go in reverse
};

void log_finished(const http::Response& response, std::chrono::steady_clock::time_point started) {
  const bool finished = log::enabled(log::Level::Debug, kLogTarget);
  const unsigned status = static_cast<unsigned>(response.status());
  const bool failed = status >= 500 && status < 600;
  if (!finished && !(failed && log::enabled(log::Level::Error, kLogTarget))) return;
  auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count();
  std::string latency_text = fmt::format("{} ms", latency);
  if (finished) {
    log::emit(log::Level::Debug, kLogTarget, "finished processing request",
              {log::Field{"latency", latency_text}, log::Field{"status", std::to_string(status)}});
  }
  if (failed) {
    auto reason = http::bhttp::obsolete_reason(response.status());
    log::emit(
        log::Level::Error, kLogTarget, "response failed",
        {log::Field{"classification", fmt::format("Status code: {} {}", status,
                                                  std::string_view(reason.data(), reason.size()))},
         log::Field{"latency", latency_text}});
  }
}

}  // namespace

asio::awaitable<http::Response> request_logging(http::Request& request, const http::Handler& next) {
  // Entered for the whole request: inside the connection's task the span stays current
  // across every suspension of the handler, in the database and storage layers too, and
  // tasks spawned meanwhile inherit it.
  log::SpanScope scope(
      log::make_recorded_span(log::Level::Debug, kLogTarget, "request",
                              RequestFields{std::string(request.method_string()),
                                            std::string(request.target()), request.version()}));
  if (log::enabled(log::Level::Debug, kLogTarget)) {
    log::emit(log::Level::Debug, kLogTarget, "started processing request");
  }
  auto started = std::chrono::steady_clock::now();
  http::Response response = co_await next(request);
  log_finished(response, started);
  if (response.is_stream()) {
    http::StreamBody body = response.take_stream();
    if (body.stream) {
      body.stream = std::make_unique<SpannedStream>(std::move(body.stream), log::current_span());
    }
    http::Response spanned =
        http::Response::streamed(response.status(), std::move(body.stream), body.length);
    spanned.headers() = std::move(response.headers());
    co_return spanned;
  }
  co_return response;
}

http::Middleware shared_state_layer(std::shared_ptr<StateInner> state) {
  // Every request shares one holder of the state: inserting it costs no allocation and no
  // change of the state's own reference count, which every thread would contend for.
  auto holder = std::make_shared<std::shared_ptr<StateInner>>(std::move(state));
  return [holder = std::move(holder)](http::Request& request, const http::Handler& next) {
    request.extensions().insert_shared(holder);
    return next(request);
  };
}

namespace middleware {
namespace {

// The layers' states without taking a reference (they live as long as the request).
StateInner* state_in(const http::Request& request) {
  auto* state = request.extensions().get<std::shared_ptr<StateInner>>();
  return state != nullptr ? state->get() : nullptr;
}
RequestStateInner* request_state_in(const http::Request& request) {
  auto* state = request.extensions().get<std::shared_ptr<RequestStateInner>>();
  return state != nullptr ? state->get() : nullptr;
}

// The checks of restrict_host; an answer means the request is refused.
std::optional<http::Response> check_host(const http::Request& request) {
  StateInner* state = state_in(request);
  std::optional<std::string> host = request_host(request);
  if (!host) return no_host();
  const auto& allowed = state->config.allowed_hosts;
  if (allowed.empty()) return std::nullopt;
  for (const auto& entry : allowed) {
    if (entry == *host) return std::nullopt;
  }
  return error_response(ServerError::request_error(std::string("Bad Host")));
}

// Builds the request state; an answer means the request is refused.
std::optional<http::Response> install_request_state(http::Request& request) {
  StateInner* state = state_in(request);
  std::optional<std::string> host = request_host(request);
  if (!host) return no_host();
  auto proto = request.header("x-forwarded-proto");
  bool client_https = proto && *proto == "https";
  auto request_state =
      std::make_shared<RequestStateInner>(std::move(*host), state->config.api_endpoint,
                                          state->config.substituter_endpoint, client_https);
  request.extensions().insert(std::move(request_state));
  return std::nullopt;
}

asio::awaitable<http::Response> answer(http::Response response) { co_return response; }

}  // namespace

asio::awaitable<http::Response> restrict_host(http::Request& request, const http::Handler& next) {
  std::optional<http::Response> refusal = check_host(request);
  if (refusal) return answer(std::move(*refusal));
  return next(request);
}

asio::awaitable<http::Response> init_request_state(http::Request& request,
                                                   const http::Handler& next) {
  std::optional<http::Response> refusal = install_request_state(request);
  if (refusal) return answer(std::move(*refusal));
  return next(request);
}

asio::awaitable<http::Response> set_visibility_header(http::Request& request,
                                                      const http::Handler& next) {
  std::shared_ptr<RequestStateInner> request_state = request_state_of(request);
  http::Response response = co_await next(request);
  if (request_state->public_cache.load(std::memory_order_relaxed)) {
    response.headers().insert("X-Kelvor-Cache-Visibility", "public");
  }
  co_return response;
}

}  // namespace middleware

namespace {

void authenticate(const http::Request& request) {
  StateInner* state = middleware::state_in(request);
  RequestStateInner* request_state = middleware::request_state_in(request);
  auto header = request.header(http::Field::authorization);
  if (!header || !is_visible_ascii(*header)) return;
  std::optional<std::string> text = token::parse_authorization_header(*header);
  if (!text) return;
  auto verified = token::Token::from_jwt(*text, state->config.token_hs256_secret);
  if (!verified) {
    KELVOR_DEBUG(kAuthTarget, "Ignoring bad JWT token: {}", verified.error().to_string());
    return;
  }
  request_state->auth.token.set(std::move(verified).value());
  KELVOR_TRACE(kAuthTarget, "Added valid token");
}

}  // namespace

asio::awaitable<http::Response> apply_auth(http::Request& request, const http::Handler& next) {
  authenticate(request);
  return next(request);
}

}  // namespace kelvor::server
