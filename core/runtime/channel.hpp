#pragma once
// Channels between threads and tasks that tell each side when the other side is gone.
//
//   auto [tx, rx] = tn::runtime::channel<Piece>(4);   // at most 4 items in flight
//   tx.send(piece, stop);        // waits while full; Closed once the receiver is dropped
//   auto item = rx.recv(stop);   // waits; Closed once every sender is dropped and nothing is left
//   auto item = rx.recv_until(sleeper, sleeper.now() + 120s, stop);  // also TimedOut
//
//   auto [done_tx, done_rx] = tn::runtime::oneshot<Md5>();   // one value, once
//   done_tx.send(md5);           // Closed when the receiver is gone
//   done_rx.recv_until(...);     // Closed when the sender was dropped without sending
//
// Senders can be copied (several producers); a receiver can only be moved. Dropping the receiver
// drops what is still queued.
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

#include "core/runtime/clock.hpp"
#include "core/runtime/wait.hpp"

namespace tn::runtime {

enum class SendError {
  Closed,   // the receiver is gone; the value was dropped
  Full,     // try_send only: no room now
  Stopped,  // the stop token asked to stop while waiting for room
};

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mutex;
  Waitable readable;  // an item arrived or the last sender left
  Waitable writable;  // room appeared or the receiver left
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Drops this sender now.
  void reset() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->readable.notify_all();
    }
    state_.reset();
  }

  std::expected<void, SendError> send(T value, std::stop_token stop = {}) {
    std::unique_lock lock(state_->mutex);
    auto r = state_->writable.wait(
        lock, [this] { return !state_->receiver_alive || state_->items.size() < state_->capacity; }, std::move(stop));
    if (r != detail::Waitable::Result::Ready) return std::unexpected(SendError::Stopped);
    if (!state_->receiver_alive) return std::unexpected(SendError::Closed);
    state_->items.push_back(std::move(value));
    state_->readable.notify_all();
    return {};
  }

  std::expected<void, SendError> try_send(T value) {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return std::unexpected(SendError::Closed);
    if (state_->items.size() >= state_->capacity) return std::unexpected(SendError::Full);
    state_->items.push_back(std::move(value));
    state_->readable.notify_all();
    return {};
  }

  // True once the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  // Drops the receiver now: senders see Closed, queued items are dropped.
  void reset() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
      state_->writable.notify_all();
    }
    state_.reset();
  }

  // The next item; Closed when every sender is gone and nothing is queued; Stopped on request.
  std::expected<T, WaitError> recv(std::stop_token stop = {}) {
    return receive(std::move(stop), nullptr, Clock::time_point::max());
  }
  // The same, also ending with TimedOut when the sleeper's clock reaches the deadline.
  std::expected<T, WaitError> recv_until(Sleeper& sleeper, Clock::time_point deadline, std::stop_token stop = {}) {
    return receive(std::move(stop), &sleeper, deadline);
  }
  // Without waiting: Empty when nothing is queued yet, Closed as above.
  std::expected<T, WaitError> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take_locked();
  }

 private:
  std::expected<T, WaitError> receive(std::stop_token stop, Sleeper* sleeper, Clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    auto r = state_->readable.wait(
        lock, [this] { return !state_->items.empty() || state_->senders == 0; }, std::move(stop), sleeper, deadline);
    if (r != detail::Waitable::Result::Ready) return std::unexpected(detail::to_wait_error(r));
    return take_locked();
  }

  std::expected<T, WaitError> take_locked() {
    if (state_->items.empty()) {
      return std::unexpected(state_->senders == 0 ? WaitError::Closed : WaitError::Empty);
    }
    T value = std::move(state_->items.front());
    state_->items.pop_front();
    state_->writable.notify_all();
    return value;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A bounded channel of `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(Sender<T> s) : inner_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;

  // Sends the one value and gives up the sender; Closed when the receiver is gone.
  std::expected<void, SendError> send(T value) {
    auto r = inner_.try_send(std::move(value));
    inner_.reset();
    return r;
  }
  bool is_closed() const { return inner_.is_closed(); }

 private:
  Sender<T> inner_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(Receiver<T> r) : inner_(std::move(r)) {}

  std::expected<T, WaitError> recv(std::stop_token stop = {}) { return inner_.recv(std::move(stop)); }
  std::expected<T, WaitError> recv_until(Sleeper& sleeper, Clock::time_point deadline, std::stop_token stop = {}) {
    return inner_.recv_until(sleeper, deadline, std::move(stop));
  }
  std::expected<T, WaitError> try_recv() { return inner_.try_recv(); }
  void reset() { inner_.reset(); }

 private:
  Receiver<T> inner_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto [tx, rx] = channel<T>(1);
  return {OneshotSender<T>(std::move(tx)), OneshotReceiver<T>(std::move(rx))};
}

}  // namespace tn::runtime
