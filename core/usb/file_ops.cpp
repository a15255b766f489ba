#include "core/usb/file_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tn::usb {
namespace {
std::error_code last_error() { return std::error_code(errno, std::system_category()); }

std::expected<int, std::error_code> open_for_writing(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  return fd;
}
}  // namespace

std::expected<int, std::error_code> FileOps::create(const std::filesystem::path& path) {
  return open_for_writing(path, O_TRUNC);
}

std::expected<int, std::error_code> FileOps::create_new(const std::filesystem::path& path) {
  return open_for_writing(path, O_EXCL);
}

std::expected<std::size_t, std::error_code> FileOps::write(int fd, std::span<const std::uint8_t> bytes) {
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
  struct stat first {};
  if (::fstat(fds.front(), &first) != 0) return last_error();
  if (::syncfs(fds.front()) != 0) return last_error();
  // Not every file system has the drive's own write cache emptied by syncfs (FAT does not); a
  // file's flush does, and after syncfs it has nothing else left to write.
  if (::fsync(fds.front()) != 0) return last_error();
  for (const int fd : fds.subspan(1)) {
    // A file on another file system (a folder that is a mount point) is flushed on its own.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return last_error();
    if (st.st_dev != first.st_dev && ::fsync(fd) != 0) return last_error();
  }
  return {};
}

void FileOps::close(int fd) { ::close(fd); }

std::optional<std::uint64_t> FileOps::length(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

void FileOps::remove(const std::filesystem::path& path) { ::unlink(path.c_str()); }

std::error_code FileOps::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

std::error_code FileOps::create_folders(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (!error && !std::filesystem::is_directory(path, error)) {
    error = std::make_error_code(std::errc::not_a_directory);
  }
  return error;
}

std::error_code FileOps::flush_folder(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  std::error_code error;
  if (::fsync(fd) != 0) error = last_error();
  ::close(fd);
  return error;
}

FileOps& system_file_ops() {
  static FileOps ops;
  return ops;
}

}  // namespace tn::usb
