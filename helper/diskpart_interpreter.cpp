#include "helper/diskpart_interpreter.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/drive/helper_command_line.hpp"
#include "core/drive/small_file.hpp"

namespace tn::helper {

namespace {

constexpr std::size_t kMaxScriptBytes = 4096;
constexpr std::uint64_t kPartitionStart = 1 << 20;
// Never written: its pages stay the kernel's shared zero page, so nothing is filled to write zeros.
char zero_mebibyte[kPartitionStart];

struct Failure {
  std::string text;
};

std::optional<std::string> read_script_file(const std::string& path) {
  return drive::read_small_file(path, kMaxScriptBytes);
}

// The disk must still be the removable USB disk the user chose, and not one of the system's.
std::optional<Failure> check_disk(const drive::DiskFacts& facts, const DiskpartArguments& arguments) {
  if (!facts.usb || !facts.removable || facts.size_bytes == 0) return Failure{"The disk is not a removable USB disk."};
  if (facts.system_disk) return Failure{"The disk holds the running system."};
  if (facts.serial != arguments.serial || facts.size_bytes != arguments.size) {
    return Failure{"The disk is not the one that was chosen."};
  }
  return std::nullopt;
}

class Interpreter {
 public:
  Interpreter(const drive::DiskpartScript& script, const DiskpartArguments& arguments, DiskpartWorld& world,
              std::string& out)
      : script_(script), arguments_(arguments), world_(world), out_(out) {}

  int run() {
    out_ += "Threadnest DiskPart\n\n";
    if (auto failed = steps()) {
      out_ += fmt::format("\nDiskPart has encountered an error: {}\n", failed->text);
      return 1;
    }
    return 0;
  }

 private:
  std::optional<Failure> steps() {
    auto selected = world_.disks->describe_disk(script_.disk);
    if (!selected) return Failure{fmt::format("There is no disk {}.", script_.disk)};
    if (auto bad = check_disk(*selected, arguments_)) return bad;
    facts_ = *selected;
    out_ += fmt::format("Disk {} is now the selected disk.\n\n", script_.disk);
    if (world_.after_select) world_.after_select();

    if (!facts_.image) {
      // noerr: a disk that refuses to drop its read-only flag fails later, with a clearer error.
      tool("/usr/sbin/blockdev", {"--setrw", facts_.device.string()});
    }
    out_ += "Disk attributes cleared successfully.\n\n";

    // The number may name another disk by now: look again, right before anything is written.
    auto again = world_.disks->describe_disk(script_.disk);
    if (!again) return Failure{fmt::format("There is no disk {}.", script_.disk)};
    if (auto bad = check_disk(*again, arguments_)) return bad;
    if (again->device != facts_.device || again->image != facts_.image) {
      return Failure{"The disk is not the one that was chosen."};
    }
    facts_ = *again;
    for (const auto& mount : facts_.mounts) {
      if (auto failed = tool("/usr/bin/umount", {mount.string()})) {
        return Failure{fmt::format("The volume at {} is in use.", mount.string())};
      }
    }
    if (auto failed = zero_ends()) return failed;
    out_ += "DiskPart succeeded in cleaning the disk.\n\n";
    out_ += "DiskPart successfully converted the selected disk to MBR format.\n\n";

    if (auto failed = partition()) return failed;
    out_ += "DiskPart succeeded in creating the specified partition.\n\n";

    if (auto failed = format()) return failed;
    out_ += "  100 percent completed\n\nDiskPart successfully formatted the volume.\n\n";

    if (facts_.image) {
      out_ += "The volume of an image file is not mounted.\n\n";
    } else {
      if (auto failed = assign()) return failed;
      out_ += "DiskPart successfully assigned the drive letter or mount point.\n\n";
    }
    out_ += "Leaving DiskPart...\n";
    return std::nullopt;
  }

  std::optional<Failure> tool(const std::string& program, std::vector<std::string> arguments,
                              std::string_view input = {}, std::string* output = nullptr) {
    arguments.insert(arguments.begin(), program);
    auto run = world_.run(program, arguments, input);
    if (!run) return Failure{fmt::format("{} could not be started: {}", program, run.error().message())};
    if (output != nullptr) *output = run->output;
    if (run->exit_code != 0) {
      std::string why = run->errors;
      while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
      if (auto nl = why.rfind('\n'); nl != std::string::npos) why = why.substr(nl + 1);
      return Failure{fmt::format("{} failed ({}): {}", program, run->exit_code, why)};
    }
    return std::nullopt;
  }

  std::optional<Failure> partition() {
    std::string layout = "label: dos\n";
    if (script_.size_mib) {
      layout += fmt::format("start=1MiB, size={}MiB, type=c\n", *script_.size_mib);
    } else {
      layout += "start=1MiB, type=c\n";
    }
    std::vector<std::string> arguments{"--wipe", "always", "--wipe-partitions", "always"};
    if (facts_.image) {
      arguments.push_back("--no-reread");
      arguments.push_back("--no-tell-kernel");
    }
    arguments.push_back(facts_.device.string());
    if (auto failed = tool("/usr/sbin/sfdisk", arguments, layout)) return failed;
    return read_partition();
  }

  // Like diskpart's clean: the first and the last MiB of the disk are zeroed, which takes the MBR,
  // a GPT and its backup, and the start of any file system with them.
  std::optional<Failure> zero_ends() {
    // On a block device O_EXCL also fails while anything still holds the disk open or mounted.
    const int fd = ::open(facts_.device.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (facts_.image ? 0 : O_EXCL));
    if (fd < 0) return Failure{fmt::format("The disk could not be opened: {}", std::strerror(errno))};
    auto zero_at = [&](std::uint64_t offset, std::uint64_t length) {
      // In an image file a hole reads as zeros and costs no writing.
      if (facts_.image && ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                                      static_cast<off_t>(length)) == 0) {
        return true;
      }
      std::uint64_t done = 0;
      while (done < length) {
        const ssize_t n = ::pwrite(
            fd, zero_mebibyte, static_cast<std::size_t>(std::min<std::uint64_t>(length - done, sizeof zero_mebibyte)),
            static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::uint64_t>(n);
      }
      return true;
    };
    const std::uint64_t size = facts_.size_bytes;
    bool good = zero_at(0, std::min(size, kPartitionStart));
    if (good && size > 2 * kPartitionStart) good = zero_at(size - kPartitionStart, kPartitionStart);
    // No fsync here: sfdisk and mkfs.fat write through the same cache after us and flush the
    // disk when they end.
    const int error = errno;
    ::close(fd);
    if (!good) return Failure{fmt::format("The disk could not be cleaned: {}", std::strerror(error))};
    return std::nullopt;
  }

  // Where sfdisk put the partition: the first entry of the MBR it wrote.
  std::optional<Failure> read_partition() {
    const int fd = ::open(facts_.device.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Failure{"The new partition could not be read back."};
    unsigned char mbr[512];
    const bool read = ::pread(fd, mbr, sizeof mbr, 0) == static_cast<ssize_t>(sizeof mbr);
    int logical = 512;
    if (!facts_.image && ::ioctl(fd, BLKSSZGET, &logical) != 0) logical = 0;
    ::close(fd);
    auto le32 = [&](std::size_t at) {
      return std::uint64_t{mbr[at]} | (std::uint64_t{mbr[at + 1]} << 8) | (std::uint64_t{mbr[at + 2]} << 16) |
             (std::uint64_t{mbr[at + 3]} << 24);
    };
    if (!read || logical <= 0 || mbr[510] != 0x55 || mbr[511] != 0xAA || mbr[0x1BE + 4] != 0x0C) {
      return Failure{"The new partition could not be read back."};
    }
    sector_size_ = static_cast<std::uint64_t>(logical);
    start_sector_ = le32(0x1BE + 8);
    sectors_ = le32(0x1BE + 12);
    if (start_sector_ * sector_size_ != kPartitionStart || sectors_ == 0) {
      return Failure{"The new partition is not at 1 MiB."};
    }
    return std::nullopt;
  }

  std::optional<Failure> format() {
    std::vector<std::string> arguments{"-F", "32", "-n", script_.label, "-S", std::to_string(sector_size_)};
    if (facts_.image) {
      // The partition is formatted in place inside the image; the boot sector records where it
      // starts, as it would on a disk.
      arguments.insert(arguments.end(), {"-h", std::to_string(start_sector_), "--offset", std::to_string(start_sector_),
                                         facts_.device.string(), std::to_string(sectors_ * sector_size_ / 1024)});
    } else {
      tool("/usr/bin/udevadm", {"settle"});
      partition_device_ = partition_node(facts_.device);
      arguments.push_back(partition_device_.string());
    }
    return tool("/usr/sbin/mkfs.fat", arguments);
  }

  // The kernel names the first partition of sdb "sdb1" and of mmcblk0 or nvme0n1 "...p1".
  static std::filesystem::path partition_node(const std::filesystem::path& disk) {
    std::string name = disk.string();
    if (!name.empty() && name.back() >= '0' && name.back() <= '9') name += 'p';
    return name + "1";
  }

  // Mounts the volume where the user's removable drives go (/media/<user>/<label>), owned by them.
  std::optional<Failure> assign() {
    const uid_t uid = world_.invoking_uid ? static_cast<uid_t>(*world_.invoking_uid) : ::getuid();
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
      return Failure{"The user to mount the volume for is not known."};
    }
    const gid_t gid = found->pw_gid;
    const std::filesystem::path user_folder = world_.media_root / found->pw_name;
    if (::mkdir(user_folder.c_str(), 0750) == 0) {
      if (::chown(user_folder.c_str(), 0, gid) != 0) return Failure{"The mount folder could not be prepared."};
    } else if (errno != EEXIST) {
      return Failure{"The mount folder could not be made."};
    }
    struct stat st {};
    if (::lstat(user_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) {
      return Failure{"The mount folder is not ours."};
    }
    std::filesystem::path point;
    for (int n = 0; n < 100 && point.empty(); ++n) {
      std::filesystem::path candidate = user_folder / (n == 0 ? script_.label : fmt::format("{}{}", script_.label, n));
      if (::mkdir(candidate.c_str(), 0700) == 0)
        point = candidate;
      else if (errno != EEXIST)
        return Failure{"The mount folder could not be made."};
    }
    if (point.empty()) return Failure{"No free mount folder was found."};
    const std::string options =
        fmt::format("uid={},gid={},shortname=mixed,utf8=1,showexec,flush,nodev,nosuid,umask=0077", uid, gid);
    if (auto failed =
            tool("/usr/bin/mount", {"-t", "vfat", "-o", options, partition_device_.string(), point.string()})) {
      ::rmdir(point.c_str());
      return failed;
    }
    return std::nullopt;
  }

  const drive::DiskpartScript& script_;
  const DiskpartArguments& arguments_;
  DiskpartWorld& world_;
  std::string& out_;
  drive::DiskFacts facts_;
  std::filesystem::path partition_device_;
  std::uint64_t sector_size_ = 512;
  std::uint64_t start_sector_ = 0;
  std::uint64_t sectors_ = 0;
};

}  // namespace

std::optional<DiskpartArguments> read_diskpart_arguments(std::span<const std::string> words) {
  if (words.size() != 6 || words[0] != "/s" || words[2] != "--serial" || words[4] != "--size") return std::nullopt;
  auto size = drive::read_helper_u64(words[5]);
  if (!size || words[1].empty()) return std::nullopt;
  return DiskpartArguments{words[1], words[3], *size};
}

int run_diskpart_script(const drive::DiskpartScript& script, const DiskpartArguments& arguments, DiskpartWorld& world,
                        std::string& out) {
  return Interpreter(script, arguments, world, out).run();
}

int run_diskpart(std::span<const std::string> words, DiskpartWorld& world, std::string& out) {
  auto arguments = read_diskpart_arguments(words);
  if (!arguments) {
    out += "usage: threadnest-diskpart /s SCRIPT --serial SERIAL --size BYTES\n";
    return 2;
  }
  auto text = read_script_file(arguments->script_path);
  if (!text) {
    out += "DiskPart has encountered an error: the script could not be read.\n";
    return 2;
  }
  auto script = drive::read_diskpart_script(*text);
  if (!script) {
    out += fmt::format("DiskPart has encountered an error: line {} of the script: {}.\n", script.error().line,
                       script.error().reason);
    return 2;
  }
  return run_diskpart_script(*script, *arguments, world, out);
}

}  // namespace tn::helper
