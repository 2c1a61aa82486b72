#include "kelvor/core/log.h"

#include <atomic>

namespace kelvor::log {

namespace internal {
std::atomic<int> max_level_hint{0};
}  // namespace internal

namespace {

std::atomic<std::shared_ptr<Subscriber>>& subscriber_slot() {
  static std::atomic<std::shared_ptr<Subscriber>> slot;
  return slot;
}

// The task running on this thread (installed by its executor), and the current span of code
// that runs in no task.
thread_local TaskContext* current_task = nullptr;
thread_local SpanRef thread_span;

// The slot that holds the current span: the running task's, else this thread's.
SpanRef& current_slot() { return current_task != nullptr ? current_task->span : thread_span; }

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "TRACE";
}

std::shared_ptr<Subscriber> set_subscriber(std::shared_ptr<Subscriber> subscriber) {
  // Raise the hint before the new subscriber is visible and lower it after, so that no event
  // the new subscriber wants is dropped by a stale hint.
  int level = subscriber ? static_cast<int>(subscriber->max_level()) : 0;
  if (level > internal::max_level_hint.load()) internal::max_level_hint.store(level);
  auto previous = subscriber_slot().exchange(std::move(subscriber));
  internal::max_level_hint.store(level);
  return previous;
}

bool enabled_slow(Level level, std::string_view target) {
  auto subscriber = subscriber_slot().load();
  return subscriber && subscriber->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields) {
  if (static_cast<int>(level) > internal::max_level_hint.load(std::memory_order_relaxed)) return;
  auto subscriber = subscriber_slot().load();
  if (!subscriber || !subscriber->enabled(level, target)) return;
  Event event{level, target, message, fields, current_slot().get()};
  subscriber->on_event(event);
}

SpanRef current_span() { return current_slot(); }

SpanRef make_span(Level level, StaticText target, StaticText name, std::vector<Field> fields) {
  if (fields.empty()) return std::make_shared<const SpanNode>(level, target, name, current_slot());
  return std::make_shared<const internal::FieldsSpan>(level, target, name, current_slot(),
                                                      std::move(fields));
}

SpanScope::SpanScope(SpanRef span) {
  if (current_task != nullptr) {
    // The context is owned by the task's executors; the scope may end while none of them is
    // running (a coroutine frame destroyed from outside), so it holds the context too.
    task_ = current_task->shared_from_this();
    slot_ = &task_->span;
  } else {
    slot_ = &thread_span;
  }
  previous_ = std::exchange(*slot_, std::move(span));
}

SpanScope::~SpanScope() {
  // A thread's slot is restored only on the thread that entered it: code outside tasks that
  // has moved to another thread meanwhile must not touch the first thread's state.
  if (!task_ && slot_ != &thread_span) return;
  *slot_ = std::move(previous_);
}

std::string span_trace(const SpanNode* span) {
  std::string out;
  int index = 0;
  for (const SpanNode* node = span; node != nullptr; node = node->parent(), ++index) {
    if (!out.empty()) out += '\n';
    out += fmt::format("{:>4}: {}::{}", index, node->target(), node->name());
    std::vector<Field> fields = node->fields();
    if (!fields.empty()) {
      out += " with";
      for (const Field& field : fields) out += fmt::format(" {}={}", field.name, field.value);
    }
  }
  return out;
}

TaskContext* current_context() { return current_task; }

TaskEntry::TaskEntry(TaskContext* context) noexcept : previous_(current_task) {
  current_task = context;
}

TaskEntry::~TaskEntry() { current_task = previous_; }

}  // namespace kelvor::log
