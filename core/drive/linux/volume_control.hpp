#pragma once
// The system service that unmounts file systems and powers drives off for the user (udisks2 on
// the system bus). Kept narrow so that everything around it runs over fixtures in tests.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tn::drive::linux_disks {

enum class VolumeAnswer {
  done,
  busy,     // something still uses the file system: worth another try
  refused,  // any other refusal: not retried
  absent,   // the service does not know the volume yet (a new partition): worth another look
};

struct MountAnswer {
  VolumeAnswer answer = VolumeAnswer::refused;
  std::filesystem::path folder;  // where the volume is mounted, when done
};

class VolumeControl {
 public:
  virtual ~VolumeControl() = default;
  // Unmounts the file system on the block device ("sdb1"); one that is not mounted is done.
  virtual VolumeAnswer unmount(std::string_view device_name) = 0;
  // Mounts the FAT32 volume labelled `label` on the block device ("sdb1") for the user who asks,
  // where their removable media go, so that it is theirs to use and unmount. `absent` until the
  // service knows the device with that file system and label; already mounted: done, with its
  // folder.
  virtual MountAnswer mount(std::string_view device_name, std::string_view label) = 0;
  // Powers off the drive of the whole disk ("sdb") so that it can be pulled out.
  virtual VolumeAnswer power_off(std::string_view disk_name) = 0;
};

// udisks2 over D-Bus. An empty address means the system bus; tests hand the address of a bus
// on which a stand-in service runs.
std::shared_ptr<VolumeControl> make_udisks_volume_control(std::string bus_address = {});

// udisks2's object path of a block device: unsafe characters as "_" and two hexadecimal digits.
std::string udisks_block_object_path(std::string_view device_name);

}  // namespace tn::drive::linux_disks
