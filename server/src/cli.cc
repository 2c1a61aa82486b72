/*
 * Turns the command line into Opts, or into a ParseExit with a status and the text to show: 0 for
 * help and version, 2 for a usage error. parse_opts walks the arguments once from left to right
 * and returns at the first problem; nothing is printed here. Two constant tables drive it, one of
 * options and one of modes, and the mode table also supplies the names in the help and error
 * texts.
 */
#include "cli.h"

#include <fmt/format.h>

#include <array>

namespace kelvor::server {
namespace {

constexpr std::string_view kName = "kelvor-server";
constexpr std::string_view kVersion = "0.1.0";
constexpr std::string_view kAbout = "Nix binary cache server";
constexpr std::string_view kUsage = "Usage: kelvor-server [OPTIONS]";

struct ModeInfo {
  ServerMode mode;
  std::string_view name;
  std::string_view help;
};

// The order here is the order in the help and error texts. The size must match the number of rows:
// a spare row would have an empty name, which `--mode=` would then match.
constexpr std::array<ModeInfo, 6> kModes = {{
    {ServerMode::Monolithic, "monolithic", "Run all components"},
    {ServerMode::ApiServer, "api-server", "Run the API server"},
    {ServerMode::GarbageCollector, "garbage-collector", "Run the garbage collector periodically"},
    {ServerMode::DbMigrations, "db-migrations", "Run the database migrations then exit"},
    {ServerMode::GarbageCollectorOnce, "garbage-collector-once",
     "Run garbage collection then exit"},
    {ServerMode::CheckConfig, "check-config", "Check the configuration then exit"},
}};

std::string possible_values() {
  std::string out;
  for (const ModeInfo& info : kModes) {
    if (!out.empty()) out += ", ";
    out += info.name;
  }
  return out;
}

// The option lines here and in long_help are written by hand, not built from kOptions, so a new
// option has to be added in all three places.
std::string short_help() {
  return fmt::format(
      "{about}\n\n{usage}\n\nOptions:\n"
      "  -f, --config <CONFIG>  Path to the config file\n"
      "  -l, --listen <LISTEN>  Socket address to listen on\n"
      "      --mode <MODE>      Mode to run [default: monolithic] [possible values: {values}]\n"
      "      --runtime-console  Whether to enable the runtime console\n"
      "  -h, --help             Print help (see more with '--help')\n"
      "  -V, --version          Print version\n",
      fmt::arg("about", kAbout), fmt::arg("usage", kUsage), fmt::arg("values", possible_values()));
}

std::string long_help() {
  std::string modes;
  std::size_t width = 0;
  // The extra 1 is for the colon. The longest name, garbage-collector-once, has 22 characters, so
  // the column is 23 wide and "monolithic:" gets 12 spaces of padding.
  for (const ModeInfo& info : kModes) width = std::max(width, info.name.size() + 1);
  for (const ModeInfo& info : kModes) {
    modes +=
        fmt::format("          - {:<{}} {}\n", fmt::format("{}:", info.name), width, info.help);
  }
  return fmt::format(
      "{about}\n\n{usage}\n\nOptions:\n"
      "  -f, --config <CONFIG>\n"
      "          Path to the config file\n\n"
      "  -l, --listen <LISTEN>\n"
      "          Socket address to listen on.\n\n"
      "          This overrides `listen` in the config.\n\n"
      "      --mode <MODE>\n"
      "          Mode to run\n\n"
      "          [default: monolithic]\n\n"
      "          Possible values:\n"
      "{modes}\n"
      "      --runtime-console\n"
      "          Whether to enable the runtime console.\n\n"
      "          The console server will listen on its default port.\n\n"
      "  -h, --help\n"
      "          Print help (see a summary with '-h')\n\n"
      "  -V, --version\n"
      "          Print version\n",
      fmt::arg("about", kAbout), fmt::arg("usage", kUsage), fmt::arg("modes", modes));
}

ParseExit usage_error(std::string message) {
  return ParseExit{
      2, fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, kUsage)};
}

enum class OptionId { Config, Listen, Mode, RuntimeConsole, Help, Version };

struct OptionInfo {
  OptionId id;
  char short_name;  // 0: none
  std::string_view long_name;
  std::string_view value_name;  // empty: a flag
};

constexpr std::array<OptionInfo, 6> kOptions = {{
    {OptionId::Config, 'f', "config", "CONFIG"},
    {OptionId::Listen, 'l', "listen", "LISTEN"},
    {OptionId::Mode, 0, "mode", "MODE"},
    {OptionId::RuntimeConsole, 0, "runtime-console", ""},
    {OptionId::Help, 'h', "help", ""},
    {OptionId::Version, 'V', "version", ""},
}};

// Error texts name an option by its long form even if the short one was typed: `-f` appears as
// `--config <CONFIG>`.
std::string display(const OptionInfo& option) {
  if (option.value_name.empty()) return fmt::format("--{}", option.long_name);
  return fmt::format("--{} <{}>", option.long_name, option.value_name);
}

}  // namespace

std::string_view server_mode_name(ServerMode mode) {
  for (const ModeInfo& info : kModes) {
    if (info.mode == mode) return info.name;
  }
  return "monolithic";
}

// `args` must not contain the program name, since a word that is neither an option nor an option's
// value is refused.
std::variant<Opts, ParseExit> parse_opts(const std::vector<std::string>& args) {
  Opts opts;
  // One flag per row of kOptions, indexed by the row's position, so it must grow with that table.
  std::array<bool, 6> seen{};
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The length test refuses an empty argument and a lone "-", and makes arg[1] valid below.
    // After "--" whatever follows is refused, as there are no positional arguments.
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      return usage_error(fmt::format("unexpected argument '{}' found", arg));
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    const OptionInfo* option = nullptr;
    // Unset and empty differ: `--listen=` supplies an empty value, while `--listen` takes the next
    // argument.
    std::optional<std::string> inline_value;
    bool long_form = arg[1] == '-';
    if (long_form) {
      std::string_view body = std::string_view(arg).substr(2);
      // Splits at the first '=', so `--config=a=b` gives the value "a=b".
      std::size_t equals = body.find('=');
      std::string_view name = body.substr(0, equals);
      if (equals != std::string_view::npos) inline_value = std::string(body.substr(equals + 1));
      for (const OptionInfo& candidate : kOptions) {
        if (candidate.long_name == name) option = &candidate;
      }
    } else {
      for (const OptionInfo& candidate : kOptions) {
        if (candidate.short_name != 0 && candidate.short_name == arg[1]) option = &candidate;
      }
      // `-fpath` and `-f=path` both give "path". Short flags cannot be grouped: in `-hV` the "V"
      // counts as a value, which a flag refuses.
      if (option != nullptr && arg.size() > 2) {
        std::string rest = arg.substr(2);
        if (!rest.empty() && rest.front() == '=') rest.erase(0, 1);
        inline_value = rest;
      }
    }
    if (option == nullptr) {
      std::string shown = long_form ? arg.substr(0, arg.find('=')) : arg.substr(0, 2);
      return usage_error(fmt::format("unexpected argument '{}' found", shown));
    }
    std::size_t index = static_cast<std::size_t>(option - kOptions.data());

    if (option->value_name.empty()) {
      if (inline_value) {
        if (!long_form) {
          return usage_error(fmt::format("unexpected argument '{}' found", arg));
        }
        return usage_error(
            fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                        *inline_value, display(*option)));
      }
      // Help and version return at once, so later arguments are not examined, but an error in an
      // earlier argument wins.
      switch (option->id) {
        case OptionId::Help:
          return ParseExit{0, long_form ? long_help() : short_help()};
        case OptionId::Version:
          return ParseExit{0, fmt::format("{} {}\n", kName, kVersion)};
        default:
          break;
      }
      if (seen[index]) {
        return usage_error(
            fmt::format("the argument '{}' cannot be used multiple times", display(*option)));
      }
      seen[index] = true;
      // Only RuntimeConsole gets past the switch above; another plain flag would need its own case
      // there.
      opts.runtime_console = true;
      continue;
    }

    std::string value;
    // An attached value comes first. Otherwise the next argument is used unless it starts with '-'
    // and has more characters, so a value such as "-x" must be written `--config=-x`. Advancing
    // `i` keeps the loop from reading the value as an argument.
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
      value = args[++i];
    } else {
      return usage_error(
          fmt::format("a value is required for '{}' but none was supplied", display(*option)));
    }
    // Tested after the value is found but before it is checked, so a repeated option is reported
    // as such even if its second value is invalid.
    if (seen[index]) {
      return usage_error(
          fmt::format("the argument '{}' cannot be used multiple times", display(*option)));
    }
    seen[index] = true;
    switch (option->id) {
      case OptionId::Config:
        if (value.empty()) {
          return usage_error(
              fmt::format("a value is required for '{}' but none was supplied", display(*option)));
        }
        opts.config = std::filesystem::path(value);
        break;
      case OptionId::Listen: {
        auto address = SocketAddress::parse(value);
        if (!address) {
          return usage_error(
              fmt::format("invalid value '{}' for '{}': invalid socket address syntax", value,
                          display(*option)));
        }
        opts.listen = *address;
        break;
      }
      case OptionId::Mode: {
        bool found = false;
        for (const ModeInfo& info : kModes) {
          if (info.name == value) {
            opts.mode = info.mode;
            found = true;
          }
        }
        if (!found) {
          return usage_error(fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]",
                                         value, display(*option), possible_values()));
        }
        break;
      }
      default:
        break;
    }
  }
  return opts;
}

}  // namespace kelvor::server
