/*
 * Implements the real FileOps with POSIX and Linux calls on open descriptors: folders are opened
 * and files created by one name inside an already open folder, without following links, and opens
 * interrupted by a signal are retried. Errors are built from errno, and facts fall back from statx
 * to fstatat on kernels without statx. flush_together covers several files on one file system with
 * a single syncfs.
 */
#include "core/usb/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tn::usb {
namespace {
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

std::expected<int, std::error_code> opened(int fd) {
  if (fd < 0) return std::unexpected(last_error());
  return fd;
}

FileFacts::Kind kind_of(unsigned mode) {
  return S_ISREG(mode)   ? FileFacts::Kind::file
         : S_ISDIR(mode) ? FileFacts::Kind::folder
         : S_ISLNK(mode) ? FileFacts::Kind::link
                         : FileFacts::Kind::other;
}

// `name` inside `folder` (the open file itself for the empty name), never following a link.
std::expected<FileFacts, std::error_code> facts_at(int folder, const char* name) {
  // AT_EMPTY_PATH makes the empty name mean the open descriptor itself; AT_NO_AUTOMOUNT keeps the
  // lookup from triggering an automount, and links are reported, not followed.
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name == '\0' ? AT_EMPTY_PATH : 0);
  struct statx st {};
  if (::statx(folder, name, flags, STATX_TYPE | STATX_SIZE | STATX_MNT_ID, &st) == 0) {
    FileFacts facts;
    facts.kind = kind_of(st.stx_mode);
    facts.device = static_cast<std::uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor));
    facts.mount = (st.stx_mask & STATX_MNT_ID) != 0 ? st.stx_mnt_id : 0;
    facts.size = st.stx_size;
    return facts;
  }
  // Only a missing statx falls back; the fallback leaves mount at 0, which same_mount treats as
  // matching.
  if (errno != ENOSYS) return std::unexpected(last_error());
  struct stat old {};
  if (::fstatat(folder, name, &old, flags) != 0) return std::unexpected(last_error());
  FileFacts facts;
  facts.kind = kind_of(old.st_mode);
  facts.device = static_cast<std::uint64_t>(old.st_dev);
  facts.size = static_cast<std::uint64_t>(old.st_size);
  return facts;
}
}  // namespace

std::expected<int, std::error_code> FileOps::open_root(const std::filesystem::path& root) {
  int fd;
  do {
    // The root alone is opened by its full path and may follow links on the way; every folder
    // below goes through open_folder.
    fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return opened(fd);
}

std::expected<int, std::error_code> FileOps::open_folder(int parent, const std::string& name) {
  int fd;
  do {
    fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return opened(fd);
}

std::error_code FileOps::make_folder(int parent, const std::string& name) {
  if (::mkdirat(parent, name.c_str(), 0755) != 0) return last_error();
  return {};
}

std::expected<int, std::error_code> FileOps::create_new(int folder, const std::string& name) {
  int fd;
  do {
    // O_EXCL with O_NOFOLLOW fails with EEXIST on any existing name, a dangling link included, so
    // nothing is written through a link.
    fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return opened(fd);
}

std::expected<std::size_t, std::error_code> FileOps::write(int fd, std::span<const std::uint8_t> bytes) {
  // A short count is returned as is; there is no retry here, EINTR included.
  const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  if (n < 0) return std::unexpected(last_error());
  return static_cast<std::size_t>(n);
}

std::error_code FileOps::flush(int fd) {
  if (::fsync(fd) != 0) return last_error();
  return {};
}

std::error_code FileOps::flush_together(std::span<const int> fds) {
  if (fds.empty()) return {};
  // One file alone is flushed on its own: a flush of the drive would also write whatever else is
  // pending there.
  if (fds.size() == 1) return flush(fds.front());
  // Example: A1 and A2 on one drive and B on another: one syncfs and one fsync of A1 cover A1 and
  // A2, then B gets an fsync of its own.
  struct stat first {};
  if (::fstat(fds.front(), &first) != 0) return last_error();
  if (::syncfs(fds.front()) != 0) return last_error();
  // Not every file system has the drive's own write cache emptied by syncfs (FAT does not); a
  // file's flush does, and after syncfs it has nothing else left to write.
  if (::fsync(fds.front()) != 0) return last_error();
  for (const int fd : fds.subspan(1)) {
    // A file on another file system is flushed on its own.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return last_error();
    if (st.st_dev != first.st_dev && ::fsync(fd) != 0) return last_error();
  }
  return {};
}

void FileOps::close(int fd) { ::close(fd); }

std::expected<FileFacts, std::error_code> FileOps::facts(int fd) { return facts_at(fd, ""); }

std::expected<FileFacts, std::error_code> FileOps::entry(int folder, const std::string& name) {
  return facts_at(folder, name.c_str());
}

// Failures are ignored; nothing is reported back.
void FileOps::remove(int folder, const std::string& name) { ::unlinkat(folder, name.c_str(), 0); }

std::error_code FileOps::rename(int folder, const std::string& from, const std::string& to) {
  // Both names lie in the same folder, so a file never moves between folders; renameat replaces an
  // existing target.
  if (::renameat(folder, from.c_str(), folder, to.c_str()) != 0) return last_error();
  return {};
}

std::error_code FileOps::flush_folder(int folder) {
  // An fsync on a folder descriptor writes the folder's entries, which makes a new or renamed name
  // last.
  if (::fsync(folder) != 0) return last_error();
  return {};
}

FileOps& system_file_ops() {
  // One shared instance, built on first use; its operations keep no state of their own.
  static FileOps ops;
  return ops;
}

}  // namespace tn::usb
