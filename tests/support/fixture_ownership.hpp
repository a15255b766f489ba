#pragma once
// Owners for a fixture tree, whoever runs the tests: the folders above the tree count as root's
// 0755 folders, the tree's own files and folders as root's with their real modes, except those
// given another owner.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "core/drive/helper_trust.hpp"

namespace tn::test {

inline drive::OwnershipReader fixture_ownership(const std::filesystem::path& tree,
                                                std::map<std::filesystem::path, uid_t> owners = {}) {
  const std::filesystem::path real_tree = std::filesystem::canonical(tree);
  std::map<std::filesystem::path, uid_t> real_owners;
  for (const auto& [path, owner] : owners) real_owners.emplace(std::filesystem::weakly_canonical(path), owner);
  return [real_tree, owners = std::move(real_owners)](
             const std::filesystem::path& path) -> std::expected<drive::PathOwnership, std::error_code> {
    const auto [end, _] = std::mismatch(real_tree.begin(), real_tree.end(), path.begin(), path.end());
    if (end != real_tree.end()) return drive::PathOwnership{0, S_IFDIR | 0755};
    auto real = drive::read_ownership(path);
    if (!real) return real;
    auto owner = owners.find(path);
    real->owner = owner == owners.end() ? 0 : owner->second;
    return real;
  };
}

}  // namespace tn::test
