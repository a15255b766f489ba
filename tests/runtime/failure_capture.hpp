/*
 * Installs a handler on construction that appends each failure text under a mutex, because
 * failures can be reported from other threads; the destructor clears the handler, and texts()
 * returns a copy taken under the same lock.
 */
#pragma once
// Captures what reaches the unexpected-failure handler during one test.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/failure_hook.hpp"

namespace tn::runtime {

class FailureCapture {
 public:
  FailureCapture() {
    set_unexpected_failure_handler([this](std::string_view what) {
      std::lock_guard lock(mutex_);
      texts_.emplace_back(what);
    });
  }
  ~FailureCapture() { set_unexpected_failure_handler({}); }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

}  // namespace tn::runtime
