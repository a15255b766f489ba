#pragma once
// threadnest-diskpart: our interpreter of exactly the script the drive helper writes. It checks
// the selected disk (the same disk, by the kernel's sequence number, serial and size; USB,
// removable, not the system's) at "select disk" and again right before "clean", then has the
// disk's device do each line (disk_device.hpp). It mounts nothing: the desktop program has the
// new volume mounted for the user once the helper reports success.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/drive/disk_facts.hpp"
#include "core/drive/diskpart_script.hpp"
#include "helper/disk_device.hpp"

namespace tn::helper {

struct DiskpartWorld {
  drive::DiskFactsLayer* disks = nullptr;
  DeviceOpener open_device;
  ToolRun run;
  // Called between the checks at "select disk" and the ones before "clean" (tests swap disks here).
  std::function<void()> after_select;
};

// The command line: "/s SCRIPT --serial S --size BYTES --diskseq N"; exactly these words. The
// sequence number is the disk's as the helper saw it (0 when the kernel gives none).
struct DiskpartArguments {
  std::string script_path;
  std::string serial;
  std::uint64_t size = 0;
  std::uint64_t sequence = 0;
};
std::optional<DiskpartArguments> read_diskpart_arguments(std::span<const std::string> words);

// Reads the script file (a regular file of at most 4 KiB, no link) and runs it. Lines for the
// user go to `out`. 0 on success; 1 when a step failed; 2 for bad arguments or a script line
// that is not ours (nothing has been run then).
int run_diskpart(std::span<const std::string> words, DiskpartWorld& world, std::string& out);

// Runs a script already read.
int run_diskpart_script(const drive::DiskpartScript& script, const DiskpartArguments& arguments, DiskpartWorld& world,
                        std::string& out);

}  // namespace tn::helper
