/*
 * Carries out a format from the desktop side. It checks the chosen disk against a listing, finds
 * the helper (the system copy first for a root launcher, then beside the program, then one folder
 * up), checks a root helper's trust and launches it through setup's launcher. The result file path
 * lives in a folder made private first. After the run the file is checked, read and deleted in
 * that order. The exit code and its JSON then become either the partition size or a DriveError.
 */
#include "core/drive/format_request.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/drive/drive_backend.hpp"
#include "core/drive/helper_command_line.hpp"
#include "core/drive/random_name.hpp"
#include "core/drive/run_program.hpp"
#include "core/drive/small_file.hpp"
#include "core/drive/volume_label.hpp"
#include "core/json/strict_reader.hpp"
#include "core/log/log.hpp"
#include "core/runtime/try.hpp"

namespace tn::drive {

namespace {

// Log target for the untrusted-helper warning.
constexpr tn::log::Target kDriveLog{"threadnest_desktop::drive"};

// Far above any answer the helper writes; a larger file is not its answer.
constexpr std::size_t kMaxResultBytes = 64 * 1024;

// Keeps only the exit code of run_program's result; a start failure passes up as the error.
std::expected<int, std::error_code> run_waiting(const std::filesystem::path& program,
                                                std::span<const std::string> arguments) {
  auto run = TN_TRY(run_program(program, arguments));
  return run.exit_code;
}

// stat follows links, so a link to a regular file counts; an empty path is refused before stat
// runs.
bool names_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The result file's bytes: a regular file we do not follow a link to; empty when anything is off.
std::string read_result_file(const std::filesystem::path& path) {
  // Any failure of read_small_file gives the empty string, which helper_outcome reads as an answer
  // with no fields.
  return read_small_file(path, kMaxResultBytes).value_or(std::string());
}

// lstat, so a link or an unreadable file at the path still counts as written; this is what tells
// pkexec's refusal from a helper that answered.
bool result_file_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// create_directories succeeds on an existing folder, so an existing folder is checked and set to
// 0700 too.
std::error_code make_private_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return error;
  struct stat st {};
  // A link in place of the folder is refused before anything is changed through it.
  if (::lstat(folder.c_str(), &st) != 0) return {errno, std::generic_category()};
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  // Set even on a folder that already existed, whatever mode it had.
  if (::chmod(folder.c_str(), 0700) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace

std::expected<int, std::error_code> PkexecLauncher::run(const std::filesystem::path& helper,
                                                        std::span<const std::string> arguments) {
  // argv[0] is pkexec itself, then the helper path, then the arguments.
  std::vector<std::string> words{pkexec_.string(), helper.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return run_waiting(pkexec_, words);
}

std::expected<int, std::error_code> DirectLauncher::run(const std::filesystem::path& helper,
                                                        std::span<const std::string> arguments) {
  // argv[0] is the helper path; it runs with our own rights.
  std::vector<std::string> words{helper.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return run_waiting(helper, words);
}

std::expected<std::filesystem::path, std::error_code> own_program_path() {
  std::error_code error;
  // On Linux this link names the running executable.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error);
  return path;
}

// For /opt/tn/bin/tn this tries /opt/tn/bin/threadnest-drive-helper, then
// /opt/tn/threadnest-drive-helper.
std::optional<std::filesystem::path> find_drive_helper(const std::filesystem::path& program) {
  const std::filesystem::path folder = program.parent_path();
  const std::filesystem::path beside = folder / kHelperFileName;
  if (names_regular_file(beside)) return beside;
  // The folder above needs two parents: the program's folder and one more.
  if (folder.has_relative_path() && folder.parent_path() != folder) {
    const std::filesystem::path above = folder.parent_path() / kHelperFileName;
    if (names_regular_file(above)) return above;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_drive_helper(const std::filesystem::path& program,
                                                       const std::filesystem::path& system_helper) {
  // The system helper wins whenever it is a regular file, whatever lies beside the program.
  if (names_regular_file(system_helper)) return system_helper;
  return find_drive_helper(program);
}

std::vector<std::string> helper_format_arguments(const FormatRequest& request, const std::filesystem::path& result,
                                                 std::optional<std::uint64_t> disk_sequence) {
  // Each value is a word of its own: nothing in a serial can reach another option.
  std::vector<std::string> words{"format",
                                 "--disk",
                                 std::to_string(request.disk_number),
                                 "--serial",
                                 request.serial,
                                 "--size",
                                 std::to_string(request.size_bytes),
                                 "--label",
                                 volume_label(request.label, kLabelLength, kDefaultLabel),
                                 "--skeleton",
                                 join_skeleton(request.skeleton),
                                 "--result",
                                 result.string()};
  // Without a sequence number the words follow the usage line exactly.
  if (disk_sequence) {
    words.emplace_back("--diskseq");
    words.push_back(std::to_string(*disk_sequence));
  }
  return words;
}

// The text is parsed whatever the exit code; only an object is read, so unparsable or non-object
// text acts like an empty file.
std::expected<std::uint64_t, DriveError> helper_outcome(int exit_code, std::string_view result_text) {
  using Kind = DriveError::Kind;
  auto parsed = json::parse(result_text);
  const json::Value* value = parsed && parsed->type() == json::Type::Object ? &*parsed : nullptr;
  // A nonzero exit maps three known codes to their kinds; any other code, or none, becomes
  // format_failed with the helper's detail string or empty text. Exit 1 with
  // {"code":"io","detail":"x"} gives format_failed "x".
  if (exit_code != 0) {
    const json::Value* code = value ? value->find("code") : nullptr;
    if (code != nullptr && code->type() == json::Type::String) {
      if (code->as_string() == "busy") return std::unexpected(DriveError::of(Kind::busy));
      if (code->as_string() == "not_removable") return std::unexpected(DriveError::of(Kind::not_removable));
      if (code->as_string() == "changed") return std::unexpected(DriveError::of(Kind::changed));
    }
    const json::Value* detail = value ? value->find("detail") : nullptr;
    return std::unexpected(DriveError::format_failed(
        detail != nullptr && detail->type() == json::Type::String ? detail->as_string() : std::string()));
  }
  // On exit 0, a missing or non-unsigned partitionBytes gives 0 rather than an error.
  const json::Value* bytes = value ? value->find("partitionBytes") : nullptr;
  if (bytes != nullptr && bytes->type() == json::Type::Unsigned) return bytes->as_u64();
  return 0;
}

std::expected<std::uint64_t, DriveError> format_with_helper(std::span<const DriveInfo> listing,
                                                            const FormatRequest& request,
                                                            const FormatHelperSetup& setup) {
  using Kind = DriveError::Kind;
  // The first listed drive with the requested number is taken; later duplicates are not looked at.
  const DriveInfo* drive = nullptr;
  for (const DriveInfo& candidate : listing) {
    if (candidate.disk_number == request.disk_number) {
      drive = &candidate;
      break;
    }
  }
  if (drive == nullptr) return std::unexpected(DriveError::of(Kind::gone));
  // Serial and size must match what the page was shown; name and label are not compared.
  if (drive->serial != request.serial || drive->size_bytes != request.size_bytes) {
    return std::unexpected(DriveError::of(Kind::changed));
  }
  // No disk sequence here, so the helper gets no --diskseq.
  return launch_format_helper(request, setup, std::nullopt);
}

std::expected<std::uint64_t, DriveError> launch_format_helper(const FormatRequest& request,
                                                              const FormatHelperSetup& setup,
                                                              std::optional<std::uint64_t> disk_sequence) {
  using Kind = DriveError::Kind;
  // A missing program path becomes an io error.
  const auto program = TN_TRY_MAP(setup.program, DriveError::io);
  const HelperTrust* as_root = setup.launcher->root_trust();
  // A root launcher looks for the system helper first; a direct launcher looks only beside or
  // above the program.
  auto helper = as_root ? find_drive_helper(program, as_root->system_helper) : find_drive_helper(program);
  if (!helper) return std::unexpected(DriveError::format_failed("helper missing"));
  if (as_root) {
    // Whoever could change the file, or a folder above it, would choose what runs as root.
    auto trusted = trusted_program(*helper, as_root->read);
    if (!trusted) {
      tn::log::warn(kDriveLog, "drive helper not trusted",
                    {{"path", helper->string()},
                     {"reason", trusted.error().text()},
                     {"fix", fmt::format("install it as root: scripts/install --system, which puts it in {}",
                                         as_root->system_helper.parent_path().string())}});
      return std::unexpected(DriveError::format_failed("drive helper not trusted"));
    }
    // The canonical path the check returned is what gets launched, not the path that was found.
    helper = std::move(*trusted);
  }

  // The folder must be private before a path inside it is handed to the helper.
  if (auto error = make_private_folder(setup.temp_folder)) return std::unexpected(DriveError::io(error));
  // Each run gets a fresh name, so one run never reads another's answer.
  const std::filesystem::path result = setup.temp_folder / fmt::format("threadnest-format-{}.json", random_uuid_hex());
  const std::vector<std::string> arguments = helper_format_arguments(request, result, disk_sequence);

  auto exit_code = setup.launcher->run(*helper, arguments);
  // A launch failure keeps only the numeric error value, e.g. "launch 2".
  if (!exit_code)
    return std::unexpected(DriveError::format_failed(fmt::format("launch {}", exit_code.error().value())));

  // Existence is taken before reading and both before the unlink, since after it nothing shows
  // that the helper answered.
  const bool wrote = result_file_exists(result);
  const std::string text = read_result_file(result);
  ::unlink(result.c_str());
  // pkexec answers 126 when the user dismissed the prompt or was not allowed, 127 when it could
  // not authorise at all; the helper never uses these codes and always writes its answer first.
  if ((*exit_code == 126 || *exit_code == 127) && !wrote) {
    return std::unexpected(DriveError::of(Kind::permission_denied));
  }
  // Any other exit, including 126 or 127 with a result file, is read as the helper's own answer.
  return helper_outcome(*exit_code, text);
}

std::expected<std::uint64_t, DriveError> format_with_helper(DriveBackend& drives, const FormatRequest& request,
                                                            const FormatHelperSetup& setup) {
  // A listing failure returns the backend's DriveError unchanged.
  auto listing = TN_TRY(drives.list_drives());
  return format_with_helper(listing, request, setup);
}

}  // namespace tn::drive
