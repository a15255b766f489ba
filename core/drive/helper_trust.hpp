#pragma once
// Whether the drive helper may be started as root: only a file that no unprivileged user can
// change or replace, so that what runs as root is what root put there.
//
//   auto helper = trusted_program(path, HelperTrust{});
//   if (!helper) log the refusal (helper.error().text()) and start nothing;
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace tn::drive {

// Where a system install puts the helper (below the install prefix); our diskpart lies beside it.
std::filesystem::path system_drive_helper();

// Owner and mode (type and permission bits) of a path itself, a link not followed.
struct PathOwnership {
  uid_t owner = 0;
  mode_t mode = 0;
};
using OwnershipReader = std::function<std::expected<PathOwnership, std::error_code>(const std::filesystem::path& path)>;

// lstat(2).
std::expected<PathOwnership, std::error_code> read_ownership(const std::filesystem::path& path);

struct HelperTrust {
  // Looked for before the helper beside the program when the helper is to run as root.
  std::filesystem::path system_helper = system_drive_helper();
  OwnershipReader read = read_ownership;
};

// Why a helper is not started as root: the path that fails and what is wrong with it.
struct HelperDistrust {
  std::filesystem::path part;
  std::string problem;

  std::string text() const;
  friend bool operator==(const HelperDistrust&, const HelperDistrust&) = default;
};

// The real path of `program` (links resolved) when it is a regular file and it and every folder
// above it, up to /, belong to root and can be written by nobody else; a sticky folder that others
// can write is refused too.
std::expected<std::filesystem::path, HelperDistrust> trusted_program(const std::filesystem::path& program,
                                                                     const OwnershipReader& read);

}  // namespace tn::drive
