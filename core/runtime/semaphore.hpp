#pragma once
// A counting semaphore whose permits can be added and taken away while it is in use.
//
//   tn::runtime::Semaphore slots(8);
//   auto permit = slots.acquire(stop);   // waits in arrival order; Stopped when stop is asked
//   if (!permit) return;
//   spawn([p = std::move(*permit)] { ... });  // the permit goes back when `p` is dropped
//   slots.add_permits(8);                 // more room
//   slots.forget_permits(8);              // takes up to 8 *free* permits away; returns how many
//
// Permits held by their owners are never taken away; a Permit stays valid after the Semaphore
// object is gone.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "core/runtime/wait.hpp"

namespace tn::runtime {

class Semaphore {
  struct State;

 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { release(); }

    // Gives the permit back now rather than when dropped.
    void release();
    bool held() const { return state_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits for a permit; waiters are served in the order they arrived.
  std::expected<Permit, WaitError> acquire(std::stop_token stop = {});
  // A permit when one is free and nobody waits before us.
  std::optional<Permit> try_acquire();

  void add_permits(std::size_t n);
  // Takes at most n of the free permits away for good and returns how many it took.
  std::size_t forget_permits(std::size_t n);
  std::size_t available_permits() const;
  // How many acquire calls are waiting now.
  std::size_t waiters() const;

 private:
  struct State {
    std::mutex mutex;
    detail::Waitable waitable;
    std::size_t permits = 0;
    std::uint64_t next_ticket = 0;
    std::deque<std::uint64_t> waiting;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tn::runtime
