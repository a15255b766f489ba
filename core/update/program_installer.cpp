/*
 * Puts an update into the install tree the program runs from, then replaces the process with the
 * installed program. install finds the root from the running program's path, passes the package to
 * install_package and records the program it returns. restart uses that record, so it does
 * something only after a successful install.
 */
#include "core/update/program_installer.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>

namespace tn::update {

ProgramInstaller::ProgramInstaller(ProgramInstallerSeams seams) : seams_(std::move(seams)) {
  // An empty exec seam falls back to execv, so restart always has something to call.
  if (!seams_.exec) seams_.exec = exec_program;
}

std::expected<void, std::string> ProgramInstaller::install(const PendingUpdate& update) {
  auto root = find_install_root(seams_.program);
  if (!root) return std::unexpected("the program does not run from an install folder: " + seams_.program.string());
  InstallSeams install;
  install.running_program = seams_.program;
  // The package must hold a program under the running program's own file name.
  auto installed = install_package(*root, update.record.new_version, update.package, seams_.program.filename().string(),
                                   seams_.limits, install);
  if (!installed) return std::unexpected(installed.error().text());
  installed_ = *installed;
  return {};
}

void ProgramInstaller::restart() {
  if (installed_.empty()) return;
  if (seams_.before_restart) seams_.before_restart();
  std::vector<std::string> args = seams_.args;
  // With no recorded arguments, the new program gets its own path as argv[0] and nothing else.
  if (args.empty()) args.push_back(installed_.string());
  seams_.exec(installed_, args);
}

std::filesystem::path running_program() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  // The link names the file itself; through `current` it would already be resolved.
  return std::filesystem::weakly_canonical(path, error);
}

std::vector<std::string> running_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  // cmdline ends every argument with a NUL, so "a\0b\0" gives a and b with no empty last entry,
  // and an empty file gives no arguments.
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

void exec_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  // execv needs a null-terminated array; its pointers point into args, which outlives the call.
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
}

}  // namespace tn::update
