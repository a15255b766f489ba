#pragma once
// The drive backend on Linux: removable USB disks read from sysfs, the udev database and the
// mount table under a root folder; mount after a format and eject through udisks2. Every
// operation starts from a fresh listing; between calls it keeps only the kernel's sequence number
// of each disk in the last listing given to the page.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/drive/drive_backend.hpp"
#include "core/drive/format_request.hpp"
#include "core/drive/linux/block_devices.hpp"
#include "core/drive/linux/volume_control.hpp"
#include "core/runtime/clock.hpp"

namespace tn::drive {

// Sweeps a drive's root folder; the error when the root itself cannot be listed. Handed in by
// the program, since the sweep's rules live above this layer.
using DriveSweep = std::function<std::expected<SweepCounts, std::error_code>(const std::filesystem::path& root,
                                                                             bool remove_non_designs)>;

// How often and how far apart a busy unmount is tried again.
inline constexpr int kUnmountTries = 10;
inline constexpr std::chrono::milliseconds kUnmountRetryDelay{300};
// How long a new volume is waited for after a format, as the drive letter was: 20 looks, 500 ms
// after each that did not find it.
inline constexpr int kVolumeAttempts = 20;
inline constexpr std::chrono::milliseconds kVolumePause{500};

struct LinuxDrivesOptions {
  std::filesystem::path root = "/";
  // The user's home folder as the running system sees it: its disk is a system disk.
  std::filesystem::path home;
  std::shared_ptr<linux_disks::VolumeControl> volumes;
  runtime::Sleeper* sleeper = nullptr;  // the system sleeper when null
  DriveSweep sweep;
  // The largest disk that is still "ready"; read from the machine profiles when not given.
  std::optional<std::uint64_t> fat32_setup_bytes;
  // How the elevated drive helper is started (pkexec in the program), and our private temporary
  // folder for its result file. No launcher: formatting answers format_failed.
  std::shared_ptr<ElevatedLauncher> launcher;
  std::filesystem::path temp_folder;
  // The program beside which the helper is looked for; the running one when empty.
  std::filesystem::path program;
};

// A listed drive with what the platform layer knows about it.
struct ListedDisk {
  DriveInfo info;
  linux_disks::DiskDescription disk;
  std::vector<linux_disks::MountEntry> mounts;  // those of the disk and its partitions
};

class LinuxDrives final : public DriveBackend {
 public:
  explicit LinuxDrives(LinuxDrivesOptions options);

  // Remembers each listed id's disk (its sequence number) for the operations that follow.
  std::expected<std::vector<DriveInfo>, DriveError> list_drives() override;
  // After the helper formatted the disk, mounts the new volume through udisks2 as the user
  // (waiting for it to appear) and makes the profile's folders in the folder it got.
  std::expected<std::uint64_t, DriveError> format_with_helper(std::uint32_t disk_number, std::string serial,
                                                              std::uint64_t size_bytes, std::string label,
                                                              std::vector<std::string> skeleton) override;
  std::expected<std::filesystem::path, DriveError> mount_path(std::string_view drive_id) override;
  std::expected<SweepCounts, DriveError> clean_drive(std::string_view drive_id, bool remove_non_designs) override;
  std::expected<void, DriveError> eject_drive(std::string_view drive_id) override;
  // The drive whose id equals the text byte for byte, from a fresh listing, while it is the disk
  // the last listing given to the page showed under that id; `gone` otherwise.
  std::expected<DriveInfo, DriveError> find_drive(std::string_view drive_id) override;

  // A fresh listing with the platform details kept; remembers nothing.
  std::vector<ListedDisk> list_disks();

 private:
  // What the page was shown under an id.
  struct ShownDisk {
    std::uint64_t sequence = 0;
    std::string serial;
    std::uint64_t size_bytes = 0;
  };

  std::uint64_t fat32_setup_bytes() const;
  std::expected<ListedDisk, DriveError> find_shown(std::string_view drive_id);
  // The folder udisks2 mounted the new volume of `disk` at.
  std::expected<std::filesystem::path, DriveError> mount_new_volume(const ListedDisk& disk, std::string_view label);

  LinuxDrivesOptions options_;
  std::mutex shown_mutex_;
  std::map<std::string, ShownDisk, std::less<>> shown_;
};

// The user's home folder: $HOME, else the password database's entry.
std::filesystem::path user_home_folder();

}  // namespace tn::drive
