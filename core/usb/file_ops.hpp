#pragma once
// The file operations a USB load makes on the drive, behind one seam so that tests can provoke
// what root cannot (a full disk, a failing flush or rename). A load calls them from several
// threads at once (the next part files are made ahead, large chunks are written and written files
// flushed beside the download), so an override must allow that.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>

namespace tn::usb {

class FileOps {
 public:
  virtual ~FileOps() = default;
  // Creates the file for writing, emptying one that exists; the open descriptor.
  virtual std::expected<int, std::error_code> create(const std::filesystem::path& path);
  // Creates a file that must not exist yet, for writing; the open descriptor.
  virtual std::expected<int, std::error_code> create_new(const std::filesystem::path& path);
  // One write call: the bytes it took (a call the system interrupts is the caller's to repeat).
  virtual std::expected<std::size_t, std::error_code> write(int fd, std::span<const std::uint8_t> bytes);
  virtual std::error_code flush(int fd);
  // Flushes several written files at once, all or nothing: one flush of their drive costs about
  // what one file's does, where file by file each pays a commit of its own. A failure does not
  // say which file it concerns.
  virtual std::error_code flush_together(std::span<const int> fds);
  virtual void close(int fd);
  // The file's length as the file system reports it for the path.
  virtual std::optional<std::uint64_t> length(const std::filesystem::path& path);
  virtual void remove(const std::filesystem::path& path);
  // Replaces a file of the target's name.
  virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to);
  // The folder and every missing parent; an existing folder is fine.
  virtual std::error_code create_folders(const std::filesystem::path& path);
  // Flushes the folder's own entries (names made or renamed in it) to the drive.
  virtual std::error_code flush_folder(const std::filesystem::path& path);
};

// The real operations.
FileOps& system_file_ops();

}  // namespace tn::usb
