// Structured logging facade: events with a level, a target (the module path) and fields,
// inside spans. The process installs one Subscriber (the formatter and filter of the server,
// or a capturing one in tests); without one, events are dropped.
// Thread-safety: every function may be called from any thread. The current span is
// per thread: a coroutine re-enters its span (SpanScope) in each stretch that logs.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvor::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct Field {
  std::string name;
  std::string value;
};

// One span: immutable once made; its parent chain is the spans it was entered inside.
struct SpanNode {
  Level level;
  std::string target;
  std::string name;
  std::vector<Field> fields;
  std::shared_ptr<const SpanNode> parent;
};
using SpanRef = std::shared_ptr<const SpanNode>;

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  const SpanNode* span;  // innermost enclosing span, or null
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Whether an event of this level and target would be written (cheap; checked first).
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void on_event(const Event& event) = 0;
};

// Installs the process-wide subscriber (null removes it). Returns the previous one.
std::shared_ptr<Subscriber> set_subscriber(std::shared_ptr<Subscriber> subscriber);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields = {});
inline void emit(Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields) {
  emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

// The innermost span entered on this thread, or null.
SpanRef current_span();

// Makes a span as a child of the current one (not entered).
SpanRef make_span(Level level, std::string_view target, std::string_view name,
                  std::vector<Field> fields = {});

// Enters `span` on this thread for the scope's lifetime; restores the previous span after.
class SpanScope {
 public:
  explicit SpanScope(SpanRef span);
  ~SpanScope();
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;

 private:
  SpanRef previous_;
};

// A span made and entered at once: `log::Span span(Level::Info, "kelvor_server::gc", "run");`
class Span {
 public:
  Span(Level level, std::string_view target, std::string_view name,
       std::vector<Field> fields = {})
      : span_(make_span(level, target, name, std::move(fields))), scope_(span_) {}
  const SpanRef& ref() const { return span_; }

 private:
  SpanRef span_;
  SpanScope scope_;
};

// Span trace text of `span` and its parents, innermost first, one line each:
// "   0: target::name" with fields "name=value" in braces when present.
std::string span_trace(const SpanNode* span);

}  // namespace kelvor::log

// KELVOR_LOG(level, target, format, args...): formats only when the event is enabled.
#define KELVOR_LOG(level, target, ...)                                                \
  do {                                                                                \
    if (::kelvor::log::enabled((level), (target))) {                                  \
      ::kelvor::log::emit((level), (target), ::fmt::format(__VA_ARGS__));             \
    }                                                                                 \
  } while (false)

#define KELVOR_ERROR(target, ...) KELVOR_LOG(::kelvor::log::Level::Error, target, __VA_ARGS__)
#define KELVOR_WARN(target, ...) KELVOR_LOG(::kelvor::log::Level::Warn, target, __VA_ARGS__)
#define KELVOR_INFO(target, ...) KELVOR_LOG(::kelvor::log::Level::Info, target, __VA_ARGS__)
#define KELVOR_DEBUG(target, ...) KELVOR_LOG(::kelvor::log::Level::Debug, target, __VA_ARGS__)
#define KELVOR_TRACE(target, ...) KELVOR_LOG(::kelvor::log::Level::Trace, target, __VA_ARGS__)
