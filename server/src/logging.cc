#include "logging.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "kelvor/core/runtime.h"

namespace kelvor::server {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(log::Level level) {
  switch (level) {
    case log::Level::Error:
      return "\x1b[31m";
    case log::Level::Warn:
      return "\x1b[33m";
    case log::Level::Info:
      return "\x1b[32m";
    case log::Level::Debug:
      return "\x1b[34m";
    case log::Level::Trace:
      return "\x1b[35m";
  }
  return "";
}

std::string trim(std::string_view text) {
  std::size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

// 0 = off, 1..5 = the levels; nullopt when `text` names no level.
std::optional<int> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "off") return 0;
  if (lower == "error") return 1;
  if (lower == "warn") return 2;
  if (lower == "info") return 3;
  if (lower == "debug") return 4;
  if (lower == "trace") return 5;
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-';
  });
}

void append_fields(std::string& out, const std::vector<log::Field>& fields) {
  bool first = true;
  for (const log::Field& field : fields) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}{}{}{}={}{}", kItalic, field.name, kReset, kDim, kReset, field.value);
  }
}

void write_stdout(std::string_view line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// ---- The runtime-inspection console: live figures of the runtime as text lines. ----

namespace ip = asio::ip;

std::string console_figures(Runtime& runtime) {
  RuntimeStats& stats = runtime.stats();
  return fmt::format(
      "worker_threads={} open_connections={} requests_in_flight={} tasks_spawned={} "
      "blocking_calls={}\n",
      runtime.worker_count(), stats.open_connections.load(), stats.requests_in_flight.load(),
      stats.tasks_spawned.load(), stats.blocking_calls.load());
}

asio::awaitable<void> console_session(ip::tcp::socket socket, Runtime* runtime) {
  asio::steady_timer timer(socket.get_executor());
  std::string greeting = "kelvord runtime console: one line of figures per second\n";
  auto [greet_error, greet_size] = co_await asio::async_write(socket, asio::buffer(greeting),
                                                              asio::as_tuple(asio::use_awaitable));
  (void)greet_size;
  if (greet_error) co_return;
  while (true) {
    std::string line = console_figures(*runtime);
    auto [error, size] =
        co_await asio::async_write(socket, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
    (void)size;
    if (error) co_return;
    timer.expires_after(std::chrono::seconds(1));
    auto [timer_error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (timer_error) co_return;
  }
}

asio::awaitable<void> console_server(Runtime* runtime) {
  auto executor = co_await asio::this_coro::executor;
  ip::tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  ip::tcp::endpoint endpoint(ip::address_v4::loopback(), kRuntimeConsolePort);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::string line = fmt::format(
        "runtime console: cannot listen on {}: {}\n",
        endpoint.address().to_string() + ":" + std::to_string(endpoint.port()), ec.message());
    std::fwrite(line.data(), 1, line.size(), stderr);
    co_return;
  }
  while (true) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) {
      if (error == asio::error::operation_aborted) co_return;
      continue;
    }
    spawn_detached(executor, console_session(std::move(socket), runtime), "kelvor_server");
  }
}

}  // namespace

LogFilter LogFilter::parse(std::string_view directives, std::vector<std::string>* warnings) {
  LogFilter filter;
  bool any_valid = false;
  std::optional<int> default_level;
  std::size_t start = 0;
  while (start <= directives.size()) {
    std::size_t comma = directives.find(',', start);
    std::string directive = trim(directives.substr(
        start, comma == std::string_view::npos ? directives.npos : comma - start));
    start = comma == std::string_view::npos ? directives.size() + 1 : comma + 1;
    if (directive.empty()) continue;
    std::size_t equals = directive.find('=');
    if (equals == std::string::npos) {
      if (auto level = parse_level(directive)) {
        default_level = *level;
        any_valid = true;
      } else if (valid_target(directive)) {
        filter.directives_.push_back({directive, static_cast<int>(log::Level::Trace)});
        any_valid = true;
      } else if (warnings != nullptr) {
        warnings->push_back(
            fmt::format("invalid directive `{}`: not a level or a target", directive));
      }
      continue;
    }
    std::string target = trim(std::string_view(directive).substr(0, equals));
    std::string level_text = trim(std::string_view(directive).substr(equals + 1));
    auto level = parse_level(level_text);
    if (!valid_target(target) || !level) {
      if (warnings != nullptr) {
        warnings->push_back(
            fmt::format("invalid directive `{}`: expected target=level", directive));
      }
      continue;
    }
    filter.directives_.push_back({target, *level});
    any_valid = true;
  }
  if (any_valid && default_level) filter.default_level_ = *default_level;
  // Longest target first, so the most specific directive decides.
  std::stable_sort(
      filter.directives_.begin(), filter.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

log::Level LogFilter::max_level() const {
  int level = default_level_;
  for (const Directive& directive : directives_) level = std::max(level, directive.max_level);
  return static_cast<log::Level>(std::clamp(level, 0, static_cast<int>(log::Level::Trace)));
}

bool LogFilter::enabled(log::Level level, std::string_view target) const {
  int value = static_cast<int>(level);
  for (const Directive& directive : directives_) {
    if (target.substr(0, directive.target.size()) == directive.target) {
      return value <= directive.max_level;
    }
  }
  return value <= default_level_;
}

LogFormatter::LogFormatter(LogFilter filter, Writer writer, LogClock clock)
    : filter_(std::move(filter)), writer_(std::move(writer)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

bool LogFormatter::enabled(log::Level level, std::string_view target) const {
  return filter_.enabled(level, target);
}

log::Level LogFormatter::max_level() const { return filter_.max_level(); }

void LogFormatter::on_event(const log::Event& event) {
  if (!filter_.enabled(event.level, event.target)) return;
  writer_(format_line(event, clock_()));
}

std::string LogFormatter::format_line(const log::Event& event,
                                      std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto micros = floor<microseconds>(time);
  auto day = floor<days>(micros);
  year_month_day date{day};
  hh_mm_ss clock{micros - day};
  std::string out = fmt::format(
      "{}{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z{} ", kDim, static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
      clock.minutes().count(), clock.seconds().count(), clock.subseconds().count(), kReset);
  out += fmt::format("{}{:>5}{} ", level_colour(event.level), log::level_name(event.level), kReset);

  std::vector<const log::SpanNode*> spans;
  for (const log::SpanNode* node = event.span; node != nullptr; node = node->parent()) {
    spans.push_back(node);
  }
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    const log::SpanNode* span = *it;
    out += fmt::format("{}{}{}", kBold, span->name(), kReset);
    std::vector<log::Field> fields = span->fields();
    if (!fields.empty()) {
      out += fmt::format("{}{{{}", kBold, kReset);
      append_fields(out, fields);
      out += fmt::format("{}}}{}", kBold, kReset);
    }
    out += fmt::format("{}:{}", kDim, kReset);
  }
  if (!spans.empty()) out += ' ';

  out += fmt::format("{}{}:{} ", kDim, event.target, kReset);
  out += event.message;
  if (!event.fields.empty()) {
    if (!event.message.empty()) out += ' ';
    append_fields(out, std::vector<log::Field>(event.fields.begin(), event.fields.end()));
  }
  out += '\n';
  return out;
}

void init_logging(bool runtime_console) {
  std::vector<std::string> warnings;
  const char* variable = std::getenv(std::string(kLogFilterVariable).c_str());
  LogFilter filter = LogFilter::parse(variable != nullptr ? variable : "", &warnings);
  for (const std::string& warning : warnings) {
    std::string line = fmt::format("warning: {}: ignoring {}\n", kLogFilterVariable, warning);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  log::set_subscriber(std::make_shared<LogFormatter>(std::move(filter), write_stdout));

  if (runtime_console) {
    if (Runtime* runtime = Runtime::current()) {
      spawn_detached(runtime->next_context().get_executor(), console_server(runtime),
                     "kelvor_server");
    }
    std::string note =
        fmt::format("Runtime console enabled: connect with a TCP client to 127.0.0.1:{}\n",
                    kRuntimeConsolePort);
    std::fwrite(note.data(), 1, note.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace kelvor::server
