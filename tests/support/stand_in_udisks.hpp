// A stand-in for udisks2 on a private message bus of its own: block devices with a file system
// that can be unmounted, a whole disk that names its drive, and the drive's power-off. It writes
// down every call and answers from a script (an empty error name is success).
//
//   StandInUdisks udisks({"sdb1"}, "sdb");
//   udisks.script_unmount("sdb1", {kBusy, kBusy, ""});
//   auto volumes = make_udisks_volume_control(udisks.address());
#pragma once
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace tn::test {

inline constexpr const char* kUdisksBusy = "org.freedesktop.UDisks2.Error.DeviceBusy";
inline constexpr const char* kUdisksNotAuthorized = "org.freedesktop.UDisks2.Error.NotAuthorized";

class StandInUdisks {
 public:
  // `filesystems` are mounted at the start; `disk` belongs to one drive.
  StandInUdisks(std::vector<std::string> filesystems, std::string disk);
  ~StandInUdisks();
  StandInUdisks(const StandInUdisks&) = delete;
  StandInUdisks& operator=(const StandInUdisks&) = delete;

  // Empty when no bus could be started.
  std::string address() const;

  void script_unmount(const std::string& device, std::deque<std::string> errors);
  void script_power_off(std::string error);

  // "Unmount sdb1", "PowerOff", in order.
  std::vector<std::string> calls() const;
  bool mounted(const std::string& device) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tn::test
