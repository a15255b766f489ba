#pragma once
// Collects the lines the log writes, so a test can read what was logged.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log/destination.hpp"
#include "core/log/log.hpp"

namespace tn::test {

class LogCapture final : public log::Destination {
 public:
  void write_line(std::string line) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  // Every line so far, whole (time stamp and all).
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines so far, which are then forgotten.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }
  // As take(), each line without its time stamp but with the level's alignment ("  WARN ...").
  std::vector<std::string> take_unstamped() {
    std::vector<std::string> lines = take();
    for (auto& line : lines) line.erase(0, std::min(line.size(), kStampLength));
    return lines;
  }

  // Every line starts with a time stamp of this length: "2026-12-12T09:30:01.250000Z".
  static constexpr std::size_t kStampLength = 27;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The log's destination can be set only once a process; the first call sets a capture, and every
// call answers that same capture.
inline std::shared_ptr<LogCapture> installed_log_capture() {
  static const std::shared_ptr<LogCapture> capture = [] {
    auto made = std::make_shared<LogCapture>();
    log::set_destination(made);
    return made;
  }();
  return capture;
}

// A line without its time stamp and the level's alignment: "<LEVEL> <message> <fields>".
inline std::string without_stamp(std::string_view line) {
  std::size_t start = line.find(' ');
  start = line.find_first_not_of(' ', start);
  return std::string(start == std::string_view::npos ? std::string_view{} : line.substr(start));
}

}  // namespace tn::test
