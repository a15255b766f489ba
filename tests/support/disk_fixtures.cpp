/*
 * Builds a fake machine's disk view under a fixture root: sysfs device folders with their
 * attribute files and relative symlinks, udev database records, and the text of /proc/partitions,
 * /proc/self/mountinfo and /proc/swaps. DiskFixture keeps the lines of each proc file in memory
 * and rewrites the whole file after each change, so the files always match those vectors. devices_
 * maps each block name to its folder and numbers. add_partition and add_stacked look names up
 * there, so a disk must be added before its partitions or the devices stacked on it. remove_disk
 * uses the same map to drop a disk together with its partitions, links, udev records and mounts.
 */
#include "tests/support/disk_fixtures.hpp"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

namespace tn::test {
namespace fs = std::filesystem;
namespace {

// The kernel's escapes for a path in mountinfo and swaps.
std::string escaped(const std::string& path) {
  std::string out;
  for (char c : path) {
    // Each space, tab, newline or backslash becomes a backslash and three octal digits: a space
    // (32) gives "\040" and a backslash (92) gives "\134". Every other byte passes through
    // unchanged.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      out += fmt::format("\\{:03o}", static_cast<unsigned char>(c));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The link holds a path relative to its own folder, so the tree still resolves when read through
// another root. Any existing link is removed first, with errors ignored, so linking the same name
// again replaces it instead of making create_directory_symlink fail.
void relative_symlink(const fs::path& target, const fs::path& link) {
  fs::create_directories(link.parent_path());
  std::error_code ec;
  fs::remove(link, ec);
  fs::create_directory_symlink(target.lexically_relative(link.parent_path()), link);
}

}  // namespace

void write_fixture_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // Truncation makes every rewrite replace the whole file. Binary mode keeps the text byte for
  // byte.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Fires when the file could not be opened or the write failed.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The listing folders and all three proc files exist before any disk is added. At this point
// mountinfo is empty, and swaps and partitions hold only their header lines.
DiskFixture::DiskFixture(fs::path root) : root_(std::move(root)) {
  fs::create_directories(root_ / "sys" / "block");
  fs::create_directories(root_ / "sys" / "class" / "block");
  fs::create_directories(root_ / "sys" / "dev" / "block");
  fs::create_directories(root_ / "run" / "udev" / "data");
  write_mounts();
  write_swaps();
  write_partitions();
}

// Registers a block device everywhere a reader looks it up: /sys/block for whole disks only, a
// /proc/partitions line, /sys/class/block/<name> and /sys/dev/block/<major>:<minor>.
void DiskFixture::link_block(const std::string& name, const Device& device, bool whole_disk, std::uint64_t sectors) {
  if (whole_disk) relative_symlink(device.folder, root_ / "sys" / "block" / name);
  // /proc/partitions counts 1 KiB blocks, so the 512-byte sectors are halved: 62521344 sectors
  // give 31260672. The fields are padded to widths 4, 7 and 10.
  partition_lines_.emplace_back(name, fmt::format("{:4} {:7} {:10} {}", device.major, device.minor, sectors / 2, name));
  write_partitions();
  relative_symlink(device.folder, root_ / "sys" / "class" / "block" / name);
  relative_symlink(device.folder, root_ / "sys" / "dev" / "block" / fmt::format("{}:{}", device.major, device.minor));
  devices_[name] = device;
}

// Writes the record b<major>:<minor> with one E: line per property, in key order, between fixed
// S:, I:, G:, Q: and V: lines. With no properties no file is written, so the device has no record
// at all.
void DiskFixture::write_udev(std::uint32_t major, std::uint32_t minor,
                             const std::map<std::string, std::string>& properties) {
  if (properties.empty()) return;
  std::string text = "S:disk/by-id/fixture\nI:1\n";
  for (const auto& [key, value] : properties) text += "E:" + key + "=" + value + "\n";
  text += "G:systemd\nQ:systemd\nV:1\n";
  write_fixture_file(root_ / "run" / "udev" / "data" / fmt::format("b{}:{}", major, minor), text);
}

std::uint64_t DiskFixture::add_disk(const FixtureDisk& disk) {
  // Each disk gets its own host number, used in the USB port, mmc host and SCSI host names, so two
  // disks never share a parent folder.
  int host = next_host_++;
  fs::path devices = root_ / "sys" / "devices";
  fs::path parent;  // the SCSI device, the block device's "device"
  switch (disk.bus) {
    case FixtureDisk::Bus::usb: {
      // The USB device folder gets idVendor, busnum and, when given, serial. The SCSI device sits
      // below its interface, host and target folders.
      fs::path usb = devices / "pci0000:00" / "0000:00:14.0" / "usb2" / fmt::format("2-{}", host);
      write_fixture_file(usb / "idVendor", "0781\n");
      write_fixture_file(usb / "busnum", "2\n");
      if (!disk.usb_serial.empty()) write_fixture_file(usb / "serial", disk.usb_serial + "\n");
      parent = usb / fmt::format("2-{}:1.0", host) / fmt::format("host{}", host) / fmt::format("target{}:0:0", host) /
               fmt::format("{}:0:0:0", host);
      break;
    }
    case FixtureDisk::Bus::pci:
      parent =
          devices / "pci0000:00" / "0000:00:1c.0" / fmt::format("mmc_host{}", host) / fmt::format("mmc{}:0001", host);
      break;
    case FixtureDisk::Bus::ata:
      parent = devices / "pci0000:00" / "0000:00:1f.2" / fmt::format("ata{}", host) / fmt::format("host{}", host) /
               fmt::format("target{}:0:0", host) / fmt::format("{}:0:0:0", host);
      break;
    case FixtureDisk::Bus::virtual_device: parent = devices / "virtual"; break;
  }
  fs::path folder = parent / "block" / disk.name;
  if (disk.bus == FixtureDisk::Bus::virtual_device) folder = devices / "virtual" / "block" / disk.name;
  write_fixture_file(folder / "dev", fmt::format("{}:{}\n", disk.major, disk.minor));
  write_fixture_file(folder / "size", fmt::format("{}\n", disk.sectors));
  write_fixture_file(folder / "removable", disk.removable ? "1\n" : "0\n");
  // A nonzero given number is used as is; otherwise next_diskseq_ is used. Either way
  // next_diskseq_ moves past the number used, so an automatic number always exceeds every number
  // used so far. Given 5 first, the next automatic one is 6.
  const std::uint64_t diskseq = disk.diskseq != 0 ? disk.diskseq : next_diskseq_;
  next_diskseq_ = std::max(next_diskseq_, diskseq + 1);
  write_fixture_file(folder / "diskseq", fmt::format("{}\n", diskseq));
  if (disk.bus != FixtureDisk::Bus::virtual_device) {
    if (disk.write_vendor) {
      // Vendor and model are written with trailing spaces before the newline, so a reader has to
      // trim them.
      write_fixture_file(parent / "vendor", disk.vendor + "  \n");
      write_fixture_file(parent / "model", disk.model + "    \n");
    }
    // The block folder's "device" link leads readers to the parent, and from there up through the
    // bus folders.
    relative_symlink(parent, folder / "device");
  }
  // Both folders exist even while empty; add_stacked later links into holders.
  fs::create_directories(folder / "holders");
  fs::create_directories(folder / "slaves");
  link_block(disk.name, Device{folder, disk.major, disk.minor, {}}, true, disk.sectors);
  write_udev(disk.major, disk.minor, disk.udev);
  return diskseq;
}

void DiskFixture::remove_disk(const std::string& name) {
  // Names are collected first because erasing from devices_ while iterating over it would break
  // the loop. This catches the disk itself and every device whose disk field names it, that is,
  // its partitions. An unknown name collects nothing, so only the proc files are rewritten.
  std::vector<std::string> gone;
  for (const auto& [device_name, device] : devices_) {
    if (device_name == name || device.disk == name) gone.push_back(device_name);
  }
  for (const auto& device_name : gone) {
    // A copy is taken because the entry is erased further down.
    const Device device = devices_.at(device_name);
    std::error_code ec;
    fs::remove(root_ / "sys" / "block" / device_name, ec);
    fs::remove(root_ / "sys" / "class" / "block" / device_name, ec);
    fs::remove(root_ / "sys" / "dev" / "block" / fmt::format("{}:{}", device.major, device.minor), ec);
    fs::remove(root_ / "run" / "udev" / "data" / fmt::format("b{}:{}", device.major, device.minor), ec);
    std::erase_if(partition_lines_, [&](const auto& line) { return line.first == device_name; });
    std::erase_if(mount_lines_, [&](const MountLine& m) { return m.major == device.major && m.minor == device.minor; });
    devices_.erase(device_name);
    // Only the disk's own folder is removed recursively. Partition folders are nested inside it,
    // so they go with it.
    if (device_name == name) fs::remove_all(device.folder, ec);
  }
  // Each proc file is rewritten once, after all removals.
  write_partitions();
  write_mounts();
}

std::string DiskFixture::add_partition(const std::string& disk, FixturePartition partition) {
  // at() throws std::out_of_range when the disk was never added.
  const Device& whole = devices_.at(disk);
  bool digit = !disk.empty() && disk.back() >= '0' && disk.back() <= '9';
  // "sdb" with number 1 gives "sdb1"; "mmcblk0" ends in a digit, so it gives "mmcblk0p1".
  std::string name = disk + (digit ? "p" : "") + std::to_string(partition.number);
  // With a disk minor of 16 and number 1, the default minor is 17.
  std::uint32_t minor = partition.minor != 0 ? partition.minor : whole.minor + partition.number;
  fs::path folder = whole.folder / name;
  write_fixture_file(folder / "dev", fmt::format("{}:{}\n", whole.major, minor));
  write_fixture_file(folder / "partition", fmt::format("{}\n", partition.number));
  write_fixture_file(folder / "start", fmt::format("{}\n", partition.start));
  write_fixture_file(folder / "size", fmt::format("{}\n", partition.sectors));
  fs::create_directories(folder / "holders");
  // The disk field lets remove_disk find the partition. whole_disk is false, so no /sys/block link
  // is made.
  link_block(name, Device{folder, whole.major, minor, disk}, false, partition.sectors);
  write_udev(whole.major, minor, partition.udev);
  return name;
}

void DiskFixture::add_stacked(const std::string& name, std::uint32_t major, std::uint32_t minor,
                              const std::vector<std::string>& members, const std::string& dm_name) {
  fs::path folder = root_ / "sys" / "devices" / "virtual" / "block" / name;
  write_fixture_file(folder / "dev", fmt::format("{}:{}\n", major, minor));
  // This fixed size appears in /proc/partitions as 1048576 blocks.
  write_fixture_file(folder / "size", "2097152\n");
  write_fixture_file(folder / "removable", "0\n");
  if (!dm_name.empty()) write_fixture_file(folder / "dm" / "name", dm_name + "\n");
  fs::create_directories(folder / "slaves");
  // Each member gets a two-way link: slaves/<member> here points to the member, and holders/<name>
  // in the member points back. Every member must already be in devices_.
  for (const auto& member : members) {
    const Device& below = devices_.at(member);
    relative_symlink(below.folder, folder / "slaves" / member);
    relative_symlink(folder, below.folder / "holders" / name);
  }
  link_block(name, Device{folder, major, minor, {}}, true, 2097152);
}

void DiskFixture::add_loop(const std::string& name, std::uint32_t major, std::uint32_t minor,
                           const std::string& backing_file) {
  fs::path folder = root_ / "sys" / "devices" / "virtual" / "block" / name;
  write_fixture_file(folder / "dev", fmt::format("{}:{}\n", major, minor));
  write_fixture_file(folder / "size", "2097152\n");
  write_fixture_file(folder / "removable", "0\n");
  // The backing file's path goes in loop/backing_file with a trailing newline. The size is the
  // same fixed value add_stacked uses.
  write_fixture_file(folder / "loop" / "backing_file", backing_file + "\n");
  fs::create_directories(folder / "slaves");
  link_block(name, Device{folder, major, minor, {}}, true, 2097152);
}

void DiskFixture::mount(std::uint32_t major, std::uint32_t minor, const std::string& mount_point,
                        const std::string& fs_type, const std::string& source, const std::string& fs_root,
                        const std::string& super_options) {
  // Mount IDs start at 20, and each ID also serves as the peer group in "shared:". The parent ID
  // is always 1.
  int id = next_mount_id_++;
  // The device numbers are kept beside the line so remove_disk can drop it. The first call
  // mount(8, 17, "/media/ann/STICK") gives "20 1 8:17 / /media/ann/STICK rw,relatime shared:20 -
  // vfat none rw". An empty source is written as "none". fs_type and super_options are not
  // escaped.
  mount_lines_.push_back(MountLine{
      major, minor,
      fmt::format("{} 1 {}:{} {} {} rw,relatime shared:{} - {} {} {}", id, major, minor, escaped(fs_root),
                  escaped(mount_point), id, fs_type, source.empty() ? "none" : escaped(source), super_options)});
  write_mounts();
}

void DiskFixture::add_swap(const std::string& file_name, const std::string& type) {
  // Only the file name is escaped. Size, used (0) and priority (-2) are fixed, and the fields are
  // separated by tabs as in the header.
  swap_lines_.push_back(fmt::format("{}\t\t\t\t{}\t\t8388604\t\t0\t\t-2", escaped(file_name), type));
  write_swaps();
}

void DiskFixture::write_mountinfo_text(const std::string& text) {
  // This bypasses mount_lines_. The next mount or remove_disk rewrites the file from mount_lines_,
  // and this text is lost.
  write_fixture_file(root_ / "proc" / "self" / "mountinfo", text);
}

void DiskFixture::write_mounts() {
  std::string text;
  // Every line ends in a newline; with no mounts the file is empty.
  for (const auto& line : mount_lines_) text += line.text + "\n";
  write_fixture_file(root_ / "proc" / "self" / "mountinfo", text);
}

void DiskFixture::write_swaps() {
  std::string text = "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n";
  for (const auto& line : swap_lines_) text += line + "\n";
  write_fixture_file(root_ / "proc" / "swaps", text);
}

void DiskFixture::write_partitions() {
  std::string text = "major minor  #blocks  name\n\n";
  // Lines keep the order in which devices were linked.
  for (const auto& line : partition_lines_) text += line.second + "\n";
  write_fixture_file(root_ / "proc" / "partitions", text);
}

}  // namespace tn::test
