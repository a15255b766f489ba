#pragma once
// Runs the built desktop program as a process of its own, through env(1) so that a test can take
// variables away (the display, say), with the user folders in a sandbox, and reads its daily log.
// Header only: the log's reader is the desktop program's, which only its tests link.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/diagnostics/diagnostics.hpp"
#include "app/startup.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::test {

inline std::filesystem::path desktop_program() {
  return std::filesystem::path(TN_BINARY_DIR) / "app/threadnest_desktop";
}

// The folders a user's program keeps things in, all in the sandbox (the runtime folder private,
// as the program expects it).
class UserFolders {
 public:
  explicit UserFolders(const Sandbox& sandbox) : root_(sandbox.path("user")) {
    for (const char* folder : {"data", "cache", "config", "runtime", "home"}) {
      std::filesystem::create_directories(root_ / folder);
    }
    chmod((root_ / "runtime").c_str(), 0700);
  }
  std::filesystem::path runtime() const { return root_ / "runtime"; }
  std::vector<std::string> environment() const {
    return {"XDG_DATA_HOME=" + (root_ / "data").string(), "XDG_CACHE_HOME=" + (root_ / "cache").string(),
            "XDG_CONFIG_HOME=" + (root_ / "config").string(), "XDG_RUNTIME_DIR=" + (root_ / "runtime").string(),
            "HOME=" + (root_ / "home").string()};
  }
  // The last lines of the program's daily log (those of every process that shares the folders).
  std::string log_tail() const {
    const std::string data = (root_ / "data").string();
    return app::diagnostics::log_tail(app::log_dir_for(data.c_str(), root_ / "home"));
  }

 private:
  std::filesystem::path root_;
};

// The words that start the program with these user folders, without the variables `unset` and
// with `set` ("NAME=value") as well; word 0 is env(1).
inline std::vector<std::string> program_words(const UserFolders& folders, const std::vector<std::string>& unset = {},
                                              const std::vector<std::string>& set = {}) {
  std::vector<std::string> words{"/usr/bin/env"};
  for (const auto& name : unset) {
    words.push_back("-u");
    words.push_back(name);
  }
  for (const auto& setting : folders.environment()) words.push_back(setting);
  words.insert(words.end(), set.begin(), set.end());
  words.push_back(desktop_program().string());
  return words;
}

}  // namespace tn::test
