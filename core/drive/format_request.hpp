#pragma once
// The desktop program's side of a format: check the chosen disk against a fresh listing, find the
// drive helper, start it with rights to format (pkexec, an argument vector), wait for it and read
// its result file from our private temporary folder.
//
//   PkexecLauncher pkexec;
//   FormatHelperSetup setup{own_program_path(), private_temp_dir(), &pkexec};
//   auto bytes = format_with_helper(listing, request, setup);
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "core/drive/drive_backend.hpp"
#include "core/drive/drive_error.hpp"
#include "core/drive/drive_info.hpp"
#include "core/drive/helper_trust.hpp"

namespace tn::drive {

struct FormatRequest {
  std::uint32_t disk_number = 0;
  std::string serial;
  std::uint64_t size_bytes = 0;
  std::string label;
  std::vector<std::string> skeleton;
};

// Starts the helper and waits for it, without a time limit.
class ElevatedLauncher {
 public:
  virtual ~ElevatedLauncher() = default;
  // For a launcher that runs the helper as root, where the helper a system install put in place
  // is looked for first and how a helper is checked: only one that no other user can change is
  // started. Null when the helper runs with our own rights.
  virtual const HelperTrust* root_trust() const = 0;
  // The helper's exit code (pkexec's own 126 or 127 when it refused), or why it could not start.
  virtual std::expected<int, std::error_code> run(const std::filesystem::path& helper,
                                                  std::span<const std::string> arguments) = 0;
};

// The program's launcher: "/usr/bin/pkexec <helper> <arguments...>", so the system asks the user.
class PkexecLauncher final : public ElevatedLauncher {
 public:
  explicit PkexecLauncher(std::filesystem::path pkexec = "/usr/bin/pkexec", HelperTrust trust = {})
      : pkexec_(std::move(pkexec)), trust_(std::move(trust)) {}
  const HelperTrust* root_trust() const override { return &trust_; }
  std::expected<int, std::error_code> run(const std::filesystem::path& helper,
                                          std::span<const std::string> arguments) override;

 private:
  std::filesystem::path pkexec_;
  HelperTrust trust_;
};

// Starts the helper as it is, with our own rights (tests, and a helper run by hand): the helper
// beside the program, unchecked, since it gains no rights over ours.
class DirectLauncher final : public ElevatedLauncher {
 public:
  const HelperTrust* root_trust() const override { return nullptr; }
  std::expected<int, std::error_code> run(const std::filesystem::path& helper,
                                          std::span<const std::string> arguments) override;
};

struct FormatHelperSetup {
  // The running program's executable; an error when the system could not say.
  std::expected<std::filesystem::path, std::error_code> program;
  // Our private temporary folder (made with mode 0700 when missing); never the shared /tmp.
  std::filesystem::path temp_folder;
  ElevatedLauncher* launcher = nullptr;
};

// The executable of the running program (/proc/self/exe).
std::expected<std::filesystem::path, std::error_code> own_program_path();

// The helper beside the program, else in the folder above the program's folder; only a regular
// file counts.
std::optional<std::filesystem::path> find_drive_helper(const std::filesystem::path& program);
// The helper at `system_helper` when that is a regular file, else as above.
std::optional<std::filesystem::path> find_drive_helper(const std::filesystem::path& program,
                                                       const std::filesystem::path& system_helper);

// The words after the helper's path; with a disk sequence number, "--diskseq" and that number
// after the documented words, so that the helper formats only that very disk.
std::vector<std::string> helper_format_arguments(const FormatRequest& request, const std::filesystem::path& result,
                                                 std::optional<std::uint64_t> disk_sequence = std::nullopt);

// `listing` is a fresh list_drives. The new partition's size in bytes, or: gone, changed (before
// anything starts), io (no program path, no private temporary folder), format_failed "helper missing" /
// "drive helper not trusted" (to run as root, and some user could change it: logged with the fix) /
// "launch {errno}", permission_denied (pkexec refused: 126 or 127 and no result file), and the
// helper's own answer.
std::expected<std::uint64_t, DriveError> format_with_helper(std::span<const DriveInfo> listing,
                                                            const FormatRequest& request,
                                                            const FormatHelperSetup& setup);

// What follows the checks of the chosen disk: find and start the helper, wait, read its answer.
std::expected<std::uint64_t, DriveError> launch_format_helper(const FormatRequest& request,
                                                              const FormatHelperSetup& setup,
                                                              std::optional<std::uint64_t> disk_sequence);

// The same after a fresh listing from `drives` (whose error, if any, is the answer).
std::expected<std::uint64_t, DriveError> format_with_helper(DriveBackend& drives, const FormatRequest& request,
                                                            const FormatHelperSetup& setup);

// Reads the helper's answer: the exit code and the result file's text (empty when missing).
std::expected<std::uint64_t, DriveError> helper_outcome(int exit_code, std::string_view result_text);

}  // namespace tn::drive
