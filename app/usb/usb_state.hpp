#pragma once
// What the USB commands keep between calls: the drive backend, the file list a plan fetched for
// the load that follows it, and the stop and count of the loads under way.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "app/usb/usb_list_cache.hpp"
#include "core/drive/drive_backend.hpp"

namespace tn::app::usb {

struct UsbState {
  // Asked when the program quits; every load watches it.
  std::stop_source stop;
  // USB work under way; the program asks before it quits while any is.
  std::shared_ptr<std::atomic<std::uint64_t>> active_jobs = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The drive backend; the USB commands and the USB load reach the disks through it, each with
  // a handle of its own. Set once by the setup step (none until it is).
  std::shared_ptr<drive::DriveBackend> drives;
  // The USB plan leaves its fetched list here and a load with the same drive, profile and
  // selection takes it. Held only to look at, take or replace the entry, never across a fetch.
  std::mutex list_cache_mutex;
  std::optional<UsbListCache> list_cache;
  // Sweeps a drive's hidden system files after a load; none: the load ends without a sweep.
  std::function<void(const std::filesystem::path& root)> sweep_drive_root;
};

// Holds one count of UsbState::active_jobs for as long as it lives, however the command ends.
class CountedUsbJob {
 public:
  explicit CountedUsbJob(const UsbState& state) : count_(state.active_jobs) { count_->fetch_add(1); }
  ~CountedUsbJob() { count_->fetch_sub(1); }
  CountedUsbJob(const CountedUsbJob&) = delete;
  CountedUsbJob& operator=(const CountedUsbJob&) = delete;

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> count_;
};

}  // namespace tn::app::usb
