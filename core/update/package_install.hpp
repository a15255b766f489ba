#pragma once
// Installing a verified update package. An install tree looks like
//   <root>/versions/<version>/bin/threadnest_desktop ...
//   <root>/current -> versions/<version>
// and the program runs as <root>/current/bin/threadnest_desktop. A package is a .tar.gz of one
// version's tree. It is unpacked into a new version folder beside the running one, made durable,
// and then `current` is switched with one rename, so that a crash at any point leaves either the
// old or the new version in place, never a mix.
#include <cstdint>
#include <expected>
#include <filesystem>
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

struct InstallError {
  std::string reason;
  std::string text() const { return reason; }
};

// The install root of a program at `program` (its real path), or none when it does not run from
// an install tree: <root>/versions/<version>/bin/<name> with <root>/current a link into versions.
std::optional<std::filesystem::path> find_install_root(const std::filesystem::path& program);

// Unpacks the package into <root>/versions/<version>: regular files, folders and links that stay
// inside the tree only; no absolute names, no "..", no device files, no hard links; sizes bounded.
// Nothing is left behind on failure. Does not switch `current`.
std::expected<std::filesystem::path, InstallError> unpack_package(const std::filesystem::path& root,
                                                                  std::string_view version,
                                                                  std::span<const std::uint8_t> package,
                                                                  const PackageLimits& limits = {});

// Points <root>/current at versions/<version> with one rename.
std::expected<void, InstallError> switch_current(const std::filesystem::path& root, std::string_view version);

// Both steps; the program to start afterwards (<root>/current/bin/<program_name>), which must exist.
std::expected<std::filesystem::path, InstallError> install_package(const std::filesystem::path& root,
                                                                   std::string_view version,
                                                                   std::span<const std::uint8_t> package,
                                                                   std::string_view program_name,
                                                                   const PackageLimits& limits = {});

}  // namespace tn::update
