/*
 * Turns the arguments into `Opts` or a `ParseExit` in one left-to-right pass. Static option tables
 * supply names for matching, rows for help and wording for refusals. The parser cuts each argument
 * into a name and an optional inline value, finds the option's description, fetches a value if one
 * is needed, then validates and stores it. Help and version text travel on the error side of the
 * result just as refusals do, so either one ends the walk at once. Seeing the subcommand switches
 * the level, which decides the options accepted from then on and the usage line shown.
 */
#include "adm/opts.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>
#include <vector>

#include "kelvor/core/codec.h"

namespace kelvoradm {
namespace {

using command::make_token::MakeToken;
using kelvor::Result;

constexpr std::string_view kProgram = "kelvoradm";
constexpr std::string_view kCommandName = "kelvor-server";
constexpr std::string_view kVersion = "0.1.0";
constexpr std::string_view kAbout = "Kelvor server administration utilities";

constexpr std::string_view kMakeTokenName = "make-token";
constexpr std::string_view kMakeTokenAbout = "Generate a new token";
constexpr std::string_view kMakeTokenLongAbout =
    "Generate a new token.\n"
    "\n"
    "To generate a token for \"alice\" with read-write access to any cache starting with\n"
    "`dev-` and read-only access to `prod`, expiring in 2 years:\n"
    "\n"
    "$ kelvoradm make-token --sub \"alice\" --validity \"2y\" --pull \"dev-*\" --push \"dev-*\" "
    "--pull \"prod\"";

// Starts with the full stop that the short help texts leave out, so "A cache that the token may
// pull from" becomes a complete sentence followed by a blank line and the wildcard note.
constexpr std::string_view kPatternLongHelpTail =
    ".\n"
    "\n"
    "The value may contain wildcards. Specify this flag multiple times to allow multiple "
    "patterns.";

// What an option does once its value (if any) is in hand.
enum class OptionId {
  Config,
  Help,
  Version,
  Sub,
  Validity,
  DumpClaims,
  Pull,
  Push,
  Delete,
  CreateCache,
  ConfigureCache,
  ConfigureCacheRetention,
  DestroyCache,
};

// The views refer to string literals, which live as long as the program. `long_help` is an owning
// string because the pattern options assemble theirs at run time.
struct OptionSpec {
  OptionId id;
  char short_name;              // '\0': none
  std::string_view long_name;   // without the leading "--"
  std::string_view value_name;  // empty: a flag without a value
  std::string_view help;
  std::string long_help;  // empty: the same as `help`
};

std::string pattern_long_help(std::string_view help) {
  return std::string(help) + std::string(kPatternLongHelpTail);
}

// Kept apart from the make-token table because it is accepted both before and after the
// subcommand. The static object also lets the parser hold pointers and references to it.
const OptionSpec& config_option() {
  static const OptionSpec spec{OptionId::Config,          'f', "config", "CONFIG",
                               "Path to the config file", ""};
  return spec;
}

// The options of make-token in the order they are listed in its help.
const std::vector<OptionSpec>& make_token_options() {
  static const std::vector<OptionSpec> specs = [] {
    std::vector<OptionSpec> out;
    // Sub and Validity must stay at indexes 0 and 1: the check for missing arguments in
    // `Parser::run` picks them by position to name them.
    out.push_back({OptionId::Sub, '\0', "sub", "SUB", "The subject of the JWT token", ""});
    out.push_back({OptionId::Validity, '\0', "validity", "VALIDITY",
                   "The validity period of the JWT token",
                   "The validity period of the JWT token.\n"
                   "\n"
                   "You can use expressions like \"2 years\", \"3 months\" and \"1y\"."});
    out.push_back({OptionId::DumpClaims, '\0', "dump-claims", "",
                   "Dump the claims without signing and encoding it", ""});
    // These options differ only in id, name and help sentence; the loop below gives them the same
    // value name and the same long-help tail.
    const std::array<std::pair<OptionId, std::pair<std::string_view, std::string_view>>, 7>
        patterns{{
            {OptionId::Pull, {"pull", "A cache that the token may pull from"}},
            {OptionId::Push, {"push", "A cache that the token may push to"}},
            {OptionId::Delete, {"delete", "A cache that the token may delete store paths from"}},
            {OptionId::CreateCache, {"create-cache", "A cache that the token may create"}},
            {OptionId::ConfigureCache, {"configure-cache", "A cache that the token may configure"}},
            {OptionId::ConfigureCacheRetention,
             {"configure-cache-retention",
              "A cache that the token may configure retention/quota for"}},
            {OptionId::DestroyCache, {"destroy-cache", "A cache that the token may destroy"}},
        }};
    for (const auto& [id, names] : patterns) {
      out.push_back(
          {id, '\0', names.first, "PATTERN", names.second, pattern_long_help(names.second)});
    }
    return out;
  }();
  return specs;
}

// `Top` applies until the subcommand has been read, `MakeToken` afterwards.
enum class Level { Top, MakeToken };
enum class HelpLength { Short, Long };

// "--sub <SUB>", "-f, --config <CONFIG>": how an option is named in messages.
std::string display_name(const OptionSpec& spec) {
  // Only the long form is used, so the config option reads "--config <CONFIG>" in messages;
  // `help_row` is where the short name is added.
  std::string out = fmt::format("--{}", spec.long_name);
  if (!spec.value_name.empty()) out += fmt::format(" <{}>", spec.value_name);
  return out;
}

// The required options are written out literally here, so this line has to change together with
// the checks at the end of `Parser::run`.
std::string usage_line(Level level) {
  if (level == Level::Top) return fmt::format("Usage: {} [OPTIONS] <COMMAND>", kProgram);
  return fmt::format("Usage: {} {} [OPTIONS] --sub <SUB> --validity <VALIDITY>", kProgram,
                     kMakeTokenName);
}

// One help row: the option's names and value, and its help text.
struct HelpRow {
  std::string names;
  std::string help;
  std::string long_help;
};

HelpRow help_row(const OptionSpec& spec) {
  // The four spaces are as wide as "-f, ", so the long names line up whether or not an option has
  // a short one.
  std::string names = spec.short_name != '\0' ? fmt::format("-{}, ", spec.short_name) : "    ";
  names += fmt::format("--{}", spec.long_name);
  if (!spec.value_name.empty()) names += fmt::format(" <{}>", spec.value_name);
  return {names, std::string(spec.help),
          spec.long_help.empty() ? std::string(spec.help) : spec.long_help};
}

// The rows must agree with what the parser accepts: the version row appears at the top level only,
// because `long_option` and `short_option` recognise it only there.
std::vector<HelpRow> help_rows(Level level) {
  std::vector<HelpRow> rows;
  if (level == Level::MakeToken) {
    for (const OptionSpec& spec : make_token_options()) rows.push_back(help_row(spec));
  }
  rows.push_back(help_row(config_option()));
  if (level == Level::Top) {
    rows.push_back({"-h, --help", "Print help", "Print help"});
    rows.push_back({"-V, --version", "Print version", "Print version"});
  } else {
    rows.push_back({"-h, --help", "Print help (see more with '--help')",
                    "Print help (see a summary with '-h')"});
  }
  return rows;
}

std::string render_help(Level level, HelpLength length) {
  std::string out;
  if (level == Level::Top) {
    out += fmt::format("{}\n\n", kAbout);
  } else {
    out +=
        fmt::format("{}\n\n", length == HelpLength::Long ? kMakeTokenLongAbout : kMakeTokenAbout);
  }
  out += usage_line(level) + "\n\n";
  if (level == Level::Top) {
    out += fmt::format("Commands:\n  {}  {}\n\n", kMakeTokenName, kMakeTokenAbout);
  }
  out += "Options:\n";
  std::vector<HelpRow> rows = help_rows(level);
  // The top level has no long help texts, so both lengths share the compact layout there.
  if (length == HelpLength::Short || level == Level::Top) {
    // The help column starts two spaces after the widest name. At the top level that is "-f,
    // --config <CONFIG>" with 21 characters, so "-h, --help" is padded from 10 to 21.
    std::size_t width = 0;
    for (const HelpRow& row : rows) width = std::max(width, row.names.size());
    for (const HelpRow& row : rows) {
      out += fmt::format("  {:<{}}  {}\n", row.names, width, row.help);
    }
    return out;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out += fmt::format("  {}\n", rows[i].names);
    std::string_view text = rows[i].long_help;
    // Indents a long text line by line. An empty line is written without indentation, and text
    // without a line break passes through once as a whole.
    while (true) {
      std::size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      out += line.empty() ? std::string("\n") : fmt::format("          {}\n", line);
      // Must come before the prefix is removed: `npos + 1` wraps to 0, so nothing would be cut off
      // and the loop would never end.
      if (end == std::string_view::npos) break;
      text.remove_prefix(end + 1);
    }
    // Blank lines separate the rows; the last row gets none.
    if (i + 1 < rows.size()) out += "\n";
  }
  return out;
}

// `message` comes without the "error: " prefix and without a final line break. The usage line
// follows the level reached so far, so a fault before the subcommand shows the top-level usage.
kelvor::unexpected<ParseExit> refuse(Level level, std::string message) {
  return kelvor::unexpected(
      ParseExit{ParseExit::Kind::Refused,
                fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                            usage_line(level))});
}

// Wraps text that was asked for as an error value, which makes the callers return early while the
// kind still yields status 0.
kelvor::unexpected<ParseExit> show(std::string text) {
  return kelvor::unexpected(ParseExit{ParseExit::Kind::Help, std::move(text)});
}

// The text of a rejected value: "invalid value 'V' for '--pull <PATTERN>': REASON".
std::string invalid_value(const OptionSpec& spec, std::string_view value, std::string_view why) {
  return fmt::format("invalid value '{}' for '{}': {}", value, display_name(spec), why);
}

// Reduces the library's error to its text, so that `add_pattern` can put it into the message built
// by `invalid_value`.
Result<kelvor::CacheNamePattern, std::string> parse_pattern(std::string_view value) {
  auto pattern = kelvor::CacheNamePattern::from_str(value);
  if (!pattern) return kelvor::fail(pattern.error().to_string());
  return std::move(pattern).value();
}

Result<kelvor::server::config::Duration, std::string> parse_validity(std::string_view value) {
  auto duration = kelvor::server::config::parse_duration(value);
  if (!duration) return kelvor::fail(std::move(duration).error());
  return std::move(duration).value();
}

// The parser's state while it walks the arguments.
class Parser {
 public:
  // Only a view is kept, so the argument strings must outlive the parser.
  explicit Parser(std::span<const std::string> args) : args_(args) {}

  // Meant to be called once per parser: it advances `next_` and finally moves the collected values
  // out.
  Result<Opts, ParseExit> run() {
    // No arguments at all gives the same text as top-level help, but as a refusal, so the status
    // is 2 and there is no "error:" line.
    if (args_.empty()) {
      return kelvor::unexpected(
          ParseExit{ParseExit::Kind::Refused, render_help(Level::Top, HelpLength::Short)});
    }
    while (next_ < args_.size()) {
      // `next_` moves on before the argument is handled, so `apply` finds a separate option value
      // at `args_[next_]`.
      const std::string& arg = args_[next_++];
      // Ends the options. No positional argument is accepted after it, not even the subcommand
      // name, while a trailing "--" simply leads to the final checks.
      if (arg == "--") {
        if (next_ < args_.size()) {
          return refuse(level_, fmt::format("unexpected argument '{}' found", args_[next_]));
        }
        break;
      }
      if (arg.starts_with("--")) {
        KELVOR_TRY(long_option(std::string_view(arg).substr(2)));
      } else if (arg.size() > 1 && arg[0] == '-') {
        // The size test above guarantees a non-empty body here. A lone "-" goes on to the branches
        // for plain words and is refused there.
        KELVOR_TRY(short_option(std::string_view(arg).substr(1)));
      } else if (level_ == Level::Top) {
        if (arg != kMakeTokenName) {
          return refuse(level_, fmt::format("unrecognized subcommand '{}'", arg));
        }
        // One-way switch: make-token options are unknown before this point, and any further plain
        // word is refused.
        level_ = Level::MakeToken;
      } else {
        return refuse(level_, fmt::format("unexpected argument '{}' found", arg));
      }
    }
    // Checked before the required options, since those belong to the subcommand.
    if (level_ == Level::Top) {
      return refuse(level_, fmt::format("'{}' requires a subcommand but one was not provided\n"
                                        "  [subcommands: {}]",
                                        kProgram, kMakeTokenName));
    }
    std::vector<std::string> missing;
    // The flags record presence, not content, so `--sub ""` and `--validity 0s` both count as
    // provided. Everything missing is collected first and reported in a single refusal.
    if (!have_sub_) missing.push_back(display_name(make_token_options()[0]));
    if (!have_validity_) missing.push_back(display_name(make_token_options()[1]));
    if (!missing.empty()) {
      std::string message = "the following required arguments were not provided:";
      for (const std::string& name : missing) message += "\n  " + name;
      return refuse(level_, std::move(message));
    }
    return Opts{std::move(config_), std::move(command_)};
  }

 private:
  // `body` is the argument without its leading "--". The split is at the first '=', so
  // "config=a=b" gives the name "config" and the value "a=b", and "sub=" gives an empty value that
  // still counts as present.
  Result<void, ParseExit> long_option(std::string_view body) {
    std::optional<std::string_view> inline_value;
    std::string_view name = body;
    if (std::size_t equals = body.find('='); equals != std::string_view::npos) {
      name = body.substr(0, equals);
      inline_value = body.substr(equals + 1);
    }
    // Help is answered at both levels before any table lookup. Version is answered at the top
    // level only; after the subcommand it falls through to the lookup and is refused as
    // unexpected.
    if (name == "help") return help(HelpLength::Long, inline_value);
    if (level_ == Level::Top && name == "version") return version(inline_value);
    const OptionSpec* spec = find_long(name);
    if (spec == nullptr) {
      return refuse(level_, fmt::format("unexpected argument '--{}' found", name));
    }
    return apply(*spec, inline_value);
  }

  // `body` is the argument without its dash and must not be empty, since its first character is
  // read unconditionally.
  Result<void, ParseExit> short_option(std::string_view body) {
    char name = body[0];
    std::string_view rest = body.substr(1);
    // Short flags cannot be bundled: "-hV" is refused as a whole instead of being read as two
    // flags.
    if ((name == 'h' || (name == 'V' && level_ == Level::Top)) && !rest.empty()) {
      return refuse(level_, fmt::format("unexpected argument '-{}' found", body));
    }
    if (name == 'h') return help(HelpLength::Short, std::nullopt);
    if (name == 'V' && level_ == Level::Top) return version(std::nullopt);
    // No make-token option has a short name, so comparing with the config option alone is enough.
    // A new short name would need its own branch here.
    if (name != config_option().short_name) {
      return refuse(level_, fmt::format("unexpected argument '-{}' found", name));
    }
    std::optional<std::string_view> inline_value;
    // Both "-f/etc/k.toml" and "-f=/etc/k.toml" yield "/etc/k.toml". A bare "-f" leaves the value
    // unset, which tells `apply` to take the next argument.
    if (!rest.empty()) inline_value = rest.starts_with('=') ? rest.substr(1) : rest;
    return apply(config_option(), inline_value);
  }

  Result<void, ParseExit> help(HelpLength length, std::optional<std::string_view> inline_value) {
    if (inline_value) return no_value_expected("--help", *inline_value);
    return show(render_help(level_, length));
  }

  Result<void, ParseExit> version(std::optional<std::string_view> inline_value) {
    if (inline_value) return no_value_expected("--version", *inline_value);
    return show(fmt::format("{} {}\n", kCommandName, kVersion));
  }

  kelvor::unexpected<ParseExit> no_value_expected(std::string_view name, std::string_view value) {
    return refuse(level_, fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                      value, name));
  }

  // Matches whole names only, so abbreviations are not found. The result points into static tables
  // and stays valid after the call; null means the name is unknown at the current level.
  const OptionSpec* find_long(std::string_view name) const {
    if (name == config_option().long_name) return &config_option();
    if (level_ != Level::MakeToken) return nullptr;
    for (const OptionSpec& spec : make_token_options()) {
      if (spec.long_name == name) return &spec;
    }
    return nullptr;
  }

  // Takes the option's value (inline, else the next argument) and records it.
  Result<void, ParseExit> apply(const OptionSpec& spec,
                                std::optional<std::string_view> inline_value) {
    if (spec.value_name.empty()) {
      if (inline_value)
        return no_value_expected(fmt::format("--{}", spec.long_name), *inline_value);
      return record(spec, "");
    }
    // An inline value may begin with a dash, so `--pull=-a` reaches the pattern check, whereas
    // `--pull -a` is refused below for lack of a value.
    if (inline_value) return record(spec, *inline_value);
    // A following option is not taken as the value, as with the usual parsers.
    if (next_ >= args_.size() || (args_[next_].size() > 1 && args_[next_][0] == '-')) {
      return refuse(level_, fmt::format("a value is required for '{}' but none was supplied",
                                        display_name(spec)));
    }
    // Consumes the value too, so `run` resumes with the argument after it.
    return record(spec, args_[next_++]);
  }

  // Sets the flag before the value has been validated, which is harmless because a failed
  // validation ends the parse.
  Result<void, ParseExit> once(bool& seen, const OptionSpec& spec) {
    if (seen) {
      return refuse(level_, fmt::format("the argument '{}' cannot be used multiple times",
                                        display_name(spec)));
    }
    seen = true;
    return {};
  }

  // `command_` starts out holding `MakeToken`, the variant's sole alternative, so the `std::get`
  // cannot throw. Single-valued options pass through `once`; pattern options skip it and
  // accumulate in the order given.
  Result<void, ParseExit> record(const OptionSpec& spec, std::string_view value) {
    MakeToken& make_token = std::get<MakeToken>(command_);
    switch (spec.id) {
      case OptionId::Config:
        KELVOR_TRY(once(have_config_, spec));
        config_ = std::filesystem::path(std::string(value));
        return {};
      case OptionId::Sub:
        KELVOR_TRY(once(have_sub_, spec));
        if (!kelvor::is_utf8(value)) {
          return refuse(level_, "invalid UTF-8 was detected in one or more arguments");
        }
        make_token.sub = std::string(value);
        return {};
      // The braces give `validity` its own scope; without them the later case labels would jump
      // over its initialisation, which C++ forbids.
      case OptionId::Validity: {
        KELVOR_TRY(once(have_validity_, spec));
        auto validity = parse_validity(value);
        if (!validity) return refuse(level_, invalid_value(spec, value, validity.error()));
        make_token.validity = *validity;
        return {};
      }
      case OptionId::DumpClaims:
        KELVOR_TRY(once(have_dump_claims_, spec));
        make_token.dump_claims = true;
        return {};
      case OptionId::Pull:
        return add_pattern(spec, value, make_token.pull_patterns);
      case OptionId::Push:
        return add_pattern(spec, value, make_token.push_patterns);
      case OptionId::Delete:
        return add_pattern(spec, value, make_token.delete_patterns);
      case OptionId::CreateCache:
        return add_pattern(spec, value, make_token.create_cache_patterns);
      case OptionId::ConfigureCache:
        return add_pattern(spec, value, make_token.configure_cache_patterns);
      case OptionId::ConfigureCacheRetention:
        return add_pattern(spec, value, make_token.configure_cache_retention_patterns);
      case OptionId::DestroyCache:
        return add_pattern(spec, value, make_token.destroy_cache_patterns);
      // Help and version are answered before any table lookup, so no option description with these
      // ids arrives here.
      case OptionId::Help:
      case OptionId::Version:
        break;
    }
    return {};
  }

  // `record` chooses the list that matches the option. A rejected pattern leaves the list
  // unchanged, and repeated patterns are kept.
  Result<void, ParseExit> add_pattern(const OptionSpec& spec, std::string_view value,
                                      std::vector<kelvor::CacheNamePattern>& patterns) {
    auto pattern = parse_pattern(value);
    if (!pattern) return refuse(level_, invalid_value(spec, value, pattern.error()));
    patterns.push_back(std::move(pattern).value());
    return {};
  }

  std::span<const std::string> args_;
  // Index of the first argument not yet consumed.
  std::size_t next_ = 0;
  Level level_ = Level::Top;
  // Stays empty when no config option is given, which the caller can tell apart from a given path.
  std::optional<std::filesystem::path> config_;
  Command command_;
  bool have_config_ = false;
  bool have_sub_ = false;
  bool have_validity_ = false;
  bool have_dump_claims_ = false;
};

}  // namespace

Result<Opts, ParseExit> parse_args(std::span<const std::string> args) { return Parser(args).run(); }

}  // namespace kelvoradm
