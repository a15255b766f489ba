#pragma once
// Installing a verified update package. An install tree looks like
//   <root>/versions/<version>/bin/threadnest_desktop ...
//   <root>/current -> versions/<version>
// and the program runs as <root>/current/bin/threadnest_desktop. A package is a .tar.gz of one
// version's tree. It is unpacked into a fresh staging folder beside the versions, every new name
// made durable, then switched in under its version's name by one rename, and `current` is
// switched with one more; so that a crash at any point leaves `current` on a whole version, never
// on a half-written or half-removed one. The folder `current` points at and the running program's
// folder are never written into.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tn::update {

// Bounds on what a package may unpack to.
struct PackageLimits {
  std::uint64_t max_total_bytes = 1ull << 30;
  std::uint64_t max_entries = 10000;
  // Names in the package nest no deeper than this many levels, the file's own name counted.
  std::size_t max_depth = 64;
};

// The longest absolute path the kernel takes, its terminating NUL counted (PATH_MAX on Linux).
inline constexpr std::size_t kMaxPathBytes = 4096;

struct InstallSeams {
  // The running program's real path: its version folder is never removed or changed, and an
  // install that would have to is refused. Empty: none is known.
  std::filesystem::path running_program;
  // Called before every step that changes the install tree on disk, with the step's name ("fsync
  // folder bin", "switch current", ...). Tests end the process there to show that every such
  // moment leaves `current` on a whole version.
  std::function<void(std::string_view step)> before_step;
};

struct InstallError {
  std::string reason;
  std::string text() const { return reason; }
};

// The install root of a program at `program` (its real path), or none when it does not run from
// an install tree: <root>/versions/<version>/bin/<name> with <root>/current a link into versions.
std::optional<std::filesystem::path> find_install_root(const std::filesystem::path& program);

// Reads the name of every entry of the package, writing nothing: each must be a plain name below
// the tree, nest at most `limits.max_depth` levels, and be one the system can open once installed
// below `tree` (the new version folder's absolute path): within kMaxPathBytes, every part within
// NAME_MAX. Made through descriptors, a deeper file would be written and then not be openable by
// its path. At most `limits.max_entries` entries.
std::expected<void, InstallError> check_package_names(std::span<const std::uint8_t> package, std::string_view tree,
                                                      const PackageLimits& limits = {});

// Installs the package as <root>/versions/<version> and points <root>/current at it; the program
// to start afterwards (<root>/current/bin/<program_name>), which the package must hold.
//
// Only regular files, folders and links that resolve inside the tree (through the package's other
// links too) are unpacked; no absolute names, no "..", no device files, no hard links; sizes are
// bounded; every name passes check_package_names before anything is written. Folders get mode
// 0755 and files their packaged mode without group or other write, whatever the umask. Staging
// folders that killed installs left are removed first. A refused package changes nothing that was
// there before.
std::expected<std::filesystem::path, InstallError> install_package(
    const std::filesystem::path& root, std::string_view version, std::span<const std::uint8_t> package,
    std::string_view program_name, const PackageLimits& limits = {}, const InstallSeams& seams = {});

}  // namespace tn::update
