#pragma once
// The drive sweep: removes the hidden leftovers that computers write onto USB drives (the lists
// of usb-sweep.json) at every depth, and on request every file that is neither a design nor a
// design's companion. Every failure is counted and the walk goes on; only a root that cannot be
// listed is an error. The walk stays on the drive: it never follows a link (a link is an entry
// like a file) and never enters a folder on another file system (a mount point), whatever it is
// named; each folder is opened inside the one before it.
#include <cstdint>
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

// A folder the sweep has open.
struct SweepFolder {
  int fd = -1;
  std::filesystem::path path;  // for the log, and for tests to know it by
  std::uint64_t device = 0;    // its file system
  // The id of its mount where the system tells it (0 when not): a folder bound from elsewhere on
  // the same file system has a mount of its own.
  std::uint64_t mount = 0;
};

// The file operations of the sweep, so that tests can make them fail (tests run as root) and
// report folders on other file systems.
class SweepFiles {
 public:
  virtual ~SweepFiles() = default;
  // The folder the sweep starts from, as the caller names it.
  virtual std::expected<SweepFolder, std::error_code> open_root(const std::filesystem::path& root) = 0;
  // The folder `name` inside `parent`, never through a link.
  virtual std::expected<SweepFolder, std::error_code> open_folder(const SweepFolder& parent,
                                                                  const std::string& name) = 0;
  virtual void close(const SweepFolder& folder) = 0;
  // The folder's entries without "." and ".."; what was read before a listing broke off.
  virtual std::expected<std::vector<SweepEntry>, std::error_code> list(const SweepFolder& folder) = 0;
  // Removes a file or a link inside `parent`.
  virtual std::error_code remove_file(const SweepFolder& parent, const std::string& name) = 0;
  // Removes an empty folder inside `parent`.
  virtual std::error_code remove_folder(const SweepFolder& parent, const std::string& name) = 0;
};

SweepFiles& real_sweep_files();

// Sweeps `dir` (the root or a folder below it) into `counts`. The error only when `dir` is the
// root and cannot be listed. Folders on another file system or mount than the root's are left
// alone, uncounted.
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
