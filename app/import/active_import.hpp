#pragma once
// One share of `imports.active`: held up by one for as long as the share lives, so that every way
// out of a run or a review gives it back.
#include <atomic>
#include <cstdint>
#include <memory>

namespace tn::app::imports {

class ActiveImport {
 public:
  explicit ActiveImport(std::shared_ptr<std::atomic<std::uint64_t>> counter) : counter_(std::move(counter)) {
    ++*counter_;
  }
  ~ActiveImport() { --*counter_; }
  ActiveImport(const ActiveImport&) = delete;
  ActiveImport& operator=(const ActiveImport&) = delete;

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

}  // namespace tn::app::imports
