// The command line of kelvoradm: its options, subcommands, help and version texts, and the
// parser that turns arguments into `Opts`. Thread-safety: plain functions over values.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "adm/command/make_token.h"
#include "kelvor/core/result.h"

namespace kelvoradm {

// The subcommand to run; "make-token" is the only one.
using Command = std::variant<command::make_token::MakeToken>;

// The parsed command line.
struct Opts {
  std::optional<std::filesystem::path> config;  // -f, --config
  Command command;
};

// Why parsing ended without `Opts`: help or version text (status 0, for standard output),
// or a refusal of the command line (status 2, for standard error). `text` ends with a line
// break.
struct ParseExit {
  enum class Kind { Help, Refused };
  Kind kind;
  std::string text;

  int status() const { return kind == Kind::Help ? 0 : 2; }
};

// Parses the arguments that follow the program name. Option values (cache-name patterns
// and the validity) are validated here, so every refusal happens before any configuration
// is read.
[[nodiscard]] kelvor::Result<Opts, ParseExit> parse_args(std::span<const std::string> args);

}  // namespace kelvoradm
