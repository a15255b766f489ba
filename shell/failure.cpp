/*
 * Reports unexpected failures to one process-wide handler. set_failure_handler swaps the handler
 * under a mutex, and report_failure copies the shared pointer under that mutex but calls the
 * handler outside it. report_current_exception turns the exception in flight into a Failure, and
 * spawn_detached runs work on a detached thread through guarded.
 */
#include "shell/failure.hpp"

#include <memory>
#include <mutex>
#include <system_error>

#include "core/runtime/thread.hpp"

namespace tn::shell {
namespace {

// Function-local statics are built on first use, whatever the order of static initialization.
std::mutex& handler_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<const FailureHandler>& handler_slot() {
  static std::shared_ptr<const FailureHandler> h;
  return h;
}

Failure at(std::source_location where, std::optional<std::string> message) {
  return Failure{where.file_name(), where.line(), where.column(), std::move(message)};
}

}  // namespace

UnexpectedFailure::UnexpectedFailure(std::optional<std::string> message, std::source_location where)
    : failure_(at(where, std::move(message))) {}

const char* UnexpectedFailure::what() const noexcept {
  return failure_.message ? failure_.message->c_str() : "unexpected failure";
}

void fail(std::string message, std::source_location where) { throw UnexpectedFailure(std::move(message), where); }

void set_failure_handler(FailureHandler handler) {
  // An empty handler clears the slot, and reports are then dropped.
  auto next = handler ? std::make_shared<const FailureHandler>(std::move(handler)) : nullptr;
  std::lock_guard lock(handler_mutex());
  handler_slot() = std::move(next);
}

void report_failure(const Failure& failure) {
  std::shared_ptr<const FailureHandler> handler;
  {
    std::lock_guard lock(handler_mutex());
    handler = handler_slot();
  }
  // The copy keeps a replaced handler alive until this call returns, and the handler may itself
  // set a new one without deadlocking.
  if (!handler) return;
  try {
    (*handler)(failure);
  } catch (...) {
    // The handler is the last stop; a failure inside it has nowhere further to go.
  }
}

// Only valid inside a catch block: the rethrow needs an exception in flight.
void report_current_exception(std::source_location boundary) {
  try {
    throw;
  } catch (const UnexpectedFailure& e) {
    report_failure(e.failure());
  } catch (const std::exception& e) {
    report_failure(at(boundary, std::string(e.what())));
  } catch (...) {
    report_failure(at(boundary, std::nullopt));
  }
}

void spawn_detached(std::function<void()> body, std::source_location where) {
  try {
    runtime::Thread("tn-shell-task", [body = std::move(body)] { guarded(body); }).detach();
  } catch (const std::system_error&) {
    throw UnexpectedFailure(std::string("failed to spawn thread"), where);
  }
}

}  // namespace tn::shell
