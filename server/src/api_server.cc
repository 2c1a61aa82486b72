/*
 * Turns a configuration into a running HTTP service. run_api_server builds one shared state, gives
 * a copy of the pointer to the router and keeps its own for the heartbeat, then binds and waits on
 * both jobs together. Routes are wrapped inside out: handlers and fallback first, layers after. A
 * bind failure ends the process rather than returning, while a heartbeat that cannot open the
 * database ends quietly and leaves serving untouched.
 */
#include "api_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/mod.h"
#include "http/server.h"
#include "middleware.h"

namespace kelvor::server {
namespace {

constexpr std::string_view kHeartbeat = "SELECT 'heartbeat';";
constexpr std::chrono::seconds kHeartbeatInterval{60};

asio::awaitable<ServerResult<http::Response>> fallback_handler(http::Request& request) {
  ServerResult<void> result = fallback(request.target());
  if (!result) co_return fail(std::move(result).error());
  co_return http::Response(http::Status::not_found);
}

asio::awaitable<void> heartbeat_step(std::shared_ptr<StateInner> state) {
  // Returning normally matters: the caller joins this with serve() by &&, which waits for both
  // sides, so a disabled or ended heartbeat does not stop the server.
  if (!state->config.database.heartbeat) co_return;
  ServerResult<void> ended = co_await run_db_heartbeat(state);
  (void)ended;  // the heartbeat ends only when the database could not be opened
}

[[noreturn]] void fatal_stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  // _Exit runs no destructors or atexit handlers and need not flush stdio, so the message is
  // flushed by hand first.
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace

ServerResult<void> fallback(std::string_view uri) {
  (void)uri;
  return fail(ServerError(ErrorKind::NotFound));
}

http::Router build_router(std::shared_ptr<StateInner> state) {
  return wrap_router(std::move(state), api::get_router());
}

http::Router wrap_router(std::shared_ptr<StateInner> state, http::Router routes) {
  http::Router router;
  router.merge(std::move(routes));
  router.fallback(api::handler(fallback_handler));
  // A later layer wraps the earlier ones, so this list reads in reverse of a request's path:
  // panic_catcher sees it first, apply_auth last before the handler.
  router.layer(apply_auth)
      .layer(middleware::set_visibility_header)
      .layer(middleware::init_request_state)
      .layer(middleware::restrict_host)
      .layer(shared_state_layer(std::move(state)))
      .layer(request_logging)
      .layer(panic_catcher);
  return router;
}

asio::awaitable<ServerResult<void>> run_db_heartbeat(std::shared_ptr<StateInner> state) {
  auto database = co_await state->database();
  if (!database) co_return fail(std::move(database).error());
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto outcome = co_await database->execute(std::string(kHeartbeat));
    (void)outcome;  // neither success nor failure is of interest
    // Armed only after the query has finished, so queries never overlap: one that takes 5 seconds
    // puts 65 seconds between two starts.
    timer.expires_after(kHeartbeatInterval);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<Result<void, GeneralError>> run_api_server(
    std::optional<config::SocketAddress> listen, Config config) {
  std::fputs("Starting API server...\n", stderr);
  std::fflush(stderr);
  std::shared_ptr<StateInner> state = StateInner::create(std::move(config));
  // An address given by the caller wins over the configured one. config was moved into the state
  // above, so it is read from there.
  config::SocketAddress address = listen ? *listen : state->config.listen;
  http::Handler service = build_router(state).into_service();
  std::string address_text = address.to_string();
  std::fprintf(stderr, "Listening on %s...\n", address_text.c_str());
  std::fflush(stderr);
  auto executor = co_await asio::this_coro::executor;
  // Connections are capped below the descriptor limit, so take all the descriptors allowed.
  http::raise_descriptor_limit();
  auto server = http::Server::bind(executor, http::tcp::endpoint(address.address, address.port),
                                   std::move(service));
  if (!server) {
    // fatal_stop does not return, so the dereference of server below always has a value.
    fatal_stop("error binding to " + address_text +
               ": error creating server listener: " + server.error().message());
  }
  using namespace asio::experimental::awaitable_operators;
  co_await ((*server)->serve() && heartbeat_step(state));
  co_return Result<void, GeneralError>{};
}

}  // namespace kelvor::server
