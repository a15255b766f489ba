/*
 * Holds the entry logic of both programs, with the process helpers kept in an unnamed namespace.
 * drive_helper_program connects helper_main to format_disk and run_program. diskpart_program
 * connects run_diskpart to the given disk layer, with tools run through run_program. Both turn any
 * exception into exit code 101.
 */
#include "helper/programs.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "core/data/usb_profiles.hpp"
#include "core/drive/helper_command_line.hpp"
#include "core/unexpected_failure.hpp"
#include "core/scan/text.hpp"
#include "helper/diskpart_interpreter.hpp"
#include "helper/format_disk.hpp"
#include "helper/helper_main.hpp"

namespace tn::helper {

namespace {

std::filesystem::path own_folder() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self.parent_path();
}

// pkexec tells us who asked; it is digits only when it comes from pkexec.
std::optional<std::uint32_t> invoking_uid() {
  const char* text = std::getenv("PKEXEC_UID");
  if (text == nullptr) return std::nullopt;
  return drive::read_helper_u32(text[0] == '+' ? "" : text);
}

// The script folder: root's own /run when we are root (as under pkexec), else the user's runtime
// folder; never the shared /tmp.
std::filesystem::path script_parent() {
  // Under root the script folder is /run; otherwise XDG_RUNTIME_DIR is used, and only when it is
  // absolute.
  if (::geteuid() == 0) return "/run";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return runtime;
  // Thrown inside io.format, so the catch below turns it into 101 with no result line.
  throw UnexpectedFailure("no private folder for the script");
}

bool write_out(std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

std::vector<std::string> words_after_name(int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  return words;
}

}  // namespace

int drive_helper_program(int argc, char** argv, std::unique_ptr<drive::DiskFactsLayer> disks) {
  try {
    const std::vector<std::string> words = words_after_name(argc, argv);
    for (const std::string& word : words) {
      // One bad word stops the helper before any command is read.
      if (!scan::is_valid_utf8(word)) throw UnexpectedFailure("a command-line word is not UTF-8 text");
    }
    FormatWorld world;
    world.disks = disks.get();
    world.sleeper = &runtime::system_sleeper();
    world.own_folder = own_folder();
    world.run = [](const std::filesystem::path& program, std::span<const std::string> arguments) {
      return drive::run_program(program, arguments);
    };
    HelperIo io;
    io.out = write_out;
    io.err = [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); };
    io.invoking_uid = invoking_uid();
    // The label and skeleton words reach format_disk unchanged; the script folder and setup size
    // are read only here, when a format actually runs.
    io.format = [&](std::uint32_t disk, std::string_view serial, std::uint64_t size, std::string_view label,
                    std::span<const std::string> skeleton) {
      world.script_parent = script_parent();
      world.fat32_setup_bytes = data::usb_profiles().fat32_setup_bytes;
      return format_disk(world, disk, serial, size, label, skeleton);
    };
    // id is looked for next to the helper first, then in PATH; when it cannot be found or started,
    // groups is none.
    io.groups = [&]() -> std::optional<std::string> {
      auto id = find_tool("id", world.own_folder);
      if (!id) return std::nullopt;
      const std::vector<std::string> arguments{id->string()};
      auto run = drive::run_program(*id, arguments);
      if (!run) return std::nullopt;
      return run->output;
    };
    return helper_main(words, io);
  } catch (const OutputFailed&) {
    std::fputs("threadnest-drive-helper: standard output could not be written\n", stderr);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "threadnest-drive-helper: stopped: %s\n", failure.what());
  } catch (...) {
    std::fputs("threadnest-drive-helper: stopped on an unexpected failure\n", stderr);
  }
  return 101;
}

int diskpart_program(int argc, char** argv, std::unique_ptr<drive::DiskFactsLayer> disks) {
  // sfdisk gets its layout on standard input; if it stops early we see its exit code instead.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    const std::vector<std::string> words = words_after_name(argc, argv);
    DiskpartWorld world;
    world.disks = disks.get();
    world.run = [](const std::filesystem::path& program, std::span<const std::string> arguments,
                   std::string_view input) { return drive::run_program(program, arguments, input); };
    // The diskpart world also gets the pkexec user read from the environment.
    world.invoking_uid = invoking_uid();
    std::string out;
    const int code = run_diskpart(words, world, out);
    // Output is written only after the run, so a failed write gives 101 even after success.
    if (!write_out(out)) return 101;
    return code;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "threadnest-diskpart: stopped: %s\n", failure.what());
  } catch (...) {
    std::fputs("threadnest-diskpart: stopped on an unexpected failure\n", stderr);
  }
  return 101;
}

}  // namespace tn::helper
