/*
 * Runs the program's update check and restart offer on the caller's thread. auto_update_loop
 * sleeps through the seams' sleeper and calls check_for_update. That call either re-offers an
 * update already held in pending_ or runs check_and_download, with checking_ ensuring only one
 * check runs at a time. A downloaded update goes into pending_ under pending_mutex_ before
 * offer_update_install asks the user, so a declined offer comes back on the next check without a
 * new download. An install failure drops the held update, and exceptions become Unexpected errors
 * through unexpected_failure.
 */
#include "core/update/update_flow.hpp"

#include <limits>

#include "core/log/log.hpp"
#include "core/runtime/try.hpp"

namespace tn::update {
namespace {

constexpr log::Target kTarget{"threadnest_desktop::update::imp"};

constexpr std::string_view kReadyTitle = "A new version of Threadnest is ready";
constexpr std::string_view kCheckTitle = "Check for updates";

// An exception out of the check (room that cannot be had, a failing window hook) is one more
// failure of the check, taking the same path as every other.
UpdateError unexpected_failure(std::exception_ptr caught) {
  // Rethrowing recovers the exception's type: a std::exception gives its what() text as the
  // detail, and anything else gives an empty detail, which text() renders as the bare phrase.
  try {
    std::rethrow_exception(std::move(caught));
  } catch (const std::exception& e) {
    return UpdateError{UpdateError::Kind::Unexpected, e.what()};
  } catch (...) {
    return UpdateError{UpdateError::Kind::Unexpected, {}};
  }
}

}  // namespace

UpdateFlow::UpdateFlow(UpdateFlowSeams seams) : seams_(std::move(seams)) {
  // A null sleeper becomes the system one, so every later wait can dereference seams_.sleeper
  // without checking.
  if (seams_.sleeper == nullptr) seams_.sleeper = &runtime::system_sleeper();
}

std::shared_ptr<const PendingUpdate> UpdateFlow::pending() const {
  std::lock_guard lock(pending_mutex_);
  // The caller gets its own shared_ptr, so the update stays alive for it even if pending_ is reset
  // afterwards.
  return pending_;
}

std::string UpdateFlow::newest_version_message() const {
  return "You have the newest version, " + seams_.running_version + ".";
}

void UpdateFlow::auto_update_loop(std::stop_token stop) {
  runtime::Sleeper& sleeper = *seams_.sleeper;
  // A false return means a stop was requested. Each later wait starts only when the previous check
  // has returned, including any offer dialog it opened.
  if (!sleeper.sleep_until(sleeper.now() + kFirstCheckAfter, stop)) return;
  while (true) {
    check_for_update(false, stop);
    if (!sleeper.sleep_until(sleeper.now() + kCheckEvery, stop)) return;
  }
}

void UpdateFlow::check_for_update(bool manual, std::stop_token stop) {
  // A held update skips both the check and the download.
  if (auto held = pending()) {
    offer_update_install(held, stop);
    return;
  }
  // exchange returns the old value, so a check started while another runs returns at once, with no
  // message even when manual.
  if (checking_.exchange(true)) return;
  std::expected<Found, UpdateError> outcome;
  try {
    outcome = check_and_download();
  } catch (...) {
    outcome = std::unexpected(unexpected_failure(std::current_exception()));
  }
  checking_.store(false);
  if (!outcome) {
    log::warn(kTarget, "update check failed", {{"error", outcome.error().text()}, {"manual", manual}});
    // Automatic checks fail silently apart from the log.
    if (manual) {
      seams_.ui->show_message(kCheckTitle,
                              "Threadnest couldn't check for a new version right now. Check that this computer is "
                              "online, then choose Help > Check for updates again.",
                              MessageKind::Warning);
    }
    return;
  }
  if (!outcome->update) {
    log::info(kTarget, "update check: up to date", {{"version", seams_.running_version}, {"manual", manual}});
    if (manual) seams_.ui->show_message("Threadnest is up to date", newest_version_message(), MessageKind::Info);
    return;
  }
  {
    std::lock_guard lock(pending_mutex_);
    // The update is held before the offer, so answering Later or a stop still leaves it for the
    // next check.
    pending_ = outcome->update;
  }
  offer_update_install(outcome->update, stop);
}

std::expected<UpdateFlow::Found, UpdateError> UpdateFlow::check_and_download() {
  Updater updater = TN_TRY(seams_.make_updater());
  auto found = TN_TRY(updater.check());
  if (!found.has_value()) return Found{};
  const UpdateRecord& record = *found;
  log::info(kTarget, "update found, downloading", {{"current", record.current_version}, {"new", record.new_version}});

  std::uint64_t downloaded = 0;
  // It starts at a value no percentage reaches, so the first one is always shown, even 0.
  std::uint64_t last_percent = std::numeric_limits<std::uint64_t>::max();
  std::expected<std::vector<std::uint8_t>, UpdateError> package;
  try {
    package = updater.download(record, [&](std::uint64_t piece, std::optional<std::uint64_t> total) {
      downloaded += piece;
      auto percent = download_percent(downloaded, total);
      // Only changes reach the window: with a total of 1000, pieces of 3, 4 and 3 bytes give 0, 0
      // and 1, so 0 is shown once and then 1.
      if (!percent || *percent == last_percent) return;
      last_percent = *percent;
      seams_.ui->show_download_progress(*percent);
    });
  } catch (...) {
    package = std::unexpected(unexpected_failure(std::current_exception()));
  }
  // Back to the plain title whatever happened, also when no percentage was ever shown.
  seams_.ui->show_download_progress(std::nullopt);
  // A failed download returns here, after the progress has been cleared above.
  auto bytes = TN_TRY(std::move(package));
  log::info(kTarget, "update downloaded and its signature verified",
            {{"new", record.new_version}, {"bytes", static_cast<std::uint64_t>(bytes.size())}});
  auto update = std::make_shared<const PendingUpdate>(PendingUpdate{record, std::move(bytes)});
  return Found{std::move(update)};
}

void UpdateFlow::offer_update_install(const std::shared_ptr<const PendingUpdate>& update, std::stop_token stop) {
  // The loop repeats only after waiting for a busy job; every other path returns.
  while (!stop.stop_requested()) {
    std::string text = "Version " + update->record.new_version +
                       " is downloaded and ready. Threadnest closes and opens again, which takes a few seconds. "
                       "Your library is safe in your account.";
    if (!seams_.ui->ask(kReadyTitle, text, "Restart to update", "Later")) {
      log::info(kTarget, "update offer: Later");
      return;
    }
    // An unset busy_job_kind counts as nothing running.
    auto busy = seams_.busy_job_kind ? seams_.busy_job_kind() : std::nullopt;
    if (busy) {
      log::info(kTarget, "update waits for a running job", {{"job", *busy}});
      // Any kind other than "usb" is worded as an import.
      std::string phrase = *busy == "usb" ? "your USB drive is ready" : "your designs have finished adding";
      seams_.ui->show_message(
          kReadyTitle, "Threadnest will restart to update when " + phrase + ". Nothing you are doing is interrupted.",
          MessageKind::Info);
      runtime::Sleeper& sleeper = *seams_.sleeper;
      while (seams_.busy_job_kind()) {
        // A stop ends the offer without installing, and the update stays held.
        if (!sleeper.sleep_until(sleeper.now() + kBusyRecheckEvery, stop)) return;
      }
      continue;  // a new offer for the same update
    }
    log::info(kTarget, "installing the update", {{"new", update->record.new_version}});
    auto installed = seams_.installer->install(*update);
    if (installed) {
      log::info(kTarget, "update installed, restarting");
      seams_.installer->restart();
      // Still here: the restart failed. The new version starts next time.
      log::error(kTarget, "update restart failed");
      // pending_ is not cleared on this path, so a later check offers the same held update again.
      return;
    }
    log::error(kTarget, "update install failed", {{"error", installed.error()}});
    {
      std::lock_guard lock(pending_mutex_);
      // The comparison is by pointer, so only this update is dropped and the next check downloads
      // afresh.
      if (pending_ == update) pending_.reset();
    }
    seams_.ui->show_message(kCheckTitle,
                            "The new version couldn't be installed, so Threadnest keeps using this one. Choose Help > "
                            "Check for updates to try again, or download Threadnest again from " +
                                seams_.download_host + ".",
                            MessageKind::Error);
    return;
  }
}

}  // namespace tn::update
