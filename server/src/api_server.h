// The HTTP side of kelvord: builds the run's state and router with its layers, binds the
// listen address and serves, with the database heartbeat beside it.
// Thread-safety: run_api_server runs in its caller's task; connections run on the workers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "config.h"
#include "error.h"
#include "http/router.h"
#include "kelvor/core/general_error.h"
#include "kelvor/core/result.h"
#include "lib.h"

namespace kelvor::server {

// The handler of paths that match no route: always kind NotFound.
ServerResult<void> fallback(std::string_view uri);

// `routes` with the fallback and every layer, outermost first: panic catcher, request
// logging, shared state (`state`), restrict_host, init_request_state, set_visibility_header,
// apply_auth.
http::Router wrap_router(std::shared_ptr<StateInner> state, http::Router routes);
// The server's router: the API routes of api::get_router, wrapped as above.
http::Router build_router(std::shared_ptr<StateInner> state);

// The periodic database keep-alive: runs "SELECT 'heartbeat';" at once and then 60 seconds
// after each finished query, ignoring its outcome. Returns the error at once when the
// database cannot be opened; otherwise never returns.
asio::awaitable<ServerResult<void>> run_db_heartbeat(std::shared_ptr<StateInner> state);

// Prints "Starting API server...", builds the state, prints "Listening on ADDR...", binds
// (a failure stops the process with status 101) and serves until the process ends.
asio::awaitable<Result<void, GeneralError>> run_api_server(
    std::optional<config::SocketAddress> listen, Config config);

}  // namespace kelvor::server
