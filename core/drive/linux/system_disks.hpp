#pragma once
// The disks that hold the running system: those behind /, /boot, /boot/efi, /usr, /var, /home,
// the user's home folder, the active swap and a live system's medium, followed through
// partitions, device-mapper and md members, overlay layers and loop devices' backing files down
// to whole disks. The desktop program leaves them
// out of its listing and the drive helper refuses them.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/drive/linux/system_files.hpp"

namespace tn::drive::linux_disks {

// Whole-disk names ("sda", "nvme0n1"), in the order found, each once. `home` is the user's home
// folder as the running system sees it (empty to skip it).
std::vector<std::string> system_disk_names(const std::filesystem::path& root, const std::filesystem::path& home);
// The same with the mount table already read.
std::vector<std::string> system_disk_names(const std::filesystem::path& root, const std::filesystem::path& home,
                                           const std::vector<MountEntry>& mounts);

}  // namespace tn::drive::linux_disks

namespace tn::drive {

// The disk numbers (see linux_disks::disk_number_of) of the disks that hold the running system.
std::vector<std::uint32_t> system_disks(const std::filesystem::path& root, const std::filesystem::path& home);

// The home folder of a user from the password database (not $HOME, which pkexec clears); empty
// when the user is not known.
std::filesystem::path home_folder_of(std::uint32_t uid);

}  // namespace tn::drive
