#pragma once
// A record built once, on first use, from whichever thread comes first; afterwards it is shared
// read-only and reaching it costs one atomic load. A load that throws stores nothing, so the next
// call loads again (and, for our fixed texts, fails again the same way).

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace tn::data {

template <class T>
class OnceRecord {
 public:
  explicit OnceRecord(std::function<T()> load) : load_(std::move(load)) {}
  OnceRecord(const OnceRecord&) = delete;
  OnceRecord& operator=(const OnceRecord&) = delete;

  const T& get() {
    if (const T* ready = ready_.load(std::memory_order_acquire)) return *ready;
    std::lock_guard lock(mutex_);
    if (const T* ready = ready_.load(std::memory_order_relaxed)) return *ready;
    value_.emplace(load_());
    ready_.store(&*value_, std::memory_order_release);
    return *value_;
  }

 private:
  std::function<T()> load_;
  std::mutex mutex_;
  std::optional<T> value_;
  std::atomic<const T*> ready_{nullptr};
};

}  // namespace tn::data
