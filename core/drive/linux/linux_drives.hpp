#pragma once
// The drive backend on Linux: removable USB disks read from sysfs, the udev database and the
// mount table under a root folder; eject through udisks2. It keeps no state between calls:
// every operation starts from a fresh listing.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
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

  std::expected<std::vector<DriveInfo>, DriveError> list_drives() override;
  std::expected<std::uint64_t, DriveError> format_with_helper(std::uint32_t disk_number, std::string serial,
                                                              std::uint64_t size_bytes, std::string label,
                                                              std::vector<std::string> skeleton) override;
  std::expected<std::filesystem::path, DriveError> mount_path(std::string_view drive_id) override;
  std::expected<SweepCounts, DriveError> clean_drive(std::string_view drive_id, bool remove_non_designs) override;
  std::expected<void, DriveError> eject_drive(std::string_view drive_id) override;

  // The drive whose id equals the text byte for byte, from a fresh listing; `gone` when none.
  std::expected<DriveInfo, DriveError> find_drive(std::string_view drive_id);

  // The listing with the platform details kept.
  std::vector<ListedDisk> list_disks();

 private:
  std::uint64_t fat32_setup_bytes() const;

  LinuxDrivesOptions options_;
};

// The user's home folder: $HOME, else the password database's entry.
std::filesystem::path user_home_folder();

}  // namespace tn::drive
