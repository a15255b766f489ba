#include "app/startup.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

#include "app/fatal.hpp"
#include "app/program_menu.hpp"
#include "app/setup.hpp"
#include "app/trust_override.hpp"
#include "app/update/update.hpp"
#include "core/runtime/failure_hook.hpp"
#include "core/runtime/thread.hpp"
#include "core/runtime/try.hpp"
#include "core/version.hpp"
#include "shell/failure.hpp"
#include "shell/library_log.hpp"

namespace tn::app {
namespace {

constexpr std::size_t kConfigurationStack = 8 * 1024 * 1024;

// GLib, GTK and WebKit report through GLib's log; their INFO and above go to our log too.
void route_library_reports() {
  shell::route_library_log([](shell::LibraryLevel level, const std::string& domain, const std::string& message) {
    log::Level ours = level == shell::LibraryLevel::Error     ? log::Level::Error
                      : level == shell::LibraryLevel::Warning ? log::Level::Warn
                                                              : log::Level::Info;
    log::write(ours, domain.empty() ? "threadnest_desktop" : domain, message);
  });
}

struct ContextJob {
  std::optional<ApplicationContext> context;
  bool failed = false;
};

void build_context(ContextJob& job) {
  try {
    job.context = generate_context();
  } catch (...) {
    shell::report_current_exception();
    job.failed = true;
  }
}

}  // namespace

std::filesystem::path log_dir_for(const char* xdg_data_home, const std::filesystem::path& home) {
  std::filesystem::path base =
      xdg_data_home != nullptr ? std::filesystem::path(xdg_data_home) : home / ".local" / "share";
  return base / kIdentifier / "logs";
}

std::filesystem::path log_dir() {
  const char* home = std::getenv("HOME");
  return log_dir_for(std::getenv("XDG_DATA_HOME"), home != nullptr ? home : std::filesystem::temp_directory_path());
}

std::optional<tn::log::Guard> open_daily_log(
    const std::filesystem::path& folder,
    const std::function<std::error_code(const std::filesystem::path&)>& make_folder) {
  if (make_folder(folder)) return std::nullopt;
  auto guard = tn::log::start_daily_log(folder);
  if (!guard) return std::nullopt;
  return std::move(*guard);
}

std::expected<void, std::string> setup_app(const shell::Application& app, const StartOptions& options,
                                           const Capability& capability) {
  publish_app_handle(app);
  // The splash's page starts loading first, so that its web process starts while the rest runs
  // here; the window shows only once the shared state exists, so that a setup that fails shows
  // nothing.
  // The menu bar first, so that every window built below shows it.
  TN_TRY(set_program_menu(app));
  auto splash = TN_TRY(open_splash(app, WindowSetup{options.timing, options.adjust_ports}));
  auto bridge = TN_TRY(setup_bridge(app, capability, options.adjust_bodies));
  show_splash(app);
  TN_TRY(open_main(app, splash));
  attach_bridge(app, *bridge);
  update::spawn_auto_update_loop(app);
  if (options.after_setup) options.after_setup(app);
  return {};
}

int run_program(const StartOptions& options) {
  // 1-4: the log; without it the program runs all the same and says nothing.
  std::optional<tn::log::Guard> log_guard;
  if (options.log_sink) {
    log::set_sink(options.log_sink);
  } else {
    auto make_folder = options.make_log_folder ? options.make_log_folder : [](const std::filesystem::path& p) {
      std::error_code ec;
      std::filesystem::create_directories(p, ec);
      return ec;
    };
    log_guard = open_daily_log(log_dir(), make_folder);
    route_library_reports();
  }
  // 5: from here on every unexpected failure ends in the fatal-problem dialog.
  shell::set_failure_handler(show_fatal_problem_dialog);
  // Tasks and threads of the run time report by text alone; they end in the same dialog.
  runtime::set_unexpected_failure_handler([](std::string_view what) {
    show_fatal_problem_dialog(shell::Failure{"a task of the program", 0, 0, std::string(what)});
  });

  // 7: the configuration, on a thread of its own with a large stack.
  ContextJob job;
  auto thread =
      runtime::Thread::start("tn-config", kConfigurationStack, [&job](std::stop_token) { build_context(job); });
  if (!thread) {
    shell::report_failure(
        shell::Failure{__FILE__, __LINE__, 0, "unable to create thread with 8MiB stack: " + thread.error().message()});
    return 101;
  }
  thread->join();
  if (job.failed || !job.context) {
    std::fputs("threadnest: the application configuration could not be built\n", stderr);
    return 101;
  }

  // 6 and 8: the facilities, the setup step and the application.
  shell::AppOptions app_options;
  app_options.identifier = job.context->identifier;
  app_options.on_second_instance = [&options](shell::Application& app) {
    on_second_instance(app);
    if (options.after_second_instance) options.after_second_instance();
  };
  // The access table comes from the configuration built above; it is not built a second time.
  app_options.setup = [&options, capability = job.context->capability](shell::Application& app) {
    return setup_app(app, options, capability);
  };
  app_options.pages = page_source(job.context->pages);
  app_options.default_icon = job.context->default_icon;
  app_options.window_state_deny = {"splash"};
  app_options.window_state_file = options.window_state_file;
  app_options.opener = options.opener;
  if (auto trust = trust_override()) app_options.accept_certificate = trust->accept_certificate;
  auto app = shell::Application::build(std::move(app_options));
  if (!app) {
    // A start that was handed over has done its part; one that cannot reach the running
    // instance says so, since no window comes forward. Both end as a second start does.
    if (app.error().problem == shell::BuildProblem::HandedOver) return 0;
    std::fprintf(stderr, "threadnest: %s\n", app.error().text.c_str());
    if (app.error().problem == shell::BuildProblem::AlreadyRunning) return 0;
    // Anything else is a start that failed: the caller (a terminal, a service manager) is told.
    log::write(log::Level::Error, "threadnest_desktop", "the app could not start",
               {log::display("error", app.error().text)});
    if (log_guard) log_guard->release();
    return 1;
  }
  // 9: the event loop runs the setup step first and then until the program ends. One ended by an
  // unexpected failure on the main thread has its log written out before the process goes.
  const int code = app->run();
  if (code == 101 && log_guard) log_guard->release();
  return code;
}

}  // namespace tn::app
