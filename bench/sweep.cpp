// Sweeps a drive folder of 50,000 files in 2,000 folders (a third of the files to remove: hidden
// leftovers by name and prefix, and non-designs), then has find -delete remove the same files
// from a fresh copy. Also times list_drives over a fixture machine of 64 disks with 4
// partitions each. The trees live in /dev/shm where there is one.
// Fixture records are written with designated initializers that leave the rest at its default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/drive/linux/linux_drives.hpp"
#include "core/usb/drive_sweep.hpp"
#include "tests/support/disk_fixtures.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFolders = 2000;
constexpr int kFilesPerFolder = 25;

fs::path make_base() {
  fs::path parent = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (parent / "bench-sweep.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void touch(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  ::close(fd);
}

// Files that stay: designs and companions; files that go: one of every third name.
int make_tree(const fs::path& root) {
  int to_remove = 0;
  for (int f = 0; f < kFolders; ++f) {
    fs::path folder = root / fmt::format("group{:02}", f % 40) / fmt::format("folder{:04}", f);
    fs::create_directories(folder);
    for (int i = 0; i < kFilesPerFolder; ++i) {
      std::string name;
      switch ((f * kFilesPerFolder + i) % 9) {
        case 0: name = fmt::format("notes{}.txt", i); break;
        case 3: name = i % 2 == 0 ? fmt::format("._design{}.pes", i) : fmt::format("photo{}.JPG", i); break;
        case 6: name = i % 2 == 0 ? "Thumbs.db" : fmt::format("readme{}", i); break;
        case 1: name = fmt::format("design{}.inf", i); break;
        default: name = fmt::format("design{}.pes", i); break;
      }
      if (fs::exists(folder / name)) name = fmt::format("design{}b.pes", i);
      touch(folder / name);
    }
  }
  // Count what the find expression below will take, so that both sides remove the same set.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string n = e.path().filename().string();
    bool go = n.ends_with(".txt") || n.starts_with("._") || n == "Thumbs.db" || n.ends_with(".JPG") ||
              n.find('.') == std::string::npos;
    if (go) ++to_remove;
  }
  return to_remove;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double list_drives_ms(const fs::path& base) {
  tn::test::DiskFixture machine(base / "machine");
  for (std::uint32_t d = 0; d < 64; ++d) {
    // Every disk number in use: sda to sdbd, then cards mmcblk0 to mmcblk7.
    const std::string name = *tn::drive::linux_disks::disk_name_of(d);
    machine.add_disk({.name = name,
                      .major = 65,
                      .minor = d * 16,
                      .sectors = 62521344,
                      .udev = {{"ID_BUS", "usb"}, {"ID_SERIAL_SHORT", name}, {"ID_PART_TABLE_TYPE", "dos"}}});
    std::string first;
    for (std::uint32_t p = 1; p <= 4; ++p) {
      auto part = machine.add_partition(
          name, {.number = p, .sectors = 15000000, .udev = {{"ID_FS_TYPE", "vfat"}, {"ID_FS_VERSION", "FAT32"}}});
      if (p == 1) first = part;
    }
    machine.mount(65, d * 16 + 1, "/media/ann/" + name, "vfat", "/dev/" + first);
  }
  tn::drive::LinuxDrivesOptions options;
  options.root = machine.root();
  options.fat32_setup_bytes = 34359738368;
  tn::drive::LinuxDrives drives(options);
  (void)drives.list_drives();  // warm the caches once
  constexpr int kRounds = 20;
  auto start = Clock::now();
  std::size_t listed = 0;
  for (int i = 0; i < kRounds; ++i) listed += drives.list_drives()->size();
  double ms = seconds_since(start) * 1000 / kRounds;
  fmt::print("list_drives over 64 disks with 4 partitions: {:.2f} ms ({} listed)\n", ms, listed / kRounds);
  return ms;
}

}  // namespace

int main() {
  fs::path base = make_base();
  fs::path mine = base / "sweep";
  fs::path theirs = base / "find";
  int to_remove = make_tree(mine);
  make_tree(theirs);
  const int files = kFolders * kFilesPerFolder;
  fmt::print("tree: {} files in {} folders, {} to remove\n", files, kFolders, to_remove);

  ::sync();
  auto start = Clock::now();
  auto counts = tn::usb::sweep_drive(mine, true);
  double sweep_s = seconds_since(start);
  if (!counts || counts->removed != static_cast<std::uint32_t>(to_remove) || counts->failed != 0) {
    fmt::print("sweep removed {} (expected {}), failed {}\n", counts ? counts->removed : 0, to_remove,
               counts ? counts->failed : 0);
    return 1;
  }

  std::string command = fmt::format(
      "find '{}' -type f \\( -name '*.txt' -o -name '._*' -o -name 'Thumbs.db' -o -name '*.JPG' -o ! -name '*.*' \\) "
      "-delete",
      theirs.string());
  start = Clock::now();
  if (std::system(command.c_str()) != 0) return 1;
  double find_s = seconds_since(start);
  fmt::print("sweep: {:.3f} s, find -delete: {:.3f} s\n", sweep_s, find_s);

  list_drives_ms(base);
  fs::remove_all(base);
  fmt::print("sweep 50k files: {:.0f} files/s (ratio {:.2f} to find -delete)\n", files / sweep_s, find_s / sweep_s);
  return 0;
}
