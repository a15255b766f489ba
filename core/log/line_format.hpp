#pragma once
// The layout of a line of the daily log:
//
//   2026-12-12T09:30:01.250000Z  INFO scan started files=12 path="C:\\designs"
//
// time in UTC with six fraction digits and "Z", the level right-aligned in five characters, the
// message, then each field as name=value in its order, and a line feed.
#include <chrono>
#include <string>
#include <string_view>

#include "core/log/event.hpp"

namespace tn::log {

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_text(Level level);

// 2026-12-12T09:30:01.250000Z (truncated to the microsecond).
std::string utc_timestamp(std::chrono::system_clock::time_point time);

// Text in double quotes with backslash escapes; control characters as \u{..}, bytes that are not
// UTF-8 as U+FFFD.
std::string quoted(std::string_view text);

// The whole line, line feed included.
std::string format_line(const Event& event);

}  // namespace tn::log
