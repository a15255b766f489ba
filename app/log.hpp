#pragma once
// The program's log events, behind one small seam: every part of the desktop program logs through
// these functions, and start-up decides where the lines go (the daily log, or nowhere when its
// folder cannot be made). Tests put a recording sink in its place.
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

// Replaces the destination of every later event; an empty sink drops them.
void set_sink(Sink sink);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// A text field written in quotes, and one written for display.
Field text(std::string name, std::string value);
Field display(std::string name, std::string value);

// The line layout of the daily log: UTC time, level in five characters, message, fields.
std::string format_line(const Event& event, std::string_view utc_time);

}  // namespace tn::app::log
