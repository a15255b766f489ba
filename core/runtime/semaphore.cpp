/*
 * Permits are counted in a State shared by the Semaphore and every Permit, so a Permit that
 * outlives the Semaphore still returns to a live count. Each waiter takes a ticket and queues in a
 * deque, and only the front ticket may take a permit, which keeps arrival order.
 */
#include "core/runtime/semaphore.hpp"

#include <algorithm>

namespace tn::runtime {

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Semaphore::Permit::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->permits;
    state_->waitable.notify_all();
  }
  state_.reset();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>()) { state_->permits = permits; }

std::expected<Semaphore::Permit, WaitError> Semaphore::acquire(std::stop_token stop) {
  std::unique_lock lock(state_->mutex);
  // The fast path is taken only when nobody is queued, so a newcomer cannot overtake the waiters.
  if (state_->waiting.empty() && state_->permits > 0) {
    --state_->permits;
    return Permit(state_);
  }
  const std::uint64_t ticket = state_->next_ticket++;
  state_->waiting.push_back(ticket);
  // notify_all wakes every waiter, but the predicate lets only the front ticket through. For
  // example, if tickets 4 and 5 wait and one permit arrives, 4 takes it and 5 sleeps again.
  auto r = state_->waitable.wait(
      lock, [&] { return state_->waiting.front() == ticket && state_->permits > 0; }, std::move(stop));
  if (r != detail::Waitable::Result::Ready) {
    std::erase(state_->waiting, ticket);
    state_->waitable.notify_all();  // the next in line may be at the front now
    return std::unexpected(WaitError::Stopped);
  }
  state_->waiting.pop_front();
  --state_->permits;
  state_->waitable.notify_all();  // permits may remain for the next in line
  return Permit(state_);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (!state_->waiting.empty() || state_->permits == 0) return std::nullopt;
  --state_->permits;
  return Permit(state_);
}

void Semaphore::add_permits(std::size_t n) {
  std::lock_guard lock(state_->mutex);
  state_->permits += n;
  state_->waitable.notify_all();
}

std::size_t Semaphore::forget_permits(std::size_t n) {
  std::lock_guard lock(state_->mutex);
  // Only free permits are taken. With 3 free and n = 8, 3 are removed and 3 is returned.
  const std::size_t taken = std::min(n, state_->permits);
  state_->permits -= taken;
  return taken;
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard lock(state_->mutex);
  return state_->permits;
}

std::size_t Semaphore::waiters() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting.size();
}

}  // namespace tn::runtime
