#pragma once
// The cases of how long and how deep a package's names may be, shared by the program's install
// and the install script, which keep one rule.
#include <cstddef>
#include <string>
#include <vector>

namespace tn::test {

struct PackageNameCase {
  const char* name;
  std::string entry;  // a file's name in the package
  bool taken;
};

// For a tree whose absolute path has `tree_bytes` bytes, under a path limit of `max_path_bytes`
// (the terminating NUL counted).
inline std::vector<PackageNameCase> package_name_cases(std::size_t tree_bytes, std::size_t max_path_bytes) {
  // The tree's path, a "/" and the NUL come before the name's own bytes; the name is made of
  // folders of 200 bytes and a file that makes up the rest.
  auto name_of_size = [&](std::size_t size) {
    std::string name;
    while (size - name.size() > 200) name += std::string(199, 'd') + '/';
    return name + std::string(size - name.size(), 'f');
  };
  auto nested = [](std::size_t depth) {
    std::string name;
    for (std::size_t i = 1; i < depth; ++i) name += "d/";
    return name + "f";
  };
  std::string five_thousand;
  for (int i = 0; i < 25; ++i) five_thousand += std::string(200, 'a') + '/';
  const std::size_t at_limit = max_path_bytes - tree_bytes - 2;
  return {
      {"a path at the limit", name_of_size(at_limit), true},
      {"one byte over", name_of_size(at_limit + 1), false},
      {"25 folders of 200 bytes", five_thousand + "f", false},
      {"64 levels", nested(64), true},
      {"65 levels", nested(65), false},
      {"a part longer than a name may be", "share/" + std::string(256, 'n'), false},
  };
}

}  // namespace tn::test
