#include "logging.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace kelvor::server {
namespace {

using std::chrono::system_clock;

system_clock::time_point fixed_time() {
  using namespace std::chrono;
  return sys_days{year{2026} / December / 21} + hours{20} + minutes{5} + seconds{9} +
         microseconds{42} + nanoseconds{999};
}

TEST(LogFormatterTest, LineLayout) {
  log::SpanRef outer =
      log::make_span(log::Level::Info, "kelvor_server::gc", "run_garbage_collection_once");
  log::SpanRef inner;
  {
    log::SpanScope entered(outer);
    inner = log::make_span(log::Level::Info, "kelvor_server::api", "upload_path",
                           {log::Field{"cache", "demo"}, log::Field{"size", "12"}});
  }
  std::vector<log::Field> fields = {log::Field{"nar_hash", "sha256:abc"}};
  log::Event event{log::Level::Warn, "kelvor_server::gc", "Garbage collection failed: boom", fields,
                   inner.get()};
  EXPECT_EQ(LogFormatter::format_line(event, fixed_time()),
            "\x1b[2m2026-12-21T20:05:09.000042Z\x1b[0m \x1b[33m WARN\x1b[0m "
            "\x1b[1mrun_garbage_collection_once\x1b[0m\x1b[2m:\x1b[0m"
            "\x1b[1mupload_path\x1b[0m\x1b[1m{\x1b[0m\x1b[3mcache\x1b[0m\x1b[2m=\x1b[0mdemo "
            "\x1b[3msize\x1b[0m\x1b[2m=\x1b[0m12\x1b[1m}\x1b[0m\x1b[2m:\x1b[0m "
            "\x1b[2mkelvor_server::gc:\x1b[0m Garbage collection failed: boom "
            "\x1b[3mnar_hash\x1b[0m\x1b[2m=\x1b[0msha256:abc\n");

  log::Event plain{log::Level::Info,
                   "kelvor_server::config",
                   "Using configurations from environment variable",
                   {},
                   nullptr};
  EXPECT_EQ(
      LogFormatter::format_line(plain, fixed_time()),
      "\x1b[2m2026-12-21T20:05:09.000042Z\x1b[0m \x1b[32m INFO\x1b[0m "
      "\x1b[2mkelvor_server::config:\x1b[0m Using configurations from environment variable\n");
}

TEST(LogFormatterTest, LevelsAreRightAlignedInFive) {
  const std::pair<log::Level, std::string> levels[] = {
      {log::Level::Error, "\x1b[31mERROR"}, {log::Level::Warn, "\x1b[33m WARN"},
      {log::Level::Info, "\x1b[32m INFO"},  {log::Level::Debug, "\x1b[34mDEBUG"},
      {log::Level::Trace, "\x1b[35mTRACE"},
  };
  for (const auto& [level, shown] : levels) {
    log::Event event{level, "t", "m", {}, nullptr};
    std::string line = LogFormatter::format_line(event, fixed_time());
    EXPECT_EQ(line.substr(line.find(' ') + 1, shown.size()), shown);
  }
}

TEST(LogFormatterTest, WritesOnlyWhatTheFilterPasses) {
  std::vector<std::string> lines;
  LogFormatter formatter(
      LogFilter::parse("kelvor_server::gc=info", nullptr),
      [&](std::string_view line) { lines.emplace_back(line); }, fixed_time);
  log::Event info{
      log::Level::Info, "kelvor_server::gc", "Running garbage collection...", {}, nullptr};
  log::Event other{log::Level::Info, "kelvor_server::config", "hidden", {}, nullptr};
  formatter.on_event(info);
  formatter.on_event(other);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Running garbage collection..."), std::string::npos);
}

TEST(LogFilterTest, Directives) {
  struct Case {
    std::string spec;
    log::Level level;
    std::string target;
    bool enabled;
  };
  const Case cases[] = {
      {"", log::Level::Error, "kelvor_server", true},
      {"", log::Level::Warn, "kelvor_server", false},
      {"info", log::Level::Info, "kelvor_server::gc", true},
      {"info", log::Level::Debug, "kelvor_server::gc", false},
      {"WARN", log::Level::Warn, "x", true},
      {"off", log::Level::Error, "x", false},
      {"kelvor_server::gc=debug", log::Level::Debug, "kelvor_server::gc", true},
      {"kelvor_server::gc=debug", log::Level::Info, "kelvor_server::api", false},
      {"kelvor_server::gc=debug", log::Level::Error, "kelvor_server::api", true},
      {"info,kelvor_server::database=off", log::Level::Error, "kelvor_server::database", false},
      {"info,kelvor_server::database=off", log::Level::Info, "kelvor_server::api", true},
      {"kelvor_server=warn,kelvor_server::gc=trace", log::Level::Trace, "kelvor_server::gc", true},
      {"kelvor_server=warn,kelvor_server::gc=trace", log::Level::Info, "kelvor_server::api", false},
      {"kelvor_token", log::Level::Debug, "kelvor_token", true},
      {"bogus=loud", log::Level::Warn, "x", false},
      {"info,,bogus=loud", log::Level::Info, "x", true},
  };
  for (const Case& c : cases) {
    LogFilter filter = LogFilter::parse(c.spec, nullptr);
    EXPECT_EQ(filter.enabled(c.level, c.target), c.enabled)
        << "spec '" << c.spec << "' " << log::level_name(c.level) << " " << c.target;
  }
}

TEST(LogFilterTest, BadDirectivesWarnOnce) {
  std::vector<std::string> warnings;
  LogFilter filter = LogFilter::parse("?!, info ,a b=info,x=", &warnings);
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0], "invalid directive `?!`: not a level or a target");
  EXPECT_EQ(warnings[1], "invalid directive `a b=info`: expected target=level");
  EXPECT_EQ(warnings[2], "invalid directive `x=`: expected target=level");
  EXPECT_TRUE(filter.enabled(log::Level::Info, "any"));
}

}  // namespace
}  // namespace kelvor::server
