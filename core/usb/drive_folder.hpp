#pragma once
// The folders of a load, opened below the drive's mount folder one name at a time: never through
// a link, never onto another file system (a mount point inside the drive), so that what a load
// writes lands on the drive whatever its folders and names hold. Part files are made new in such
// a folder and renamed within it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/usb/file_ops.hpp"
#include "core/usb/usb_error.hpp"

namespace tn::usb {

// One open folder of the drive; closed when its last holder lets go.
class DriveFolder {
 public:
  DriveFolder(FileOps& files, int fd, std::string where, FileFacts facts)
      : files_(&files), fd_(fd), where_(std::move(where)), facts_(facts) {}
  ~DriveFolder() { files_->close(fd_); }
  DriveFolder(const DriveFolder&) = delete;
  DriveFolder& operator=(const DriveFolder&) = delete;

  int fd() const { return fd_; }
  // Relative to the drive root, '/' between parts; empty for the root itself.
  const std::string& where() const { return where_; }
  // Its file system and mount, the drive's.
  const FileFacts& facts() const { return facts_; }

 private:
  FileOps* files_;
  int fd_;
  std::string where_;
  FileFacts facts_;
};

using Folder = std::shared_ptr<const DriveFolder>;

// A file's place: its folder, open, and its name there.
struct FilePlace {
  Folder folder;
  std::string name;
};

// The drive's mount folder: `gone` when it cannot be opened.
std::expected<Folder, UsbError> open_drive_root(FileOps& files, const std::filesystem::path& root);

// Every folder from the root to `relative` ('/' between parts; empty for the root), the root first
// and that folder last, each opened inside the one before it. With `make`, missing ones are made.
// `blocked` when a link, something that is not a folder or another file system holds a step;
// `gone` (or `full`) when the drive fails.
std::expected<std::vector<Folder>, UsbError> open_folders(FileOps& files, const Folder& root, std::string_view relative,
                                                          bool make);

// A new part file for writing: a regular file of that name (left by an earlier load) is replaced;
// `blocked` when anything else holds the name.
std::expected<int, UsbError> create_part(FileOps& files, const FilePlace& part);

// Renames the part file to `name` in its folder, replacing a regular file of that name; `blocked`
// when anything else holds it.
std::expected<void, UsbError> take_name(FileOps& files, const FilePlace& part, const std::string& name);

}  // namespace tn::usb
