// Structured logging facade: events with a level, a target (the module path) and fields,
// inside spans. The process installs one Subscriber (the formatter and filter of the server,
// or a capturing one in tests); without one, events are dropped.
//
// The current span belongs to a task: code running on a task's executor (see
// kelvor/core/runtime.h, task_executor) sees that task's span in every resumption, on
// whichever thread it runs, and a SpanScope held across a suspension stays in effect for the
// task. Code that runs in no task (plain threads, synchronous tests) has a current span per
// thread instead. Spans are cheap to make: their target and name are static texts and their
// fields are formatted only when an event or a span trace is written.
// Thread-safety: every function may be called from any thread; a span is immutable once made.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstddef>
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

// Text that lives as long as the program: a string literal or a constexpr string_view.
// Spans keep their target and name by reference, so they can outlive the code that made them.
class StaticText {
 public:
  template <std::size_t N>
  consteval StaticText(const char (&text)[N]) : text_(text, N - 1) {}  // NOLINT: implicit
  consteval StaticText(std::string_view text) : text_(text) {}         // NOLINT: implicit
  constexpr std::string_view view() const { return text_; }

 private:
  std::string_view text_;
};

class SpanNode;
class TaskContext;
using SpanRef = std::shared_ptr<const SpanNode>;

// One span: immutable once made; its parent chain is the spans it was made inside.
class SpanNode {
 public:
  SpanNode(Level level, StaticText target, StaticText name, SpanRef parent)
      : level_(level), target_(target.view()), name_(name.view()), parent_(std::move(parent)) {}
  virtual ~SpanNode() = default;
  SpanNode(const SpanNode&) = delete;
  SpanNode& operator=(const SpanNode&) = delete;

  Level level() const { return level_; }
  std::string_view target() const { return target_; }
  std::string_view name() const { return name_; }
  const SpanNode* parent() const { return parent_.get(); }

  // The span's fields, formatted now, in recording order (empty when it has none).
  std::vector<Field> fields() const {
    std::vector<Field> out;
    record(out);
    return out;
  }

 protected:
  // Appends the span's fields to `out`.
  virtual void record(std::vector<Field>& out) const { (void)out; }

 private:
  Level level_;
  std::string_view target_;
  std::string_view name_;
  SpanRef parent_;
};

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
  // The most verbose level that enabled() passes for any target. Events above it are
  // dropped without asking the subscriber.
  virtual Level max_level() const { return Level::Trace; }
  virtual void on_event(const Event& event) = 0;
};

// Installs the process-wide subscriber (null removes it). Returns the previous one.
std::shared_ptr<Subscriber> set_subscriber(std::shared_ptr<Subscriber> subscriber);

namespace internal {
// The installed subscriber's max_level() as an int, 0 when there is none.
extern std::atomic<int> max_level_hint;
}  // namespace internal

bool enabled_slow(Level level, std::string_view target);
// Whether an event of `level` and `target` would be written. A level that no filter passes
// costs one relaxed load.
inline bool enabled(Level level, std::string_view target) {
  if (static_cast<int>(level) > internal::max_level_hint.load(std::memory_order_relaxed)) {
    return false;
  }
  return enabled_slow(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields = {});
inline void emit(Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields) {
  emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

// ---- spans -------------------------------------------------------------------------------

// The current span of the running task (or of this thread outside tasks), or null.
SpanRef current_span();

// Makes a span as a child of the current one (not entered), with fields known now.
SpanRef make_span(Level level, StaticText target, StaticText name, std::vector<Field> fields = {});

// Makes a span as a child of the current one whose fields are formatted only when needed:
// `recorder.record(std::vector<Field>&)` is called each time an event or a trace shows the
// span, from any thread. The recorder must own what it reads (the span may outlive its maker).
template <class Recorder>
SpanRef make_recorded_span(Level level, StaticText target, StaticText name, Recorder recorder);

// Enters `span` for the scope's lifetime and restores the previous span after. Inside a task
// the span is the task's, also across suspensions; scopes of one task must end in reverse
// order of their making (as scopes in one chain of coroutines do).
class SpanScope {
 public:
  explicit SpanScope(SpanRef span);
  ~SpanScope();
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;

 private:
  std::shared_ptr<TaskContext> task_;  // the task whose span this is; null outside tasks
  SpanRef* slot_;
  SpanRef previous_;
};

// A span made and entered at once: `log::Span span(Level::Info, "kelvor_server::gc", "run");`
class Span {
 public:
  Span(Level level, StaticText target, StaticText name, std::vector<Field> fields = {})
      : span_(make_span(level, target, name, std::move(fields))), scope_(span_) {}
  const SpanRef& ref() const { return span_; }

 private:
  SpanRef span_;
  SpanScope scope_;
};

// Span trace text of `span` and its parents, innermost first, one line each:
// "   0: target::name" with fields "name=value" when present.
std::string span_trace(const SpanNode* span);

// ---- tasks -------------------------------------------------------------------------------

// The per-task part of the logging state: the task's current span. Owned by the executors of
// the task (and by scopes entered in it); installed on a thread by TaskEntry.
class TaskContext : public std::enable_shared_from_this<TaskContext> {
 public:
  explicit TaskContext(SpanRef span) : span(std::move(span)) {}
  SpanRef span;
};
using TaskContextRef = std::shared_ptr<TaskContext>;

// The context installed on this thread, or null.
TaskContext* current_context();

// Installs `context` (may be null) as this thread's task for the entry's lifetime, restoring
// the previous one after; used by the executors of tasks around every function they run.
class TaskEntry {
 public:
  explicit TaskEntry(TaskContext* context) noexcept;
  ~TaskEntry();
  TaskEntry(const TaskEntry&) = delete;
  TaskEntry& operator=(const TaskEntry&) = delete;

 private:
  TaskContext* previous_;
};

// ---- implementation ------------------------------------------------------------------------

namespace internal {

class FieldsSpan final : public SpanNode {
 public:
  FieldsSpan(Level level, StaticText target, StaticText name, SpanRef parent,
             std::vector<Field> fields)
      : SpanNode(level, target, name, std::move(parent)), fields_(std::move(fields)) {}

 private:
  void record(std::vector<Field>& out) const override {
    out.insert(out.end(), fields_.begin(), fields_.end());
  }
  std::vector<Field> fields_;
};

template <class Recorder>
class RecordedSpan final : public SpanNode {
 public:
  RecordedSpan(Level level, StaticText target, StaticText name, SpanRef parent, Recorder recorder)
      : SpanNode(level, target, name, std::move(parent)), recorder_(std::move(recorder)) {}

 private:
  void record(std::vector<Field>& out) const override { recorder_.record(out); }
  Recorder recorder_;
};

}  // namespace internal

template <class Recorder>
SpanRef make_recorded_span(Level level, StaticText target, StaticText name, Recorder recorder) {
  return std::make_shared<const internal::RecordedSpan<Recorder>>(
      level, target, name, current_span(), std::move(recorder));
}

}  // namespace kelvor::log

// KELVOR_LOG(level, target, format, args...): formats only when the event is enabled.
#define KELVOR_LOG(level, target, ...)                                    \
  do {                                                                    \
    if (::kelvor::log::enabled((level), (target))) {                      \
      ::kelvor::log::emit((level), (target), ::fmt::format(__VA_ARGS__)); \
    }                                                                     \
  } while (false)

#define KELVOR_ERROR(target, ...) KELVOR_LOG(::kelvor::log::Level::Error, target, __VA_ARGS__)
#define KELVOR_WARN(target, ...) KELVOR_LOG(::kelvor::log::Level::Warn, target, __VA_ARGS__)
#define KELVOR_INFO(target, ...) KELVOR_LOG(::kelvor::log::Level::Info, target, __VA_ARGS__)
#define KELVOR_DEBUG(target, ...) KELVOR_LOG(::kelvor::log::Level::Debug, target, __VA_ARGS__)
#define KELVOR_TRACE(target, ...) KELVOR_LOG(::kelvor::log::Level::Trace, target, __VA_ARGS__)
