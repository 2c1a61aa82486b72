/*
 * Checks the parser from outside, through `parse_args` alone: accepted command lines are compared
 * field by field, refused ones by status and text. Help and version output is also read from the
 * error side of the result, where status 0 sets it apart from a refusal. The expected strings are
 * written out in full, so a change to the wording or layout in the option tables has to be
 * repeated here.
 */
#include "adm/opts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kelvoradm {
namespace {

using command::make_token::MakeToken;

// Lets the tests pass brace lists. The by-value parameter owns the strings for the whole call,
// which the span taken by `parse_args` needs.
kelvor::Result<Opts, ParseExit> parse(std::vector<std::string> args) { return parse_args(args); }

// Keeps the order of the patterns, so comparisons also check the order in which they were given.
std::vector<std::string> texts(const std::vector<kelvor::CacheNamePattern>& patterns) {
  std::vector<std::string> out;
  for (const auto& pattern : patterns) out.push_back(pattern.pattern());
  return out;
}

// The first line of a refusal: "error: " and the reason.
std::string first_line(const ParseExit& exit) { return exit.text.substr(0, exit.text.find('\n')); }

// Gives each pattern option a different value, so a pattern stored in the wrong list would show
// up. `--pull` comes twice with `--push=dev-*` in between, which covers accumulation and the
// inline form of a value.
TEST(ParseArgs, ReadsEveryMakeTokenOption) {
  auto opts = parse({"make-token",
                     "--sub",
                     "alice",
                     "--validity",
                     "2w 3d",
                     "--dump-claims",
                     "--pull",
                     "dev-*",
                     "--push=dev-*",
                     "--pull",
                     "prod",
                     "--delete",
                     "a",
                     "--create-cache",
                     "b",
                     "--configure-cache",
                     "c",
                     "--configure-cache-retention",
                     "d",
                     "--destroy-cache",
                     "e"});
  ASSERT_TRUE(opts) << opts.error().text;
  EXPECT_FALSE(opts->config);
  const auto& command = std::get<MakeToken>(opts->command);
  EXPECT_EQ(command.sub, "alice");
  // Two weeks and three days are 17 days, and 17 × 86,400 seconds is 1,468,800.
  EXPECT_EQ(command.validity, (kelvor::server::config::Duration{1'468'800, 0}));
  EXPECT_TRUE(command.dump_claims);
  EXPECT_EQ(texts(command.pull_patterns), (std::vector<std::string>{"dev-*", "prod"}));
  EXPECT_EQ(texts(command.push_patterns), (std::vector<std::string>{"dev-*"}));
  EXPECT_EQ(texts(command.delete_patterns), (std::vector<std::string>{"a"}));
  EXPECT_EQ(texts(command.create_cache_patterns), (std::vector<std::string>{"b"}));
  EXPECT_EQ(texts(command.configure_cache_patterns), (std::vector<std::string>{"c"}));
  EXPECT_EQ(texts(command.configure_cache_retention_patterns), (std::vector<std::string>{"d"}));
  EXPECT_EQ(texts(command.destroy_cache_patterns), (std::vector<std::string>{"e"}));
}

// An empty subject and a zero validity are real values: the check for required options asks
// whether they were given, not whether they hold anything.
TEST(ParseArgs, DefaultsWithoutOptionalOptions) {
  auto opts = parse({"make-token", "--sub", "", "--validity", "0s"});
  ASSERT_TRUE(opts) << opts.error().text;
  const auto& command = std::get<MakeToken>(opts->command);
  EXPECT_EQ(command.sub, "");
  EXPECT_TRUE(command.validity.is_zero());
  EXPECT_FALSE(command.dump_claims);
  EXPECT_TRUE(command.pull_patterns.empty());
  EXPECT_TRUE(command.destroy_cache_patterns.empty());
}

// The config option has to work on either side of the subcommand and in each spelling: separate
// value, "=" and, for the short name, a value attached directly.
TEST(ParseArgs, ConfigIsGlobal) {
  const std::vector<std::vector<std::string>> forms = {
      {"-f", "/etc/k.toml", "make-token"},
      {"--config", "/etc/k.toml", "make-token"},
      {"--config=/etc/k.toml", "make-token"},
      {"-f/etc/k.toml", "make-token"},
      {"-f=/etc/k.toml", "make-token"},
      {"make-token", "--config", "/etc/k.toml"},
      {"make-token", "--sub", "s", "-f", "/etc/k.toml"},
  };
  // Iterates over copies, because the loop body appends arguments to each form.
  for (std::vector<std::string> args : forms) {
    // Adds the subject only where the form lacks one, since a second `--sub` would be refused. The
    // last form brings its own, placed ahead of `-f` to show that options may come in any order
    // after the subcommand.
    if (std::find(args.begin(), args.end(), "--sub") == args.end()) {
      args.insert(args.end(), {"--sub", "s"});
    }
    args.insert(args.end(), {"--validity", "1h"});
    auto opts = parse(args);
    ASSERT_TRUE(opts) << args[0] << ": " << opts.error().text;
    ASSERT_TRUE(opts->config) << args[0];
    EXPECT_EQ(opts->config->string(), "/etc/k.toml");
  }
}

TEST(ParseArgs, RefusalsCarryTheReasonAndStatusTwo) {
  // `line` is the complete first line expected in the refusal, including "error: ".
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // Several cases depend on position. The repeated config option is caught although the subcommand
  // stands between the two uses, `--sub` is unknown before the subcommand, and `--version` is
  // unknown after it. A separate "-a" is taken for an option, so the pattern before it counts as
  // having no value. The byte 0xff never occurs in valid UTF-8.
  const std::vector<Case> cases = {
      {{"make-token", "--sub", "s", "--validity", "10"},
       "error: invalid value '10' for '--validity <VALIDITY>': time unit needed, for example "
       "10sec or 10ms"},
      {{"make-token", "--sub", "s", "--validity", "1x"},
       "error: invalid value '1x' for '--validity <VALIDITY>': unknown time unit \"x\", "
       "supported units: ns, us, ms, sec, min, hours, days, weeks, months, years (and few "
       "variations)"},
      {{"make-token", "--sub", "s", "--validity", "1h", "--pull", "a/b"},
       "error: invalid value 'a/b' for '--pull <PATTERN>': Invalid cache name \"a/b\""},
      {{"make-token", "--sub", "s", "--validity", "1h", "--configure-cache-retention", "-a"},
       "error: a value is required for '--configure-cache-retention <PATTERN>' but none was "
       "supplied"},
      {{"make-token", "--sub", "s", "--validity", "1h", "--push"},
       "error: a value is required for '--push <PATTERN>' but none was supplied"},
      {{"make-token", "--sub", "s", "--validity", "1h", "--dump-claims=yes"},
       "error: unexpected value 'yes' for '--dump-claims' found; no more were expected"},
      {{"make-token", "--sub", "s", "--validity", "1h", "--dump-claims", "--dump-claims"},
       "error: the argument '--dump-claims' cannot be used multiple times"},
      {{"-f", "a", "make-token", "--sub", "s", "--validity", "1h", "-f", "b"},
       "error: the argument '--config <CONFIG>' cannot be used multiple times"},
      {{"make-token", "--sub", "s", "--validity", "1h", "--version"},
       "error: unexpected argument '--version' found"},
      {{"make-token", "--sub", "s", "--validity", "1h", "-x"},
       "error: unexpected argument '-x' found"},
      {{"make-token", "--sub", "s", "--validity", "1h", "--", "x"},
       "error: unexpected argument 'x' found"},
      {{"make-token", "--sub", "\xff", "--validity", "1h"},
       "error: invalid UTF-8 was detected in one or more arguments"},
      {{"make-token", "--validity", "1h"},
       "error: the following required arguments were not provided:"},
      {{"--sub", "s", "make-token"}, "error: unexpected argument '--sub' found"},
      {{"-f", "x"}, "error: 'kelvoradm' requires a subcommand but one was not provided"},
      {{"mint"}, "error: unrecognized subcommand 'mint'"},
  };
  for (const Case& test : cases) {
    auto opts = parse(test.args);
    // Prints the expected line on failure, which identifies the case in the table.
    ASSERT_FALSE(opts) << test.line;
    EXPECT_EQ(opts.error().status(), 2);
    EXPECT_EQ(first_line(opts.error()), test.line);
  }
}

// Both missing options must appear in one refusal, `--sub` first. This is also the test that
// compares a refusal in full, with the usage line and the closing hint that the table above leaves
// out.
TEST(ParseArgs, MissingRequiredOptionsAreListedInOrder) {
  auto opts = parse({"make-token"});
  ASSERT_FALSE(opts);
  EXPECT_EQ(opts.error().text,
            "error: the following required arguments were not provided:\n"
            "  --sub <SUB>\n"
            "  --validity <VALIDITY>\n"
            "\n"
            "Usage: kelvoradm make-token [OPTIONS] --sub <SUB> --validity <VALIDITY>\n"
            "\n"
            "For more information, try '--help'.\n");
}

TEST(ParseArgs, ArgumentsAreReadInOrder) {
  // Help stops reading, so later faults are not seen; earlier ones are.
  auto help = parse({"make-token", "--help", "--pull", "a/b"});
  // Requested help makes the result false as well, so only the status tells it from a refusal.
  ASSERT_FALSE(help);
  EXPECT_EQ(help.error().status(), 0);
  // The same arguments with the last two parts swapped: the bad pattern is now read first and ends
  // the parse before help is reached.
  auto refused = parse({"make-token", "--pull", "a/b", "--help"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status(), 2);
}

TEST(ParseArgs, VersionAndTopLevelHelp) {
  auto version = parse({"-V"});
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().status(), 0);
  // The version line carries "kelvor-server", while the usage lines say "kelvoradm".
  EXPECT_EQ(version.error().text, "kelvor-server 0.1.0\n");

  auto help = parse({"--help"});
  ASSERT_FALSE(help);
  EXPECT_EQ(help.error().status(), 0);
  EXPECT_EQ(help.error().text,
            "Kelvor server administration utilities\n"
            "\n"
            "Usage: kelvoradm [OPTIONS] <COMMAND>\n"
            "\n"
            "Commands:\n"
            "  make-token  Generate a new token\n"
            "\n"
            "Options:\n"
            "  -f, --config <CONFIG>  Path to the config file\n"
            "  -h, --help             Print help\n"
            "  -V, --version          Print version\n");

  // An empty command line yields exactly the text of `--help` but with status 2. The two can be
  // equal because short and long help share one layout at the top level.
  auto bare = parse({});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().status(), 2);
  EXPECT_EQ(bare.error().text, help.error().text);
}

TEST(ParseArgs, MakeTokenHelpTexts) {
  auto brief = parse({"make-token", "-h"});
  ASSERT_FALSE(brief);
  const std::string& text = brief.error().text;
  EXPECT_TRUE(text.starts_with("Generate a new token\n\nUsage: kelvoradm make-token")) << text;
  // The six leading spaces are two of row indentation plus four in place of a short name. This is
  // the widest row, so just two spaces separate it from its help text.
  EXPECT_NE(text.find("      --configure-cache-retention <PATTERN>  A cache that the token may "
                      "configure retention/quota for\n"),
            std::string::npos)
      << text;
  // Checks the start of the row only, as the padding after it depends on the widest option name.
  EXPECT_NE(text.find("  -f, --config <CONFIG>"), std::string::npos) << text;

  auto full = parse({"make-token", "--help"});
  ASSERT_FALSE(full);
  const std::string& long_text = full.error().text;
  EXPECT_TRUE(long_text.starts_with("Generate a new token.\n\nTo generate a token for \"alice\""))
      << long_text;
  // The blank line inside the text has no indentation, and the one at the end is the separator
  // before the next option.
  EXPECT_NE(long_text.find("      --validity <VALIDITY>\n"
                           "          The validity period of the JWT token.\n"
                           "\n"
                           "          You can use expressions like \"2 years\", \"3 months\" "
                           "and \"1y\".\n"
                           "\n"),
            std::string::npos)
      << long_text;
  // Shows the short help sentence and the shared tail joined, with the full stop supplied by the
  // tail.
  EXPECT_NE(long_text.find("      --pull <PATTERN>\n"
                           "          A cache that the token may pull from.\n"
                           "\n"
                           "          The value may contain wildcards. Specify this flag "
                           "multiple times to allow multiple patterns.\n"),
            std::string::npos)
      << long_text;
  // This option has no long text of its own, so the long layout falls back to its short help.
  EXPECT_NE(long_text.find("      --dump-claims\n"
                           "          Dump the claims without signing and encoding it\n"),
            std::string::npos)
      << long_text;
}

}  // namespace
}  // namespace kelvoradm
