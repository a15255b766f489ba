#pragma once
// The file operations a USB load makes on the drive, behind one seam so that tests can provoke
// what root cannot (a full disk, a failing flush or rename, a folder on another file system). A
// load calls them from several threads at once (the next part files are made ahead, large chunks
// are written and written files flushed beside the download), so an override must allow that.
//
// Names on the drive come from outside (the API names the files, anyone may have put links or
// mounts on the drive), so every operation but the opening of the drive's root works inside a
// folder already open, on one name, and never follows a link.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

namespace tn::usb {

// What the file system reports of an open file or of a name in a folder (a link is not followed).
struct FileFacts {
  enum class Kind : std::uint8_t { file, folder, link, other };
  Kind kind = Kind::other;
  std::uint64_t device = 0;
  // The id of the mount it lies in, where the system tells it (0 when not): a folder bound from
  // elsewhere on the same file system has the device of its surroundings but a mount of its own.
  std::uint64_t mount = 0;
  std::uint64_t size = 0;

  // Whether both lie in the same mount of the same file system.
  bool same_mount(const FileFacts& other) const {
    return device == other.device && (mount == 0 || other.mount == 0 || mount == other.mount);
  }
};

class FileOps {
 public:
  virtual ~FileOps() = default;
  // The drive's mount folder, as the system names it; the open descriptor.
  virtual std::expected<int, std::error_code> open_root(const std::filesystem::path& root);
  // The folder `name` inside the open folder `parent`: ELOOP for a link, ENOTDIR for anything
  // else that is not a folder.
  virtual std::expected<int, std::error_code> open_folder(int parent, const std::string& name);
  // Makes the folder `name` inside `parent`; EEXIST when the name is taken.
  virtual std::error_code make_folder(int parent, const std::string& name);
  // Creates the file `name` inside `folder` for writing; EEXIST when the name is taken by anything,
  // a link included.
  virtual std::expected<int, std::error_code> create_new(int folder, const std::string& name);
  // One write call: the bytes it took (a call the system interrupts is the caller's to repeat).
  virtual std::expected<std::size_t, std::error_code> write(int fd, std::span<const std::uint8_t> bytes);
  virtual std::error_code flush(int fd);
  // Flushes several written files at once, all or nothing: one flush of their drive costs about
  // what one file's does, where file by file each pays a commit of its own. A failure does not
  // say which file it concerns.
  virtual std::error_code flush_together(std::span<const int> fds);
  virtual void close(int fd);
  // The open file's or folder's facts.
  virtual std::expected<FileFacts, std::error_code> facts(int fd);
  // The facts of what holds `name` inside `folder`.
  virtual std::expected<FileFacts, std::error_code> entry(int folder, const std::string& name);
  virtual void remove(int folder, const std::string& name);
  // Renames `from` to `to` inside `folder`, replacing a file of the target's name.
  virtual std::error_code rename(int folder, const std::string& from, const std::string& to);
  // Flushes the open folder's own entries (names made or renamed in it) to the drive.
  virtual std::error_code flush_folder(int folder);
};

// The real operations.
FileOps& system_file_ops();

}  // namespace tn::usb
