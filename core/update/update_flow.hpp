#pragma once
// The program's update flow: the automatic check (20 s after start, then 21,600 s after each
// check ends), the check the user asks for, the download with its progress in the main window's
// title, the held update, and the offer to restart that never interrupts running work.
//
// The flow runs on threads of its own and reaches the windows, dialogs, the running work and the
// installer only through the seams below, so that tests drive it without a display or a network.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/runtime/clock.hpp"
#include "core/update/updater.hpp"

namespace tn::update {

inline constexpr std::chrono::seconds kFirstCheckAfter{20};
inline constexpr std::chrono::seconds kCheckEvery{21600};
inline constexpr std::chrono::seconds kBusyRecheckEvery{15};

enum class MessageKind { Info, Warning, Error };

// What the flow asks of the windows. Every call is carried out on the main thread and waits for
// it; the dialogs wait until the user has closed them.
class UpdateUi {
 public:
  virtual ~UpdateUi() = default;
  // The main window's progress bar at that percentage and the title "Threadnest · Downloading the
  // new version (N%)"; none: no progress bar and the title "Threadnest". Nothing when the main
  // window is gone; failures are ignored.
  virtual void show_download_progress(std::optional<std::uint64_t> percent) = 0;
  // A message with one "OK" button over the main window (none when it is gone).
  virtual void show_message(std::string_view title, std::string_view text, MessageKind kind) = 0;
  // A question with an affirmative and a cancelling button; true only for the affirmative one.
  virtual bool ask(std::string_view title, std::string_view text, std::string_view yes, std::string_view no) = 0;
};

// How the held package is installed and the program started again.
class UpdateInstaller {
 public:
  virtual ~UpdateInstaller() = default;
  // Success: the new version is in place and the program may restart.
  virtual std::expected<void, std::string> install(const PendingUpdate& update) = 0;
  // Replaces the running program with the installed one; returns only when that failed.
  virtual void restart() = 0;
};

struct UpdateFlowSeams {
  std::function<std::expected<Updater, UpdateError>()> make_updater;
  std::shared_ptr<UpdateUi> ui;
  std::shared_ptr<UpdateInstaller> installer;
  // "import", "usb" or none: what work is running now.
  std::function<std::optional<std::string>()> busy_job_kind;
  runtime::Sleeper* sleeper = nullptr;
  std::string running_version;
  std::string download_host;  // named in the install-failure message
};

class UpdateFlow {
 public:
  explicit UpdateFlow(UpdateFlowSeams seams);

  // The check; `manual` for one the user asked for. Ends when the check, the download and any
  // offer that follows have ended.
  void check_for_update(bool manual, std::stop_token stop = {});
  // The automatic loop; returns only when stopped.
  void auto_update_loop(std::stop_token stop);
  // The restart offer for a held update.
  void offer_update_install(const std::shared_ptr<const PendingUpdate>& update, std::stop_token stop = {});

  std::shared_ptr<const PendingUpdate> pending() const;
  bool checking() const { return checking_.load(); }

  std::string newest_version_message() const;

 private:
  struct Found {
    std::shared_ptr<const PendingUpdate> update;  // none: up to date
  };
  std::expected<Found, UpdateError> check_and_download();

  UpdateFlowSeams seams_;
  mutable std::mutex pending_mutex_;
  std::shared_ptr<const PendingUpdate> pending_;
  std::atomic<bool> checking_{false};
};

}  // namespace tn::update
