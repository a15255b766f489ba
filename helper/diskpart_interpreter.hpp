#pragma once
// threadnest-diskpart: our interpreter of exactly the script the drive helper writes. Each line
// becomes a tool run by absolute path with an argument vector (blockdev, umount, sfdisk for one
// type-c partition at 1 MiB, mkfs.fat, mount) or, for clean, our own writes of zeros. An image file stands in for a disk in tests;
// its partition is formatted in place (mkfs.fat --offset) and it is never mounted.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/drive/disk_facts.hpp"
#include "core/drive/diskpart_script.hpp"
#include "core/drive/run_program.hpp"

namespace tn::helper {

struct DiskpartWorld {
  drive::DiskFactsLayer* disks = nullptr;
  std::function<std::expected<drive::ProgramRun, std::error_code>(const std::filesystem::path&,
                                                                  std::span<const std::string>, std::string_view input)>
      run;
  // The user the new volume is mounted for (PKEXEC_UID); none: the user running us.
  std::optional<std::uint32_t> invoking_uid;
  // Where users' removable volumes are mounted ("/media").
  std::filesystem::path media_root = "/media";
  // Called between the checks at "select disk" and the ones before "clean" (tests swap disks here).
  std::function<void()> after_select;
};

// The command line: "/s SCRIPT --serial S --size BYTES"; exactly these words.
struct DiskpartArguments {
  std::string script_path;
  std::string serial;
  std::uint64_t size = 0;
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
