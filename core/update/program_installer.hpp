#pragma once
// The installer of the running program: a verified package goes into a new version folder of
// the install tree the program runs from, `current` is switched, and the program is replaced by
// the new one, started with the same arguments. A program that does not run from an install
// tree cannot update itself and says so.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/update/package_install.hpp"
#include "core/update/update_flow.hpp"

namespace tn::update {

struct ProgramInstallerSeams {
  std::filesystem::path program;  // the running program's real path
  std::vector<std::string> args;  // its arguments, the program name first
  // Runs before the program is replaced (the windows' state is saved, as when they close).
  std::function<void()> before_restart;
  // Replaces the process; returns only when that failed. Default: execv.
  std::function<void(const std::filesystem::path& program, const std::vector<std::string>& args)> exec;
  PackageLimits limits;
};

class ProgramInstaller : public UpdateInstaller {
 public:
  explicit ProgramInstaller(ProgramInstallerSeams seams);

  std::expected<void, std::string> install(const PendingUpdate& update) override;
  void restart() override;

  // The program `restart` starts; empty before a successful install.
  const std::filesystem::path& installed_program() const { return installed_; }

 private:
  ProgramInstallerSeams seams_;
  std::filesystem::path installed_;
};

// The running program's real path (/proc/self/exe) and its arguments (/proc/self/cmdline).
std::filesystem::path running_program();
std::vector<std::string> running_arguments();

// execv with these arguments; returns only when it failed.
void exec_program(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace tn::update
