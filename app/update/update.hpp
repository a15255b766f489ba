#pragma once
// The program's self-update: the update flow over our HTTP client, the main window's title and
// message dialogs, and the installer that replaces the running program. The flow runs on threads
// of its own; everything it asks of the windows is carried out on the main thread.
#include <memory>
#include <optional>
#include <string>

#include "core/update/update_flow.hpp"
#include "shell/application.hpp"

namespace tn::app::update {

// The title of window `main` while a package downloads.
std::string download_title(std::uint64_t percent);

// The windows and dialogs of the flow, on window `main` of `app`: the download's progress goes to
// the title and to the launcher entry of the program's desktop file (the progress bar docks and
// task bars show). Each call posts its work to the main thread and waits for it there (for
// dialogs, until they are closed); a loop that no longer takes work answers at once (a question
// as "Later").
class GtkUpdateUi : public tn::update::UpdateUi {
 public:
  explicit GtkUpdateUi(shell::WeakApplication app) : app_(std::move(app)) {}
  void show_download_progress(std::optional<std::uint64_t> percent) override;
  void show_message(std::string_view title, std::string_view text, tn::update::MessageKind kind) override;
  bool ask(std::string_view title, std::string_view text, std::string_view yes, std::string_view no) override;

 private:
  shell::WeakApplication app_;
};

// "import", "usb" or none, from the shared state's import status and job counters.
std::optional<std::string> busy_job_kind();

// The one update flow of the program, made on first use.
std::shared_ptr<tn::update::UpdateFlow> update_state(const shell::Application& app);

// Starts a manual check on a thread of its own and returns at once.
void check_for_updates_now(const shell::Application& app);
// Starts the automatic loop on a thread of its own; called once by the setup step.
void spawn_auto_update_loop(const shell::Application& app);

}  // namespace tn::app::update
