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
};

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

// Installs the package as <root>/versions/<version> and points <root>/current at it; the program
// to start afterwards (<root>/current/bin/<program_name>), which the package must hold.
//
// Only regular files, folders and links that resolve inside the tree (through the package's other
// links too) are unpacked; no absolute names, no "..", no device files, no hard links; sizes are
// bounded. Folders get mode 0755 and files their packaged mode without group or other write,
// whatever the umask. Staging folders that killed installs left are removed first. A refused
// package changes nothing that was there before.
std::expected<std::filesystem::path, InstallError> install_package(
    const std::filesystem::path& root, std::string_view version, std::span<const std::uint8_t> package,
    std::string_view program_name, const PackageLimits& limits = {}, const InstallSeams& seams = {});

}  // namespace tn::update
