// First-run setup: writes a working configuration (SQLite database and local storage under
// the per-user data directory, a fresh token secret) and prints a root token.
// Thread-safety: runs once at start-up on the main task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "kelvor/core/general_error.h"
#include "kelvor/core/result.h"

namespace kelvor::server::oobe {

// Does nothing when the per-user configuration file exists. Otherwise creates the data
// directory, an empty server.db (owner-only), the storage directory, writes the
// configuration file (owner-only) and prints the welcome text with a root token on stderr.
// Returns the first failing step's error; what earlier steps created stays.
boost::asio::awaitable<Result<void, GeneralError>> run_oobe();

// The configuration text of a first run: the template with the three values inserted as
// TOML basic-string content (escaped where needed; ordinary paths stay unchanged).
std::string render_config_template(std::string_view database_url, std::string_view storage_path,
                                   std::string_view token_hs256_secret_base64);

// `now` plus 24 calendar months; a day past the end of the target month becomes its last
// day (29 February gives 28 February), the time of day stays.
std::chrono::sys_seconds add_24_months(std::chrono::sys_seconds now);

// A fresh token secret: 128 random ASCII letters and digits, standard Base64 (172 chars).
std::string generate_token_secret();

}  // namespace kelvor::server::oobe
