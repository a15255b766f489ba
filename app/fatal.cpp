/*
 * Holds the application handle for code on any thread and turns a failure into a logged report
 * and, once a handle exists, a warning dialog posted to the application. publish_app_handle keeps
 * only the first application it is given, and app_handle hands it out while that application is
 * still alive.
 */
#include "app/fatal.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "app/configuration.hpp"
#include "app/log.hpp"
#include "core/version.hpp"

namespace tn::app {
namespace {

std::once_flag g_slot_once;
shell::WeakApplication g_slot;  // weak: a finished run must be free to go
// Set with release after g_slot is written and read with acquire, so a reader that sees true also
// sees the stored handle.
std::atomic<bool> g_slot_filled{false};

}  // namespace

std::string fatal_details(const shell::Failure& failure) {
  std::string details = fmt::format("{} {} ({})\nthe program failed at {}:{}:{}", kProductName, kVersion, kPlatform,
                                    failure.file, failure.line, failure.column);
  if (failure.message) details += ":\n" + *failure.message;
  return details;
}

void publish_app_handle(const shell::Application& app) {
  // Only the first call stores; later applications are ignored.
  std::call_once(g_slot_once, [&] {
    g_slot = app.weak();
    g_slot_filled.store(true, std::memory_order_release);
  });
}

std::optional<shell::Application> app_handle() {
  if (!g_slot_filled.load(std::memory_order_acquire)) return std::nullopt;
  // Also none when the application is already gone.
  return g_slot.lock();
}

void show_fatal_problem_dialog(const shell::Failure& failure) {
  std::string details = fatal_details(failure);
  log::write(log::Level::Error, "threadnest_desktop::diag", "unexpected problem in the app",
             {log::display("details", details)});
  auto app = app_handle();
  if (!app) return;  // before the setup step a failure is only logged
  // The dialog is posted rather than shown here because the failure may be on any thread; app and
  // details are copied into the task.
  app->post([app = *app, details] {
    app.message_dialog(
        shell::DialogSpec{std::string(kProductName),
                          "Something went wrong in the Threadnest app. Your designs are safe. You can keep working, "
                          "or copy the details for Threadnest support.",
                          shell::DialogSpec::Kind::Warning, "Copy details", "Close", /*parent=*/std::string()},
        [app, details](bool copy) {
          // Close leaves the clipboard as it was.
          if (copy) app.set_clipboard_text(details);
        });
  });
}

}  // namespace tn::app
