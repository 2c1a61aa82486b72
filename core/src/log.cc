#include "kelvor/core/log.h"

#include <atomic>

namespace kelvor::log {
namespace {

std::atomic<std::shared_ptr<Subscriber>>& subscriber_slot() {
  static std::atomic<std::shared_ptr<Subscriber>> slot;
  return slot;
}

thread_local SpanRef current_span_;

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

std::shared_ptr<Subscriber> set_subscriber(std::shared_ptr<Subscriber> subscriber) {
  return subscriber_slot().exchange(std::move(subscriber));
}

bool enabled(Level level, std::string_view target) {
  auto subscriber = subscriber_slot().load();
  return subscriber && subscriber->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields) {
  auto subscriber = subscriber_slot().load();
  if (!subscriber || !subscriber->enabled(level, target)) return;
  Event event{level, target, message, fields, current_span_.get()};
  subscriber->on_event(event);
}

SpanRef current_span() { return current_span_; }

SpanRef make_span(Level level, std::string_view target, std::string_view name,
                  std::vector<Field> fields) {
  return std::make_shared<const SpanNode>(SpanNode{level, std::string(target),
                                                   std::string(name), std::move(fields),
                                                   current_span_});
}

SpanScope::SpanScope(SpanRef span) : previous_(std::move(current_span_)) {
  current_span_ = std::move(span);
}

SpanScope::~SpanScope() { current_span_ = std::move(previous_); }

std::string span_trace(const SpanNode* span) {
  std::string out;
  int index = 0;
  for (const SpanNode* node = span; node != nullptr; node = node->parent.get(), ++index) {
    if (!out.empty()) out += '\n';
    out += fmt::format("{:>4}: {}::{}", index, node->target, node->name);
    if (!node->fields.empty()) {
      out += " with";
      for (const Field& field : node->fields) out += fmt::format(" {}={}", field.name, field.value);
    }
  }
  return out;
}

}  // namespace kelvor::log
