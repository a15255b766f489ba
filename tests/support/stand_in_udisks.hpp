// A stand-in for udisks2 on a private message bus of its own: block devices with a file system
// that can be mounted and unmounted, a whole disk that names its drive, and the drive's
// power-off. It writes down every call and answers from a script (an empty error name is
// success). Like udisks2 it mounts for the user who asks, remembers who that was, and refuses to
// unmount a file system that another user mounted.
//
//   StandInUdisks udisks({"sdb1"}, "sdb");
//   udisks.script_unmount("sdb1", {kBusy, kBusy, ""});
//   auto volumes = make_udisks_volume_control(udisks.address());
#pragma once
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tn::test {

inline constexpr const char* kUdisksBusy = "org.freedesktop.UDisks2.Error.DeviceBusy";
inline constexpr const char* kUdisksNotAuthorized = "org.freedesktop.UDisks2.Error.NotAuthorized";
inline constexpr const char* kUdisksNotAuthorizedCanObtain = "org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain";

// What the service knows of one file system.
struct StandInVolume {
  std::string type = "vfat";
  std::string label;
  // Where a mount puts it (the folder is made then).
  std::filesystem::path mount_folder;
  // Who mounted it; none: not mounted.
  std::optional<std::uint32_t> mounted_by;
  // The first looks at it find nothing: udev has not told the service of the new partition yet.
  int unknown_for = 0;
};

class StandInUdisks {
 public:
  // `filesystems` are mounted at the start, by the user running the test; `disk` belongs to one
  // drive.
  StandInUdisks(std::vector<std::string> filesystems, std::string disk);
  ~StandInUdisks();
  StandInUdisks(const StandInUdisks&) = delete;
  StandInUdisks& operator=(const StandInUdisks&) = delete;

  // Empty when no bus could be started.
  std::string address() const;

  void script_unmount(const std::string& device, std::deque<std::string> errors);
  void script_power_off(std::string error);

  // Replaces what the service knows of one of the file systems given at the start.
  void set_volume(const std::string& device, StandInVolume volume);

  // "Mount sdb1", "Unmount sdb1", "PowerOff", in order.
  std::vector<std::string> calls() const;
  bool mounted(const std::string& device) const;
  std::optional<std::uint32_t> mounted_by(const std::string& device) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tn::test
