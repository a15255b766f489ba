/*
 * Connects the drive helper's command handling to the real system. It checks that every
 * command-line word is UTF-8, then builds a FormatWorld and a HelperIo whose callbacks reach the
 * disk layer, run_program and standard output. The words then go to helper_main. Any exception,
 * OutputFailed included, ends with one line on standard error and exit code 101.
 */
#include "helper/programs.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "core/data/usb_profiles.hpp"
#include "core/drive/helper_command_line.hpp"
#include "core/text/utf8.hpp"
#include "core/unexpected_failure.hpp"
#include "helper/format_disk.hpp"
#include "helper/helper_main.hpp"
#include "helper/process_context.hpp"

namespace tn::helper {

namespace {

// The script folder: root's own /run when we are root (as under pkexec), else the user's runtime
// folder; never the shared /tmp.
std::filesystem::path script_parent() {
  if (::geteuid() == 0) return "/run";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative runtime folder is refused; the throw happens inside io.format, so it ends the
  // helper with 101 and no result is written.
  if (runtime != nullptr && runtime[0] == '/') return runtime;
  throw UnexpectedFailure("no private folder for the script");
}

}  // namespace

int drive_helper_program(int argc, char** argv, std::unique_ptr<drive::DiskFactsLayer> disks) {
  try {
    const std::vector<std::string> words = words_after_name(argc, argv);
    for (const std::string& word : words) {
      // One bad word stops the helper before any command is read.
      if (!tn::text::is_valid_utf8(word)) throw UnexpectedFailure("a command-line word is not UTF-8 text");
    }
    FormatWorld world;
    world.disks = disks.get();
    world.own_folder = own_folder();
    world.run = [](const std::filesystem::path& program, std::span<const std::string> arguments) {
      return drive::run_program(program, arguments);
    };
    HelperIo io;
    // write_out flushes, so a full pipe or closed output shows up here as false.
    io.out = write_out;
    io.err = [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); };
    io.invoking_uid = invoking_uid();
    // The script folder and setup size are looked up only when a format runs, so the elevation
    // command needs neither.
    io.format = [&](std::uint32_t disk, std::string_view serial, std::uint64_t size, std::string_view label,
                    std::optional<std::uint64_t> sequence) {
      world.script_parent = script_parent();
      world.fat32_setup_bytes = data::usb_profiles().fat32_setup_bytes;
      return format_disk(world, disk, serial, size, label, sequence);
    };
    // id is looked for next to the helper first, then in PATH; its raw output goes back, and
    // helper_main turns it into text.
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

}  // namespace tn::helper
