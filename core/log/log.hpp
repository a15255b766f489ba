#pragma once
// Logging from any module, into the one process-wide destination.
//
//   tn::log::info("scan started", {{"path", root}, {"files", count}});
//   tn::log::error(tn::log::Target{"threadnest_desktop"}, "the app could not start",
//                  {{"error", tn::log::display(text)}});
//
// Only INFO, WARN and ERROR are written; DEBUG and TRACE are dropped before any formatting. Lines
// are formatted on the calling thread and handed to the destination, which never blocks. Until a
// destination is set every event is discarded; the first destination set stays for the process.
//
//   auto guard = tn::log::start_daily_log(log_folder);   // opens the file, becomes the destination
//   ...                                                  // guard.release() (or its end) writes out
//                                                        // what is queued, within about a second
#include <chrono>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "core/log/daily_log.hpp"
#include "core/log/destination.hpp"
#include "core/log/event.hpp"

namespace tn::log {

// The module that raises an event; not written.
struct Target {
  std::string_view name;
};
inline constexpr Target kDefaultTarget{"threadnest_desktop"};

// Makes `destination` the process-wide one. Returns false, and changes nothing, when one is set.
bool set_destination(std::shared_ptr<Destination> destination);

// Whether events of this level are written.
constexpr bool enabled(Level level) { return level >= Level::Info; }

void write(Level level, Target target, std::string_view message, std::initializer_list<Field> fields = {});

inline void error(Target t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Error, t, m, f); }
inline void warn(Target t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Warn, t, m, f); }
inline void info(Target t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Info, t, m, f); }
inline void debug(Target t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Debug, t, m, f); }
inline void trace(Target t, std::string_view m, std::initializer_list<Field> f = {}) { write(Level::Trace, t, m, f); }

inline void error(std::string_view m, std::initializer_list<Field> f = {}) { error(kDefaultTarget, m, f); }
inline void warn(std::string_view m, std::initializer_list<Field> f = {}) { warn(kDefaultTarget, m, f); }
inline void info(std::string_view m, std::initializer_list<Field> f = {}) { info(kDefaultTarget, m, f); }
inline void debug(std::string_view m, std::initializer_list<Field> f = {}) { debug(kDefaultTarget, m, f); }
inline void trace(std::string_view m, std::initializer_list<Field> f = {}) { trace(kDefaultTarget, m, f); }

// Holds the daily log open for the program. Releasing it writes out what is queued (waiting about
// a second at most) and ends the writer.
class Guard {
 public:
  Guard() = default;
  explicit Guard(std::shared_ptr<DailyLog> log) : log_(std::move(log)) {}
  Guard(Guard&&) noexcept = default;
  Guard& operator=(Guard&& other) noexcept;
  ~Guard() { release(); }

  void release();
  DailyLog* log() const { return log_.get(); }

 private:
  std::shared_ptr<DailyLog> log_;
};

// Opens the daily log in `folder` (which must exist) and makes it the process-wide destination
// (kept as it is when one was set already). The error is the system's text.
std::expected<Guard, std::string> start_daily_log(const std::filesystem::path& folder, DailyLogOptions options = {});

}  // namespace tn::log
