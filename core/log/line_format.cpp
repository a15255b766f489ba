/*
 * Formats one event as a single text line: a UTC timestamp in microseconds, a five-character
 * level, the message, then `name=value` fields in order, ending in a line feed. Text values go
 * through `quoted`, which escapes quotes, backslashes and control characters; `Display` values are
 * written unchanged; numbers and booleans are written by `fmt`.
 */
#include "core/log/line_format.hpp"

#include <cstdint>
#include <type_traits>

#include <fmt/format.h>

#include "core/text/utf8.hpp"

namespace tn::log {

// Each level is five characters wide, so the messages line up; the last return covers values
// outside the enum.
std::string_view level_text(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

std::string utc_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Flooring to microseconds and then to days keeps the time of day non-negative, even before the
  // epoch: "2026-12-12T03:04:05.000006Z".
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date(day);
  const hh_mm_ss clock(micros - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t at = 0; at < text.size();) {
    // Each byte of a broken sequence gets a replacement character of its own.
    const char32_t code = text::next_code_point(text, at, text::BadBytes::per_byte);
    switch (code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (code < 0x20 || (code >= 0x7F && code < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code));
        } else {
          text::append_utf8(out, code);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string format_line(const Event& event) {
  std::string line = utc_timestamp(event.time);
  line.push_back(' ');
  line += level_text(event.level);
  line.push_back(' ');
  // The message and the field names are written as given, with no quoting.
  line += event.message;
  for (const Field& field : event.fields) {
    line.push_back(' ');
    line += field.name;
    line.push_back('=');
    std::visit(
        [&line](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            line += log::quoted(v);
          } else if constexpr (std::is_same_v<V, Display>) {
            line += v.text;
          } else {
            // Integers, doubles and booleans use fmt's default formatting; a boolean is written as
            // `true` or `false`.
            line += fmt::format("{}", v);
          }
        },
        field.value);
  }
  // The line feed ends the line, as `Destination::write_line` expects.
  line.push_back('\n');
  return line;
}

}  // namespace tn::log
