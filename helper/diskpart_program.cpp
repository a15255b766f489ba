/*
 * Builds the real world for the diskpart interpreter and runs it on the program's words. The whole
 * output is written to standard output only at the end. Any exception or failed write gives 101, a
 * code the interpreter itself never returns.
 */
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "helper/diskpart_interpreter.hpp"
#include "helper/process_context.hpp"
#include "helper/programs.hpp"

namespace tn::helper {

int diskpart_program(int argc, char** argv, std::unique_ptr<drive::DiskFactsLayer> disks, DeviceOpener open_device) {
  // sfdisk gets its layout on standard input; if it stops early we see its exit code instead.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    const std::vector<std::string> words = words_after_name(argc, argv);
    DiskpartWorld world;
    world.disks = disks.get();
    world.open_device = std::move(open_device);
    world.run = [](const std::filesystem::path& program, std::span<const std::string> arguments,
                   std::string_view input) { return drive::run_program(program, arguments, input); };
    std::string out;
    const int code = run_diskpart(words, world, out);
    // Because writing happens after the run, a failed write turns even a finished format into 101.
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
