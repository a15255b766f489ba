#pragma once
// Unexpected failures: a broken assumption anywhere ends here rather than in a crash. Code that
// meets one throws `UnexpectedFailure` (or lets any other exception escape); every boundary
// (a thread, a task, a main-loop callback) catches it and hands it to the one installed handler.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <thread>

namespace tn::shell {

struct Failure {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::optional<std::string> message;
};

class UnexpectedFailure : public std::exception {
 public:
  explicit UnexpectedFailure(std::optional<std::string> message,
                             std::source_location where = std::source_location::current());
  const char* what() const noexcept override;
  const Failure& failure() const { return failure_; }

 private:
  Failure failure_;
};

// Throws an unexpected failure at the caller's place.
[[noreturn]] void fail(std::string message, std::source_location where = std::source_location::current());

using FailureHandler = std::function<void(const Failure&)>;
void set_failure_handler(FailureHandler handler);

// Turns the exception being handled into a failure (the boundary's place when it carries none)
// and hands it to the handler. Call only inside a catch block.
void report_current_exception(std::source_location boundary = std::source_location::current());
void report_failure(const Failure& failure);

// Runs `body` and reports whatever escapes it; returns false when something did.
template <class F>
bool guarded(F&& body, std::source_location boundary = std::source_location::current()) {
  try {
    body();
    return true;
  } catch (...) {
    report_current_exception(boundary);
    return false;
  }
}

// A detached thread whose failure ends only itself. Throws UnexpectedFailure
// "failed to spawn thread" when the system refuses a thread.
void spawn_detached(std::function<void()> body, std::source_location where = std::source_location::current());

}  // namespace tn::shell
