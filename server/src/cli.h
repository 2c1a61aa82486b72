// The command line of kelvord: options, help, version and the parser's error texts.
// Thread-safety: pure functions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config.h"

namespace kelvor::server {

enum class ServerMode {
  Monolithic,
  ApiServer,
  GarbageCollector,
  DbMigrations,
  GarbageCollectorOnce,
  CheckConfig,
};

// "monolithic", "api-server", ...
std::string_view server_mode_name(ServerMode mode);

struct Opts {
  std::optional<std::filesystem::path> config;
  std::optional<SocketAddress> listen;
  ServerMode mode = ServerMode::Monolithic;
  bool runtime_console = false;
};

// What the parser decided: run with these options, or print `text` and exit with `status`
// (0 on standard output for help and version, 2 on standard error for a rejected line).
struct ParseExit {
  int status = 0;
  std::string text;
};

// Parses the arguments after the program name.
std::variant<Opts, ParseExit> parse_opts(const std::vector<std::string>& args);

}  // namespace kelvor::server
