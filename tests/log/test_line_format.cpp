/*
 * Table tests for format_line. Each line is a UTC time with six fraction digits, the level
 * right-aligned in five columns, the message, then the fields in their given order as key=value.
 * Numbers and booleans are written bare, text is quoted and escaped, and display values are
 * written raw. The event's target does not appear in any expected line.
 */
#include "core/log/line_format.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace tn::log {
namespace {

using namespace std::chrono;

// frac adds the part below a second, which the format shows in microseconds.
system_clock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = {}) {
  return sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s) + frac;
}

TEST(LineFormat, Lines) {
  struct Case {
    const char* what;
    Level level;
    system_clock::time_point time;
    const char* message;
    std::vector<Field> fields;
    std::string expected;
  };
  // 250 ms appears as .250000 in every line built from t.
  const auto t = at(2026, 12, 12, 9, 30, 1, milliseconds(250));
  const Case cases[] = {
      {"info has two spaces after the time",
       Level::Info,
       t,
       "scan started",
       {},
       "2026-12-12T09:30:01.250000Z  INFO scan started\n"},
      {"levels are right-aligned in five", Level::Warn, t, "w", {}, "2026-12-12T09:30:01.250000Z  WARN w\n"},
      {"error", Level::Error, t, "e", {}, "2026-12-12T09:30:01.250000Z ERROR e\n"},
      {"debug", Level::Debug, t, "d", {}, "2026-12-12T09:30:01.250000Z DEBUG d\n"},
      {"trace", Level::Trace, t, "t", {}, "2026-12-12T09:30:01.250000Z TRACE t\n"},
      {"fraction is truncated to the microsecond",
       Level::Info,
       at(2026, 1, 2, 3, 4, 5, nanoseconds(999'999'999)),
       "m",
       {},
       "2026-01-02T03:04:05.999999Z  INFO m\n"},
      {"midnight", Level::Info, at(2027, 1, 1, 0, 0, 0), "m", {}, "2027-01-01T00:00:00.000000Z  INFO m\n"},
      {"fields in their order: numbers and booleans as they are",
       Level::Info,
       t,
       "upload done",
       {{"idx", std::uint64_t{18446744073709551615u}}, {"delta", -3}, {"ok", true}, {"busy", false}, {"ratio", 0.5}},
       "2026-12-12T09:30:01.250000Z  INFO upload done idx=18446744073709551615 delta=-3 ok=true busy=false "
       "ratio=0.5\n"},
      {"text is quoted and escaped",
       Level::Warn,
       t,
       "scan failed",
       {{"path", R"(C:\designs\"rose".pes)"}, {"note", std::string("a\tb\r\nc")}},
       "2026-12-12T09:30:01.250000Z  WARN scan failed path=\"C:\\\\designs\\\\\\\"rose\\\".pes\" "
       "note=\"a\\tb\\r\\nc\"\n"},
      {"control characters and broken bytes",
       Level::Info,
       t,
       "m",
       {{"name", std::string("\x1b[0m\x7f\xc3\xa9\xff\0z", 10)}},
       "2026-12-12T09:30:01.250000Z  INFO m name=\"\\u{1b}[0m\\u{7f}\xc3\xa9\xef\xbf\xbd\\0z\"\n"},
      {"one replacement character per byte of a broken sequence",
       Level::Info,
       t,
       "m",
       {{"name", std::string("\xed\xa0\x80|\xe2\x82|\xf0\x9f\x98\x80")}},
       "2026-12-12T09:30:01.250000Z  INFO m name=\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd|\xef\xbf\xbd\xef\xbf\xbd|"
       "\xf0\x9f\x98\x80\"\n"},
      {"a display value is written as it reads, over several lines",
       Level::Error,
       t,
       "the app could not start",
       {{"error", display("first line\nsecond \"line\"")}},
       "2026-12-12T09:30:01.250000Z ERROR the app could not start error=first line\nsecond \"line\"\n"},
      {"an empty text", Level::Info, t, "m", {{"etag", ""}}, "2026-12-12T09:30:01.250000Z  INFO m etag=\"\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The same target is used for every case, so none of the differences between cases come from
    // it.
    const Event event{c.time, c.level, "threadnest_desktop::scan", c.message, c.fields};
    EXPECT_EQ(format_line(event), c.expected);
  }
}

}  // namespace
}  // namespace tn::log
