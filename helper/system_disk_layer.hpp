#pragma once
// The disk layer the installed programs use: the machine's disks as the desktop program lists
// them (sysfs, the udev database and the mount table, core/drive/linux), numbered the same way.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/drive/disk_facts.hpp"

namespace tn::helper {

// The disks under `root` ("/" on the machine, a fixture tree in tests). `home` is the home folder
// of the user the format is for: its disk is one of the system's.
std::unique_ptr<drive::DiskFactsLayer> system_disk_layer(std::filesystem::path root, std::filesystem::path home);

// The machine's disks, for the user pkexec started us for (else the user running us).
std::unique_ptr<drive::DiskFactsLayer> system_disk_layer();

// That user's home folder from the password database: pkexec clears the environment, so $HOME
// is not theirs.
std::filesystem::path invoking_user_home(std::optional<std::uint32_t> invoking_uid);

}  // namespace tn::helper
