#pragma once
// Where an unexpected failure on a worker, a task or a thread of ours ends up.
//
//   tn::runtime::set_unexpected_failure_handler([](std::string_view what) { show_dialog(what); });
//   tn::runtime::run_guarded([] { work(); });          // an escaping exception is reported, not rethrown
//   auto started = tn::runtime::start_thread("tn-encrypt", [] { encrypt(); });  // detached, guarded
//
// Such a failure ends only the thread or task it happened on; the program goes on. Until the shell
// installs its handler, the text goes to the standard error stream.
#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace tn::runtime {

using UnexpectedFailureHandler = std::function<void(std::string_view what)>;

// Replaces the handler for every thread; an empty function restores the standard-error report.
void set_unexpected_failure_handler(UnexpectedFailureHandler handler);

// Hands the text to the installed handler. A handler that throws is ignored.
void report_unexpected_failure(std::string_view what) noexcept;

// The text of the exception being handled (for use inside a catch block).
std::string current_exception_text();

// Runs f; an exception that escapes it is reported and swallowed. Returns false when one escaped.
template <class F>
bool run_guarded(F&& f) noexcept {
  try {
    std::forward<F>(f)();
    return true;
  } catch (...) {
    report_unexpected_failure(current_exception_text());
    return false;
  }
}

// Starts a detached operating-system thread that runs f under run_guarded. The error carries the
// system's text when the thread cannot be started. The name (at most 15 bytes) shows in debuggers.
std::expected<void, std::string> start_thread(std::string_view name, std::function<void()> f);

}  // namespace tn::runtime
