#include "helper/system_disk_layer.hpp"

#include <unistd.h>

#include <algorithm>

#include "core/drive/linux/block_devices.hpp"
#include "core/drive/linux/system_disks.hpp"
#include "helper/process_context.hpp"

namespace tn::helper {

namespace {

namespace fs = std::filesystem;
using drive::DriveError;
using namespace drive::linux_disks;

// Every question starts from the files afresh: our diskpart asks again right before it cleans,
// and the disk behind a number may have changed since.
class SystemDiskLayer final : public drive::DiskFactsLayer {
 public:
  SystemDiskLayer(fs::path root, fs::path home) : root_(std::move(root)), home_(std::move(home)) {}

  std::expected<drive::DiskFacts, DriveError> describe_disk(std::uint32_t disk) override {
    const BlockFiles files(root_);
    auto description = find(files, disk);
    if (!description) return std::unexpected(DriveError::of(DriveError::Kind::gone));
    drive::DiskFacts facts;
    facts.serial = description->serial;
    facts.size_bytes = description->size_bytes;
    facts.usb = description->usb;
    facts.removable = description->removable_media || any_removable_volume(files, *description);
    auto system = system_disk_names(root_, home_, files.mounts());
    facts.system_disk = std::find(system.begin(), system.end(), description->name) != system.end();
    facts.device = root_ / "dev" / description->name;
    facts.mounts = disk_mount_points(*description, files.mounts());
    facts.sequence = description->sequence;
    return facts;
  }

 private:
  // Disk N as the desktop program's listing numbers it: from the kernel's name of the disk.
  std::optional<DiskDescription> find(const BlockFiles& files, std::uint32_t disk) const {
    auto name = disk_name_of(disk);
    if (!name) return std::nullopt;
    return drive::linux_disks::describe_disk(files, *name, disk);
  }

  fs::path root_;
  fs::path home_;
};

}  // namespace

std::unique_ptr<drive::DiskFactsLayer> system_disk_layer(std::filesystem::path root, std::filesystem::path home) {
  return std::make_unique<SystemDiskLayer>(std::move(root), std::move(home));
}

std::unique_ptr<drive::DiskFactsLayer> system_disk_layer() {
  return system_disk_layer("/", invoking_user_home(invoking_uid()));
}

std::filesystem::path invoking_user_home(std::optional<std::uint32_t> invoking_uid) {
  return drive::home_folder_of(invoking_uid ? *invoking_uid : static_cast<std::uint32_t>(::getuid()));
}

}  // namespace tn::helper
