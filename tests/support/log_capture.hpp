#pragma once
// Collects the lines the log writes, so a test can read what was logged.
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
