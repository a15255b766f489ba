#pragma once
// The desktop program's log events, on the daily log of the core library. A test may put a
// recording sink in front of it to look at the events themselves rather than at finished lines.
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tn::app::log {

enum class Level { Debug, Info, Warn, Error };

struct Field {
  std::string name;
  std::string value;
  bool display = false;  // written as it is (may span lines) rather than quoted
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
};

using Sink = std::function<void(const Event&)>;

// Sends every later event to `sink` instead of the daily log; an empty sink restores the log.
void set_sink(Sink sink);
void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

// A text field written in quotes, and one written for display.
Field text(std::string name, std::string value);
Field display(std::string name, std::string value);

}  // namespace tn::app::log
