/*
 * Checks the words of our diskpart program's command line, reads and parses the script file, and
 * then runs the script against one disk through the world's disk layer and device opener. Every
 * message for the user is added to one output string. run_diskpart returns 2 before any disk is
 * touched when the words, the file or the script are bad. Otherwise an Interpreter runs select,
 * clear attributes, a second check, clean, create partition and format in that order. The first
 * failing step stops the run, and its text becomes the error line with code 1.
 */
#include "helper/diskpart_interpreter.hpp"

#include <fmt/format.h>

#include "core/drive/helper_command_line.hpp"
#include "core/drive/small_file.hpp"

namespace tn::helper {

namespace {

// Byte cap handed to read_small_file; whenever reading fails, run_diskpart prints one error line
// and returns 2.
constexpr std::size_t kMaxScriptBytes = 4096;

struct Failure {
  std::string text;
};

// The disk must still be the removable USB disk the user chose, and not one of the system's.
std::optional<Failure> check_disk(const drive::DiskFacts& facts, const DiskpartArguments& arguments) {
  // A size of zero counts as not removable, so a reader with no medium is refused before the
  // identity checks.
  if (!facts.usb || !facts.removable || facts.size_bytes == 0) return Failure{"The disk is not a removable USB disk."};
  if (facts.system_disk) return Failure{"The disk holds the running system."};
  // Two sticks of one make can share serial and size; the kernel's sequence number they never share.
  if (facts.sequence != arguments.sequence || facts.serial != arguments.serial || facts.size_bytes != arguments.size) {
    return Failure{"The disk is not the one that was chosen."};
  }
  return std::nullopt;
}

// Holds only references, so the script, arguments, world and out must outlive it;
// run_diskpart_script builds it as a temporary and calls run once.
class Interpreter {
 public:
  Interpreter(const drive::DiskpartScript& script, const DiskpartArguments& arguments, DiskpartWorld& world,
              std::string& out)
      : script_(script), arguments_(arguments), world_(world), out_(out) {}

  int run() {
    out_ += "Threadnest DiskPart\n\n";
    // The messages of steps already done stay in out ahead of the error line, so the user sees how
    // far the run got before it stopped.
    if (auto failed = steps()) {
      out_ += fmt::format("\nDiskPart has encountered an error: {}\n", failed->text);
      return 1;
    }
    return 0;
  }

 private:
  std::optional<Failure> steps() {
    // An empty answer from the disk layer means that no disk has the script's number.
    auto selected = world_.disks->describe_disk(script_.disk);
    if (!selected) return Failure{fmt::format("There is no disk {}.", script_.disk)};
    if (auto bad = check_disk(*selected, arguments_)) return bad;
    // The device is opened from the facts of this first look, and it gets the world's run so that
    // it can start tools.
    std::unique_ptr<DiskDevice> device = world_.open_device(*selected, world_.run);
    out_ += fmt::format("Disk {} is now the selected disk.\n\n", script_.disk);
    // Left empty by the programs shown, so nothing is called there; tests use it to swap disks
    // between the two checks.
    if (world_.after_select) world_.after_select();

    device->clear_read_only();
    out_ += "Disk attributes cleared successfully.\n\n";

    // The number may name another disk by now: look again, right before anything is written.
    auto again = world_.disks->describe_disk(script_.disk);
    if (!again) return Failure{fmt::format("There is no disk {}.", script_.disk)};
    if (auto bad = check_disk(*again, arguments_)) return bad;
    // The same number, serial, size and sequence could still come with another device node;
    // comparing device with the first look ties clean to the device that was opened.
    if (again->device != selected->device) return Failure{"The disk is not the one that was chosen."};
    // clean gets the facts of the second look, not those of the first.
    if (auto cleaned = device->clean(*again); !cleaned) return Failure{cleaned.error()};
    out_ += "DiskPart succeeded in cleaning the disk.\n\n";
    out_ += "DiskPart successfully converted the selected disk to MBR format.\n\n";

    // size_mib comes from the script; the place returned here is what format_fat32 then formats
    // with the script's label.
    auto place = device->create_partition(script_.size_mib);
    if (!place) return Failure{place.error()};
    out_ += "DiskPart succeeded in creating the specified partition.\n\n";

    if (auto formatted = device->format_fat32(*place, script_.label); !formatted) return Failure{formatted.error()};
    out_ += "  100 percent completed\n\nDiskPart successfully formatted the volume.\n\n";

    // "assign": the desktop program has the volume mounted for the user, as the user.
    out_ += "The new volume is left for the desktop to mount.\n\n";
    out_ += "Leaving DiskPart...\n";
    return std::nullopt;
  }

  const drive::DiskpartScript& script_;
  const DiskpartArguments& arguments_;
  DiskpartWorld& world_;
  std::string& out_;
};

}  // namespace

// Needs exactly eight words with the flags at even positions. For example, "/s F --serial S --size
// 1024 --diskseq 7" gives {F, S, 1024, 7}. An empty script path is refused, but an empty serial is
// not.
std::optional<DiskpartArguments> read_diskpart_arguments(std::span<const std::string> words) {
  if (words.size() != 8 || words[0] != "/s" || words[2] != "--serial" || words[4] != "--size" ||
      words[6] != "--diskseq") {
    return std::nullopt;
  }
  auto size = drive::read_helper_u64(words[5]);
  auto sequence = drive::read_helper_u64(words[7]);
  if (!size || !sequence || words[1].empty()) return std::nullopt;
  return DiskpartArguments{words[1], words[3], *size, *sequence};
}

int run_diskpart_script(const drive::DiskpartScript& script, const DiskpartArguments& arguments, DiskpartWorld& world,
                        std::string& out) {
  return Interpreter(script, arguments, world, out).run();
}

// Each of the three early returns gives 2 with no disk step run.
int run_diskpart(std::span<const std::string> words, DiskpartWorld& world, std::string& out) {
  auto arguments = read_diskpart_arguments(words);
  if (!arguments) {
    out += "usage: threadnest-diskpart /s SCRIPT --serial SERIAL --size BYTES --diskseq N\n";
    return 2;
  }
  auto text = drive::read_small_file(arguments->script_path, kMaxScriptBytes);
  if (!text) {
    out += "DiskPart has encountered an error: the script could not be read.\n";
    return 2;
  }
  // A parse failure carries the script line and the reason, and both are shown to the user.
  auto script = drive::read_diskpart_script(*text);
  if (!script) {
    out += fmt::format("DiskPart has encountered an error: line {} of the script: {}.\n", script.error().line,
                       script.error().reason);
    return 2;
  }
  return run_diskpart_script(*script, *arguments, world, out);
}

}  // namespace tn::helper
