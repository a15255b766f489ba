/*
 * Routes the desktop program's log events either to a sink set by set_sink or to the core log. The
 * sink sits in a function-local shared pointer guarded by a mutex. write copies the pointer under
 * the lock and calls the sink outside it, so replacing the sink during a call leaves the running
 * sink alive. Debug events are dropped before either path.
 */
#include "app/log.hpp"

#include <memory>
#include <mutex>
#include <vector>

#include "core/log/log.hpp"

namespace tn::app::log {
namespace {

// Function-local statics are built on first use, so logging works before any other setup.
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const Sink>& sink_slot() {
  static std::shared_ptr<const Sink> sink;
  return sink;
}

tn::log::Level core_level(Level level) {
  switch (level) {
    case Level::Debug: return tn::log::Level::Debug;
    case Level::Info: return tn::log::Level::Info;
    case Level::Warn: return tn::log::Level::Warn;
    case Level::Error: return tn::log::Level::Error;
  }
  return tn::log::Level::Error;
}

void to_core(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  std::vector<tn::log::Field> core;
  core.reserve(fields.size());
  for (const auto& f : fields) {
    if (f.display) {
      core.emplace_back(f.name, tn::log::Display{f.value});
    } else {
      core.emplace_back(f.name, f.value);
    }
  }
  // The core writer takes a fixed list; our events carry at most a few fields.
  switch (core.size()) {
    case 0: tn::log::write(core_level(level), tn::log::Target{target}, message); break;
    case 1: tn::log::write(core_level(level), tn::log::Target{target}, message, {core[0]}); break;
    case 2: tn::log::write(core_level(level), tn::log::Target{target}, message, {core[0], core[1]}); break;
    default: tn::log::write(core_level(level), tn::log::Target{target}, message, {core[0], core[1], core[2]}); break;
  }
}

}  // namespace

void set_sink(Sink sink) {
  // An empty function is stored as null, so write falls back to the core log.
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sink_mutex());
  sink_slot() = std::move(next);
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (level == Level::Debug) return;
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = sink_slot();
  }
  if (!sink) {
    to_core(level, target, message, fields);
    return;
  }
  (*sink)(Event{level, std::string(target), std::string(message), std::vector<Field>(fields)});
}

Field text(std::string name, std::string value) { return {std::move(name), std::move(value), false}; }
Field display(std::string name, std::string value) { return {std::move(name), std::move(value), true}; }

}  // namespace tn::app::log
