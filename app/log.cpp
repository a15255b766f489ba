#include "app/log.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>

namespace tn::app::log {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const Sink>& sink_slot() {
  static std::shared_ptr<const Sink> sink;
  return sink;
}

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

void set_sink(Sink sink) {
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sink_mutex());
  sink_slot() = std::move(next);
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = sink_slot();
  }
  if (!sink || level == Level::Debug) return;
  (*sink)(Event{level, std::string(target), std::string(message), std::vector<Field>(fields)});
}

Field text(std::string name, std::string value) { return {std::move(name), std::move(value), false}; }
Field display(std::string name, std::string value) { return {std::move(name), std::move(value), true}; }

std::string format_line(const Event& event, std::string_view utc_time) {
  std::string line = fmt::format("{} {} {}", utc_time, level_text(event.level), event.message);
  for (const auto& f : event.fields) {
    line += fmt::format(" {}={}", f.name, f.display ? f.value : quoted(f.value));
  }
  line.push_back('\n');
  return line;
}

}  // namespace tn::app::log
