/*
 * Lists the removable USB disks that do not hold the running system, and formats, cleans and
 * ejects them, each operation starting from a fresh listing. list_disks reads the mount table, the
 * kernel's block devices and udev data once, drops system disks and any disk that is not USB, not
 * removable or of size zero, and builds a DriveInfo with a verdict for each disk it keeps.
 * list_drives stores, under a mutex, what each id showed (sequence number, serial, size).
 * find_shown later lists again and returns a disk only while it still matches that record, so an
 * operation acts only on the disk the page saw. Format, clean and eject each take the disk lock
 * for the id first, so any two of them on one disk cannot overlap.
 */
#include "core/drive/linux/linux_drives.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "core/data/usb_profiles.hpp"
#include "core/drive/disk_lock.hpp"
#include "core/drive/linux/system_disks.hpp"
#include "core/drive/skeleton_folders.hpp"
#include "core/drive/volume_label.hpp"
#include "core/log/log.hpp"
#include "core/runtime/try.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"

namespace tn::drive {
namespace fs = std::filesystem;
using namespace linux_disks;

namespace {

constexpr tn::log::Target kDriveLog{"threadnest_desktop::drive"};

// White space is stripped from both ends; white_space_length is zero where no white space starts,
// so the leading loop stops at the first other character.
std::string trim_unicode_space(std::string_view name) {
  while (const std::size_t length = text::white_space_length(name)) name.remove_prefix(length);
  // From the end: past the last character that is not white space.
  std::size_t end = 0;
  // Walks forward one code point at a time rather than backwards, so a multi-byte character is
  // never cut; end moves only past characters that are not white space, which leaves trailing
  // space out.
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
  // An empty vendor and product join to a single space, which trims to nothing, so the generic
  // name is used.
  return name.empty() ? "USB drive" : name;
}

void flush_file_system(const fs::path& mount_point) {
  // Opening the mount point fails quietly and skips the flush; the unmounts that follow still run.
  int fd = ::open(mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

}  // namespace

fs::path user_home_folder() {
  // An unset or empty HOME falls back to the password database entry of the real user id.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  return home_folder_of(::getuid());
}

LinuxDrives::LinuxDrives(LinuxDrivesOptions options) : options_(std::move(options)) {
  // Replacing a null sleeper here lets the retry loops below call it without checking.
  if (options_.sleeper == nullptr) options_.sleeper = &runtime::system_sleeper();
}

std::uint64_t LinuxDrives::fat32_setup_bytes() const {
  // A value given in the options wins over the machine profiles.
  if (options_.fat32_setup_bytes) return *options_.fat32_setup_bytes;
  return data::usb_profiles().fat32_setup_bytes;
}

std::vector<ListedDisk> LinuxDrives::list_disks() {
  // Read once for every disk: the mount table, the kernel's list of block devices, the udev folder.
  const BlockFiles files(options_.root);
  // Disks behind the system's folders, the home folder, swap or a live medium are named here and
  // skipped below.
  auto system = system_disk_names(files.root(), options_.home, files.mounts());

  std::vector<ListedDisk> out;
  for (const NumberedDisk& numbered : numbered_disks(files.root())) {
    const std::uint32_t n = numbered.number;
    if (std::find(system.begin(), system.end(), numbered.name) != system.end()) continue;
    auto disk = describe_disk(files, numbered.name, n);
    if (!disk) continue;
    auto volume = disk_volume(files, *disk);
    // Either the disk or its volume reporting removable is enough, but a disk must also be USB and
    // have a size above zero to be listed.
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
    // Everything read from *disk comes before it is moved into the result.
    out.push_back(ListedDisk{std::move(info), std::move(*disk), std::move(mounts)});
  }
  return out;
}

std::expected<std::vector<DriveInfo>, DriveError> LinuxDrives::list_drives() {
  std::vector<DriveInfo> drives;
  std::map<std::string, ShownDisk, std::less<>> shown;
  for (auto& listed : list_disks()) {
    shown.emplace(listed.info.id, ShownDisk{listed.disk.sequence, listed.info.serial, listed.info.size_bytes});
    drives.push_back(std::move(listed.info));
  }
  // The map is built unlocked and swapped in whole, so a concurrent find_shown sees either the old
  // listing or the new one.
  std::lock_guard lock(shown_mutex_);
  shown_ = std::move(shown);
  return drives;
}

std::expected<ListedDisk, DriveError> LinuxDrives::find_shown(std::string_view drive_id) {
  ShownDisk shown;
  {
    std::lock_guard lock(shown_mutex_);
    auto found = shown_.find(drive_id);
    // An id missing from the last listing given to the page is gone, even when such a disk is
    // attached now.
    if (found == shown_.end()) return std::unexpected(DriveError::of(DriveError::Kind::gone));
    shown = found->second;
  }
  for (auto& listed : list_disks()) {
    if (listed.info.id != drive_id) continue;
    // The number may have passed to another disk since the page saw it: the kernel's sequence
    // number tells them apart, even two sticks of one make, serial and size. A kernel without
    // one leaves serial and size to tell.
    const bool same = shown.sequence != 0 || listed.disk.sequence != 0
                          ? shown.sequence == listed.disk.sequence
                          : shown.serial == listed.info.serial && shown.size_bytes == listed.info.size_bytes;
    // A different disk under the id is reported as gone instead of being returned.
    if (!same) break;
    return std::move(listed);
  }
  return std::unexpected(DriveError::of(DriveError::Kind::gone));
}

std::expected<DriveInfo, DriveError> LinuxDrives::find_drive(std::string_view drive_id) {
  ListedDisk listed = TN_TRY(find_shown(drive_id));
  return std::move(listed.info);
}

std::expected<std::uint64_t, DriveError> LinuxDrives::format_with_helper(std::uint32_t disk_number, std::string serial,
                                                                         std::uint64_t size_bytes, std::string label,
                                                                         std::vector<std::string> skeleton) {
  if (!options_.launcher) return std::unexpected(DriveError::format_failed("no way to start the drive helper"));
  const std::string id = drive_id(disk_number);
  // A clean, eject or load of the same disk must not run while it is being formatted.
  auto lock = try_lock_disk(id);
  if (!lock) return std::unexpected(DriveError::of(DriveError::Kind::busy));
  ListedDisk listed = TN_TRY(find_shown(id));
  // A serial or size other than the caller's means the disk changed since it was chosen, and
  // nothing is written.
  if (listed.info.serial != serial || listed.info.size_bytes != size_bytes) {
    return std::unexpected(DriveError::of(DriveError::Kind::changed));
  }
  FormatRequest request{disk_number, std::move(serial), size_bytes, std::move(label), std::move(skeleton)};
  FormatHelperSetup setup{own_program_path(), options_.temp_folder, options_.launcher.get()};
  // The helper is looked for beside the running program unless another program path is given.
  if (!options_.program.empty()) setup.program = options_.program;
  // The helper and our diskpart check the same sequence number again, right before they write.
  const std::uint64_t partition_bytes = TN_TRY(launch_format_helper(request, setup, listed.disk.sequence));

  const fs::path folder = TN_TRY(mount_new_volume(listed, volume_label(request.label, kLabelLength, kDefaultLabel)));
  tn::log::info(kDriveLog, "new volume mounted", {{"disk", disk_number}, {"path", folder.string()}});
  // The disk is formatted by now: a profile folder that cannot be made leaves the drive not set up
  // for the machine, as any other failed step of the format does, not a drive that cannot be read.
  if (auto made = create_skeleton_folders(folder, request.skeleton); !made) {
    tn::log::warn(kDriveLog, "profile folders not made on the new volume",
                  {{"disk", disk_number}, {"error", made.error().message()}});
    return std::unexpected(DriveError::format_failed("folders: " + made.error().message()));
  }
  return partition_bytes;
}

std::expected<fs::path, DriveError> LinuxDrives::mount_new_volume(const ListedDisk& listed, std::string_view label) {
  // The helper made one partition; udisks2 learns of it and of its file system from udev a
  // moment after the tools end.
  const std::string partition = partition_name(listed.disk.name, 1);
  for (int attempt = 0; attempt < kVolumeAttempts; ++attempt) {
    // Each attempt checks the attached sequence number again, so a disk pulled or replaced during
    // the wait ends as gone instead of a partition of another disk being mounted.
    if (attached_disk_sequence(options_.root, listed.disk.name) != listed.disk.sequence) {
      return std::unexpected(DriveError::of(DriveError::Kind::gone));
    }
    // Without a volume control nothing can mount the volume, and the format is reported as failed.
    if (!options_.volumes) break;
    const MountAnswer answer = options_.volumes->mount(partition, label);
    if (answer.answer == VolumeAnswer::done) return answer.folder;
    // Only a refusal stops early; any other answer waits kVolumePause and tries again, at most 20
    // times, so about 10 seconds (20 × 500 ms) in all.
    if (answer.answer == VolumeAnswer::refused) break;
    options_.sleeper->sleep_for(kVolumePause, {});
  }
  return std::unexpected(DriveError::format_failed("no letter"));
}

std::expected<fs::path, DriveError> LinuxDrives::mount_path(std::string_view drive_id) {
  DriveInfo drive = TN_TRY(find_drive(drive_id));
  // A listed drive without a mounted volume has no path, which counts as gone.
  if (!drive.mount_path) return std::unexpected(DriveError::of(DriveError::Kind::gone));
  return std::move(*drive.mount_path);
}

std::expected<SweepCounts, DriveError> LinuxDrives::clean_drive(std::string_view drive_id, bool remove_non_designs) {
  // The lock is taken before the path is looked up, so an eject cannot unmount the drive in the
  // middle of a sweep.
  auto lock = try_lock_disk(drive_id);
  if (!lock) return std::unexpected(DriveError::of(DriveError::Kind::busy));
  const fs::path root = TN_TRY(mount_path(drive_id));
  // With no sweep given nothing is removed, and zero counts are returned.
  if (!options_.sweep) return SweepCounts{};
  return TN_TRY_MAP(options_.sweep(root, remove_non_designs), DriveError::io);
}

std::expected<void, DriveError> LinuxDrives::eject_drive(std::string_view drive_id) {
  auto lock = try_lock_disk(drive_id);
  if (!lock) return std::unexpected(DriveError::of(DriveError::Kind::busy));
  auto found = find_shown(drive_id);
  // An eject needs a mounted volume; a drive without one answers gone.
  if (!found || !found->info.mount_path) return std::unexpected(DriveError::of(DriveError::Kind::gone));
  if (!options_.volumes) return std::unexpected(DriveError::of(DriveError::Kind::busy));

  // The file system is flushed before any unmount, so data written through the mount reaches the
  // stick first.
  flush_file_system(*found->info.mount_path);
  for (const auto& device : mounted_devices(found->disk, found->mounts)) {
    VolumeAnswer answer = VolumeAnswer::busy;
    // A busy unmount is tried up to 10 times, 300 ms apart, about 3 seconds for each device; any
    // answer other than done stops the eject as busy, and devices already unmounted stay
    // unmounted.
    for (int attempt = 0; attempt < kUnmountTries; ++attempt) {
      answer = options_.volumes->unmount(device);
      if (answer != VolumeAnswer::busy) break;
      options_.sleeper->sleep_for(kUnmountRetryDelay, {});
    }
    if (answer != VolumeAnswer::done) return std::unexpected(DriveError::of(DriveError::Kind::busy));
  }
  // The disk is powered off only after every mounted device was unmounted.
  if (options_.volumes->power_off(found->disk.name) != VolumeAnswer::done) {
    return std::unexpected(DriveError::of(DriveError::Kind::busy));
  }
  return {};
}

}  // namespace tn::drive
