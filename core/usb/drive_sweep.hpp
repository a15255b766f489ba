#pragma once
// The drive sweep: removes the hidden leftovers that computers write onto USB drives (the lists
// of usb-sweep.json) at every depth, and on request every file that is neither a design nor a
// design's companion. Every failure is counted and the walk goes on; only a root that cannot be
// listed is an error. The walk never follows a link: a link is an entry like a file.
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/drive/drive_info.hpp"

namespace tn::usb {

struct SweepEntry {
  std::string name;
  bool folder = false;  // a real folder; a link to one is not
};

// The file operations of the sweep, so that tests can make them fail (tests run as root).
class SweepFiles {
 public:
  virtual ~SweepFiles() = default;
  // The folder's entries without "." and ".."; what was read before a listing broke off.
  virtual std::expected<std::vector<SweepEntry>, std::error_code> list(const std::filesystem::path& dir) = 0;
  // Removes a file or a link.
  virtual std::error_code remove_file(const std::filesystem::path& path) = 0;
  // Removes a folder with everything in it, removing the links inside rather than following them.
  virtual std::error_code remove_tree(const std::filesystem::path& path) = 0;
};

SweepFiles& real_sweep_files();

// Sweeps `dir` (the root or a folder below it) into `counts`. The error only when `dir` is the
// root and cannot be listed.
std::expected<void, std::error_code> sweep_dir(const std::filesystem::path& root, const std::filesystem::path& dir,
                                               bool remove_non_designs, drive::SweepCounts& counts,
                                               SweepFiles& files = real_sweep_files());

// Empties `dir` and keeps it.
void sweep_folder_contents(const std::filesystem::path& dir, drive::SweepCounts& counts,
                           SweepFiles& files = real_sweep_files());

// The sweep of a whole drive without the design-only rule.
std::expected<drive::SweepCounts, std::error_code> sweep_drive_root(const std::filesystem::path& root,
                                                                    SweepFiles& files = real_sweep_files());

// The sweep of a whole drive with the design-only rule as asked (the clean operation's sweep).
std::expected<drive::SweepCounts, std::error_code> sweep_drive(const std::filesystem::path& root,
                                                               bool remove_non_designs,
                                                               SweepFiles& files = real_sweep_files());

}  // namespace tn::usb
