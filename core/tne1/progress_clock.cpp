/*
 * Measures milliseconds since the attempt began on the injected clock; stamp stores that figure
 * atomically, and idle subtracts it from the current figure.
 */
#include "core/tne1/progress_clock.hpp"

namespace tn::tne1 {

// started_at_ reads now_, which works because now_ is declared first and so is built first.
ProgressClock::ProgressClock(Now now) : now_(std::move(now)), started_at_(now_()) {}

std::uint64_t ProgressClock::elapsed_ms() const {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now_() - started_at_);
  // A clock reading before the start gives 0, not a wrapped unsigned value.
  return elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
}

void ProgressClock::stamp() { last_progress_ms_.store(elapsed_ms(), std::memory_order_relaxed); }

std::chrono::milliseconds ProgressClock::idle() const {
  const std::uint64_t elapsed = elapsed_ms();
  const std::uint64_t last = last_progress_ms();
  return std::chrono::milliseconds(elapsed > last ? elapsed - last : 0);
}

}  // namespace tn::tne1
