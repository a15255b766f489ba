#include "core/drive/linux/linux_drives.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "core/data/usb_profiles.hpp"
#include "core/drive/disk_lock.hpp"
#include "core/drive/linux/system_disks.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"

namespace tn::drive {
namespace fs = std::filesystem;
using namespace linux_disks;

namespace {

std::string trim_unicode_space(std::string_view name) {
  while (const std::size_t length = text::white_space_length(name)) name.remove_prefix(length);
  // From the end: past the last character that is not white space.
  std::size_t end = 0;
  for (std::size_t at = 0; at < name.size();) {
    if (const std::size_t length = text::white_space_length(name, at)) {
      at += length;
    } else {
      (void)text::next_code_point(name, at);
      end = at;
    }
  }
  return std::string(name.substr(0, end));
}

std::string drive_name(std::string_view vendor, std::string_view product) {
  std::string joined = std::string(vendor) + " " + std::string(product);
  std::string name = trim_unicode_space(joined);
  return name.empty() ? "USB drive" : name;
}

void flush_file_system(const fs::path& mount_point) {
  int fd = ::open(mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

}  // namespace

fs::path user_home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  return home_folder_of(::getuid());
}

LinuxDrives::LinuxDrives(LinuxDrivesOptions options) : options_(std::move(options)) {
  if (options_.sleeper == nullptr) options_.sleeper = &runtime::system_sleeper();
}

std::uint64_t LinuxDrives::fat32_setup_bytes() const {
  if (options_.fat32_setup_bytes) return *options_.fat32_setup_bytes;
  return data::usb_profiles().fat32_setup_bytes;
}

std::vector<ListedDisk> LinuxDrives::list_disks() {
  // Read once for every disk: the mount table, the kernel's list of block devices, the udev folder.
  const BlockFiles files(options_.root);
  auto names = disk_names(files.root());
  auto system = system_disk_names(files.root(), options_.home, files.mounts());

  std::vector<ListedDisk> out;
  for (std::uint32_t n = 0; n < kMaxDisks && n < names.size(); ++n) {
    if (std::find(system.begin(), system.end(), names[n]) != system.end()) continue;
    auto disk = describe_disk(files, names[n], n);
    if (!disk) continue;
    auto volume = disk_volume(files, *disk);
    bool removable = disk->removable_media || (volume && volume->removable);
    if (!disk->usb || !removable || disk->size_bytes == 0) continue;

    DriveInfo info;
    info.id = drive_id(n);
    info.name = drive_name(disk->vendor, disk->product);
    info.serial = disk->serial;
    if (volume) {
      info.file_system = volume->file_system;
      info.label = volume->label;
      info.mount_path = volume->mount_point;
    }
    info.size_bytes = disk->size_bytes;
    info.disk_number = n;
    info.single_mbr_partition = disk->single_mbr_partition();
    info.verdict = drive_verdict(info.file_system, info.single_mbr_partition, info.size_bytes, fat32_setup_bytes());
    auto mounts = disk_mounts(*disk, files.mounts());
    out.push_back(ListedDisk{std::move(info), std::move(*disk), std::move(mounts)});
  }
  return out;
}

std::expected<std::vector<DriveInfo>, DriveError> LinuxDrives::list_drives() {
  std::vector<DriveInfo> drives;
  for (auto& listed : list_disks()) drives.push_back(std::move(listed.info));
  return drives;
}

std::expected<DriveInfo, DriveError> LinuxDrives::find_drive(std::string_view drive_id) {
  for (auto& listed : list_disks()) {
    if (listed.info.id == drive_id) return std::move(listed.info);
  }
  return std::unexpected(DriveError::of(DriveError::Kind::gone));
}

std::expected<std::uint64_t, DriveError> LinuxDrives::format_with_helper(std::uint32_t disk_number, std::string serial,
                                                                         std::uint64_t size_bytes, std::string label,
                                                                         std::vector<std::string> skeleton) {
  if (!options_.launcher) return std::unexpected(DriveError::format_failed("no way to start the drive helper"));
  // A clean, eject or load of the same disk must not run while it is being formatted.
  auto lock = try_lock_disk(drive_id(disk_number));
  if (!lock) return std::unexpected(DriveError::of(DriveError::Kind::busy));
  FormatRequest request{disk_number, std::move(serial), size_bytes, std::move(label), std::move(skeleton)};
  FormatHelperSetup setup{own_program_path(), options_.temp_folder, options_.launcher.get()};
  return drive::format_with_helper(*this, request, setup);
}

std::expected<fs::path, DriveError> LinuxDrives::mount_path(std::string_view drive_id) {
  auto drive = find_drive(drive_id);
  if (!drive) return std::unexpected(drive.error());
  if (!drive->mount_path) return std::unexpected(DriveError::of(DriveError::Kind::gone));
  return std::move(*drive->mount_path);
}

std::expected<SweepCounts, DriveError> LinuxDrives::clean_drive(std::string_view drive_id, bool remove_non_designs) {
  auto lock = try_lock_disk(drive_id);
  if (!lock) return std::unexpected(DriveError::of(DriveError::Kind::busy));
  auto root = mount_path(drive_id);
  if (!root) return std::unexpected(root.error());
  if (!options_.sweep) return SweepCounts{};
  auto counts = options_.sweep(*root, remove_non_designs);
  if (!counts) return std::unexpected(DriveError::io(counts.error()));
  return *counts;
}

std::expected<void, DriveError> LinuxDrives::eject_drive(std::string_view drive_id) {
  auto lock = try_lock_disk(drive_id);
  if (!lock) return std::unexpected(DriveError::of(DriveError::Kind::busy));
  std::optional<ListedDisk> found;
  for (auto& listed : list_disks()) {
    if (listed.info.id == drive_id) {
      found = std::move(listed);
      break;
    }
  }
  if (!found || !found->info.mount_path) return std::unexpected(DriveError::of(DriveError::Kind::gone));
  if (!options_.volumes) return std::unexpected(DriveError::of(DriveError::Kind::busy));

  flush_file_system(*found->info.mount_path);
  for (const auto& device : mounted_devices(found->disk, found->mounts)) {
    VolumeAnswer answer = VolumeAnswer::busy;
    for (int attempt = 0; attempt < kUnmountTries; ++attempt) {
      answer = options_.volumes->unmount(device);
      if (answer != VolumeAnswer::busy) break;
      options_.sleeper->sleep_for(kUnmountRetryDelay, {});
    }
    if (answer != VolumeAnswer::done) return std::unexpected(DriveError::of(DriveError::Kind::busy));
  }
  if (options_.volumes->power_off(found->disk.name) != VolumeAnswer::done) {
    return std::unexpected(DriveError::of(DriveError::Kind::busy));
  }
  return {};
}

}  // namespace tn::drive
