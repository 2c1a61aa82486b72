// Process-wide logging: the line formatter with its level filter (from KELVOR_LOG) and, on
// request, the runtime-inspection console. Thread-safety: the installed subscriber may be
// used from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor/core/log.h"

namespace kelvor::server {

// A parsed filter: per-target levels (longest matching target prefix wins) and a default.
class LogFilter {
 public:
  // Parses comma-separated directives `level` and `target=level` (levels: off, error, warn,
  // info, debug, trace, any case). Bad directives are skipped; each adds one warning line
  // to `warnings`. No valid directive: ERROR only.
  static LogFilter parse(std::string_view directives, std::vector<std::string>* warnings);

  bool enabled(log::Level level, std::string_view target) const;
  // The most verbose level that any directive passes (as a Level; 0 when all are off).
  log::Level max_level() const;

 private:
  struct Directive {
    std::string target;  // empty: the default directive
    int max_level = 0;   // 0 = off, else log::Level as int
  };
  std::vector<Directive> directives_;
  int default_level_ = static_cast<int>(log::Level::Error);
};

using LogClock = std::function<std::chrono::system_clock::time_point()>;

// Writes one line per event: time stamp, level, spans, target, message, fields.
class LogFormatter final : public log::Subscriber {
 public:
  using Writer = std::function<void(std::string_view line)>;
  LogFormatter(LogFilter filter, Writer writer, LogClock clock = nullptr);

  bool enabled(log::Level level, std::string_view target) const override;
  log::Level max_level() const override;
  void on_event(const log::Event& event) override;

  // The line for `event` at `time`, with its trailing line break.
  static std::string format_line(const log::Event& event,
                                 std::chrono::system_clock::time_point time);

 private:
  LogFilter filter_;
  Writer writer_;
  LogClock clock_;
};

// The name of the filter's environment variable.
inline constexpr std::string_view kLogFilterVariable = "KELVOR_LOG";

// The TCP port of the runtime-inspection console on the loopback interface.
inline constexpr unsigned short kRuntimeConsolePort = 6669;

// Installs the process-wide logging. With `runtime_console`, starts the inspection console
// on 127.0.0.1:6669 as a detached task and writes a note to stderr. Needs a built Runtime.
void init_logging(bool runtime_console);

}  // namespace kelvor::server
