#include "core/drive/helper_trust.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

namespace tn::drive {

std::filesystem::path system_drive_helper() { return TN_SYSTEM_DRIVE_HELPER; }

std::expected<PathOwnership, std::error_code> read_ownership(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return PathOwnership{st.st_uid, st.st_mode};
}

std::string HelperDistrust::text() const { return fmt::format("{} {}", part.string(), problem); }

std::expected<std::filesystem::path, HelperDistrust> trusted_program(const std::filesystem::path& program,
                                                                     const OwnershipReader& read) {
  // The path pkexec is handed is the one checked: no link is left in it for anyone to turn.
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(program, error);
  if (error) return std::unexpected(HelperDistrust{program, "cannot be resolved: " + error.message()});

  std::vector<std::filesystem::path> parts{real};
  for (std::filesystem::path folder = real.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    parts.push_back(folder);
    if (folder == folder.root_path()) break;
  }
  for (const std::filesystem::path& part : parts) {
    const bool is_program = &part == &parts.front();
    auto ownership = read(part);
    if (!ownership) return std::unexpected(HelperDistrust{part, "cannot be read: " + ownership.error().message()});
    const mode_t type = ownership->mode & S_IFMT;
    if (type == S_IFLNK) return std::unexpected(HelperDistrust{part, "is a link"});
    if (is_program && type != S_IFREG) return std::unexpected(HelperDistrust{part, "is not a regular file"});
    if (!is_program && type != S_IFDIR) return std::unexpected(HelperDistrust{part, "is not a folder"});
    if (ownership->owner != 0) {
      return std::unexpected(HelperDistrust{part, fmt::format("is owned by uid {}, not root", ownership->owner)});
    }
    // The group bits also bound every access-list entry, so no entry can grant write past them.
    // A sticky folder that others can write is refused as well: /tmp is no place for it.
    if ((ownership->mode & (S_IWGRP | S_IWOTH)) != 0) {
      return std::unexpected(HelperDistrust{part, "is writable by group or others"});
    }
  }
  return real;
}

}  // namespace tn::drive
