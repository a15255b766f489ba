/*
 * Routes unexpected failures to one process-wide handler, kept in a shared_ptr under a mutex, and
 * falls back to standard error when none is set. report_unexpected_failure copies the pointer
 * under the lock and calls it outside the lock, so a handler replaced meanwhile stays alive until
 * its call ends.
 */
#include "core/runtime/failure_hook.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/runtime/thread.hpp"

namespace tn::runtime {
namespace {

// Never destroyed: detached threads may report while the process ends.
std::mutex& handler_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::shared_ptr<const UnexpectedFailureHandler>& handler_slot() {
  static auto* slot = new std::shared_ptr<const UnexpectedFailureHandler>();
  return *slot;
}

}  // namespace

void set_unexpected_failure_handler(UnexpectedFailureHandler handler) {
  // The handler is wrapped once so that readers copy only a pointer. An empty function stores
  // null, which report_unexpected_failure treats as having no handler.
  auto next = handler ? std::make_shared<const UnexpectedFailureHandler>(std::move(handler)) : nullptr;
  std::lock_guard lock(handler_mutex());
  handler_slot() = std::move(next);
}

void report_unexpected_failure(std::string_view what) noexcept {
  std::shared_ptr<const UnexpectedFailureHandler> handler;
  {
    std::lock_guard lock(handler_mutex());
    handler = handler_slot();
  }
  try {
    if (handler) {
      (*handler)(what);
    } else {
      fmt::print(stderr, "unexpected failure: {}\n", what);
    }
  } catch (...) {
    // A failing handler must not turn one failure into a crash.
  }
}

std::string current_exception_text() {
  try {
    // Rethrows the exception being handled, so this only works inside a catch block.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

std::expected<void, std::string> start_thread(std::string_view name, std::function<void()> f) {
  auto thread = Thread::start(name, 0, [f = std::move(f)](std::stop_token) { f(); });
  if (!thread) return std::unexpected(thread.error().message());
  thread->detach();
  return {};
}

}  // namespace tn::runtime
