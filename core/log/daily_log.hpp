#pragma once
// The daily log file and its writer thread.
//
//   auto log = tn::log::DailyLog::open(folder);   // retention, then today's file (UTC), appended
//   if (log) (*log)->write_line(tn::log::format_line(event));   // never blocks; dropped when full
//   (*log)->close();                              // writes out what is queued, waiting ~1 s at most
//
// One thread writes the lines in the order they were queued. Before each line it looks at the
// clock: once a new UTC day has begun it runs retention and moves to that day's file
// ("threadnest.YYYY-MM-DD.log"); if that file cannot be opened, lines go on into the old one.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/log/destination.hpp"
#include "core/log/retention.hpp"

namespace tn::log {

inline constexpr std::size_t kQueueCapacity = 128000;
inline constexpr std::size_t kKeepFiles = 7;
inline constexpr std::chrono::milliseconds kCloseWait{1000};

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct DailyLogOptions {
  WallClock now = [] { return std::chrono::system_clock::now(); };  // picks each line's day
  CreationTimeSource creation_time = file_creation_time;            // orders files for retention
  std::size_t queue_capacity = kQueueCapacity;
  std::size_t keep_files = kKeepFiles;
};

// "threadnest.2026-12-12.log" for any time on that UTC day.
std::string daily_file_name(std::chrono::system_clock::time_point time);

class DailyLog final : public Destination {
 public:
  // Runs retention and opens (or creates) today's file in `folder`, then starts the writer. The
  // error is the system's text when the file cannot be opened.
  static std::expected<std::shared_ptr<DailyLog>, std::string> open(const std::filesystem::path& folder,
                                                                    DailyLogOptions options = {});
  ~DailyLog() override;  // close(kCloseWait)
  DailyLog(const DailyLog&) = delete;
  DailyLog& operator=(const DailyLog&) = delete;

  // Queues a finished line; when the queue is full the line is dropped (and counted).
  void write_line(std::string line) override;

  // Waits (at most `limit`) until every line queued before the call is written; false if not.
  bool flush(std::chrono::milliseconds limit);
  // Writes out what is queued, waiting at most `limit`, and ends the writer. Lines after it are dropped.
  void close(std::chrono::milliseconds limit = kCloseWait);

  std::uint64_t dropped() const;
  std::filesystem::path current_file() const;

  struct Shared;  // shared with the writer thread, which may outlive this object after a close

 private:
  explicit DailyLog(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace tn::log
