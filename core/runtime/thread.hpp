#pragma once
// A thread of our own: named, stoppable, and waited for when its handle goes.
//
//   tn::runtime::Thread writer("tn-store-write", [&] { write_queued(); });
//   tn::runtime::Thread watch("tn-downloads", [](std::stop_token stop) { watch(stop); });
//   tn::runtime::Thread scan("tn-scan", 2 * 1024 * 1024, body);   // with a stack of its own size
//   watch.request_stop();   // the body sees its token
//   scan.detach();          // left to run to its end
//
// The destructor asks the thread to stop and waits for its end, unless it was detached (as
// std::jthread does). The name (at most 15 bytes; a longer one is cut) shows in debuggers and
// `top -H`. An exception that escapes the body is reported as an unexpected failure and ends only
// this thread. Every thread of the program starts here or in a pool (thread_pool.hpp), so that
// each can be found, named and stopped in one way.
#include <pthread.h>

#include <concepts>
#include <cstddef>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace tn::runtime {

class Thread {
 public:
  using Body = std::move_only_function<void(std::stop_token)>;

  // Starts the body on a new thread; 0 as the stack size means the system's default. The error
  // is the system's reason when the thread cannot be started.
  static std::expected<Thread, std::error_code> start(std::string_view name, std::size_t stack_size, Body body);

  // As start(), and throws std::system_error (as std::thread does) when the thread cannot be
  // started. The body takes a std::stop_token or nothing.
  template <class F>
  Thread(std::string_view name, F&& body) : Thread(name, 0, std::forward<F>(body)) {}
  template <class F>
  Thread(std::string_view name, std::size_t stack_size, F&& body) {
    auto started = start(name, stack_size, wrap(std::forward<F>(body)));
    if (!started) throw std::system_error(started.error());
    *this = std::move(*started);
  }

  Thread() = default;
  ~Thread();
  Thread(Thread&& other) noexcept;
  // Stops and waits for the thread this handle had, if any, then takes the other's.
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // True while the handle has a thread that was neither joined nor detached.
  bool joinable() const { return joinable_; }
  // Waits for the end of the thread. Throws std::system_error when it cannot (no thread, or this
  // thread itself).
  void join();
  // Lets the thread run on without the handle.
  void detach();

  bool request_stop() { return stop_.request_stop(); }
  std::stop_token get_stop_token() const { return stop_.get_token(); }
  std::stop_source get_stop_source() const { return stop_; }

 private:
  template <class F>
  static Body wrap(F&& body) {
    if constexpr (std::invocable<std::decay_t<F>&, std::stop_token>) {
      return Body(std::forward<F>(body));
    } else {
      return Body([fn = std::decay_t<F>(std::forward<F>(body))](std::stop_token) mutable { fn(); });
    }
  }

  pthread_t handle_{};
  bool joinable_ = false;
  std::stop_source stop_{std::nostopstate};
};

}  // namespace tn::runtime
