/*
 * Describes whole disks and their mounted volumes from files under a root folder: sysfs
 * attributes, /proc/partitions, /proc/self/mountinfo and the udev database. It falls back to
 * libblkid when udev names no partition table or file system. BlockFiles reads the mount table and
 * the kernel's block list once and keeps the udev and sys/block folders open; describe_disk and
 * disk_volume take their data from it. describe_disk comes first: disk_volume and the mount
 * helpers match mount entries against the device numbers and partition names it fills in.
 * disk_number_of and disk_name_of turn kernel disk names into numbers and back.
 */
#include "core/drive/linux/block_devices.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/drive/drive_info.hpp"
#include "core/drive/linux/blkid_probe.hpp"
#include "core/text/ascii.hpp"

namespace tn::drive::linux_disks {
namespace fs = std::filesystem;
namespace {

std::string trimmed(std::string_view text) { return std::string(tn::text::trim_ascii_space(text)); }

// Accepts only a whole decimal number: "12" gives 12, while "", "12 " and "-1" give none, and a
// value beyond 2^64-1 fails as out of range.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> read_number(const fs::path& file) {
  auto text = read_attribute(file);
  return text ? parse_unsigned(*text) : std::nullopt;
}

// Reads the open file to its end and closes it. A read that returns less than asked is the end
// for the small files read here (sysfs attributes give their whole text at once, the udev
// database is regular files), which spares a second read per file; the kernel's lists are read
// to the end (read_whole_descriptor).
std::optional<std::string> read_descriptor(int fd, bool short_read_ends = true) {
  std::string text;
  char buffer[4096];
  for (;;) {
    // A read interrupted by a signal is retried; any other error closes the descriptor and yields
    // none, so the descriptor is closed on every path.
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(got));
    // With short_read_ends, a 100-byte attribute ends after one read, since 100 is less than 4096;
    // a full 4096-byte chunk always asks again, and a zero read ends both modes.
    if (got == 0 || (short_read_ends && static_cast<std::size_t>(got) < sizeof buffer)) break;
  }
  ::close(fd);
  return text;
}

std::optional<std::string> read_whole_descriptor(int fd) { return read_descriptor(fd, false); }

// A small file below an open folder, trimmed; none when it cannot be read.
std::optional<std::string> attribute_at(int folder, const char* relative) {
  // The path is resolved relative to the folder descriptor and may reach into a subfolder, as with
  // "device/vendor" or "sdb1/start".
  int fd = ::openat(folder, relative, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto text = read_descriptor(fd);
  if (!text) return std::nullopt;
  return trimmed(*text);
}

std::optional<std::uint64_t> number_at(int folder, const char* relative) {
  auto text = attribute_at(folder, relative);
  return text ? parse_unsigned(*text) : std::nullopt;
}

// The number of a partition named after its disk as the kernel names them: the disk's name, a
// "p" when that ends in a digit, and the number ("sdb1", "nvme0n1p1").
std::optional<std::uint32_t> partition_number(std::string_view disk, std::string_view name) {
  // Disk "sdb" and name "sdb1" leave "1", giving 1; "nvme0n1" and "nvme0n1p2" leave "p2", then
  // "2". The first digit must be 1 to 9, so "sdb0", "sdb01" and "sdba" give none.
  if (!name.starts_with(disk)) return std::nullopt;
  std::string_view rest = name.substr(disk.size());
  if (!disk.empty() && disk.back() >= '0' && disk.back() <= '9') {
    if (!rest.starts_with('p')) return std::nullopt;
    rest.remove_prefix(1);
  }
  if (rest.empty() || rest.front() < '1' || rest.front() > '9') return std::nullopt;
  std::uint32_t number = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return number;
}

std::uint64_t sectors_to_bytes(std::uint64_t sectors) {
  constexpr std::uint64_t kSector = 512;
  // Saturates instead of wrapping: any count above UINT64_MAX / 512 would overflow the product.
  return sectors > UINT64_MAX / kSector ? UINT64_MAX : sectors * kSector;
}

// udev's "_ENC" form when it is there (it keeps the bytes), else the plain property.
std::string udev_text(const UdevRecord& record, std::string_view key) {
  // For "ID_VENDOR" the key "ID_VENDOR_ENC" is tried first, and its escapes are decoded before
  // trimming.
  std::string encoded_key = std::string(key) + "_ENC";
  if (record.has(encoded_key)) return trimmed(decode_udev_escapes(record.get(encoded_key)));
  return trimmed(record.get(key));
}

bool is_usb_device_folder(const fs::path& folder) {
  std::error_code ec;
  // A folder holding both idVendor and busnum is taken as a USB device; otherwise its subsystem
  // link must end in "usb" and idVendor must be there.
  if (fs::exists(folder / "idVendor", ec) && fs::exists(folder / "busnum", ec)) return true;
  auto subsystem = fs::read_symlink(folder / "subsystem", ec);
  return !ec && subsystem.filename() == "usb" && fs::exists(folder / "idVendor", ec);
}

struct Ancestry {
  bool usb = false;
  std::string serial;
};

// Walks up from the disk's device folder: the disk is on USB when a USB device lies on the way.
Ancestry usb_ancestry(const fs::path& root, const fs::path& disk_folder) {
  Ancestry out;
  std::error_code ec;
  // Both paths are resolved because sys/block entries are links into the devices tree; a failure
  // to resolve either leaves the result false with no serial.
  fs::path sys = fs::weakly_canonical(root / "sys", ec);
  if (ec) return out;
  fs::path here = fs::canonical(disk_folder, ec);
  if (ec) return out;
  // The walk happens only when every component of the resolved sys folder is a prefix of the
  // disk's resolved folder.
  auto [sys_end, here_end] = std::mismatch(sys.begin(), sys.end(), here.begin(), here.end());
  if (sys_end != sys.end()) return out;  // not below <root>/sys
  // The walk starts above the disk's own folder and stops at sys. The parent check ends it at the
  // filesystem root. Only the nearest USB device is used, with its serial when readable.
  for (fs::path p = here.parent_path(); p != sys && p.has_relative_path(); p = p.parent_path()) {
    if (is_usb_device_folder(p)) {
      out.usb = true;
      if (auto serial = read_attribute(p / "serial")) out.serial = *serial;
      break;
    }
    if (p == p.parent_path()) break;
  }
  return out;
}

// Among the entries for the device, one mounting the file system's root "/" wins over mounts of a
// subfolder; otherwise the first in table order is returned.
std::optional<MountEntry> mount_of(DeviceNumber device, const std::vector<MountEntry>& mounts) {
  const MountEntry* first = nullptr;
  for (const auto& m : mounts) {
    if (m.device != device) continue;
    if (m.root == "/") return m;
    if (first == nullptr) first = &m;
  }
  if (first != nullptr) return *first;
  return std::nullopt;
}

bool is_media_mount(std::string_view mount_point) {
  // The trailing slash means a mount at "/media" itself does not count, only folders below it.
  return mount_point.starts_with("/media/") || mount_point.starts_with("/run/media/");
}

// `udev` is the record of the mounted device.
bool removable_mount(const DiskDescription& disk, const MountEntry& mount, const UdevRecord& udev) {
  // All three conditions must hold: a media folder, no system hint on the disk, and no
  // UDISKS_SYSTEM=1 on the mounted device.
  return is_media_mount(mount.mount_point) && !disk.system_hint && udev.get("UDISKS_SYSTEM") != "1";
}

bool belongs_to(const DiskDescription& disk, DeviceNumber device) {
  if (disk.device == device) return true;
  return std::any_of(disk.partitions.begin(), disk.partitions.end(),
                     [&](const PartitionDescription& p) { return p.device == device; });
}

}  // namespace

// Kernel lists such as mountinfo can come in several short reads, so this reads until a zero read.
std::optional<std::string> read_text_file(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return read_whole_descriptor(fd);
}

std::optional<std::string> read_attribute(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto text = read_descriptor(fd);
  if (!text) return std::nullopt;
  return trimmed(*text);
}

bool is_virtual_block_name(std::string_view name) {
  // Matched by prefix: any name starting with one of these, such as "loop0" or "md127", counts as
  // virtual.
  constexpr std::array<std::string_view, 7> kVirtual = {"loop", "ram", "zram", "sr", "dm-", "md", "nbd"};
  return std::any_of(kVirtual.begin(), kVirtual.end(), [&](std::string_view p) { return name.starts_with(p); });
}

std::optional<std::uint32_t> disk_number_of(std::string_view name) {
  constexpr std::string_view kScsi = "sd";
  constexpr std::string_view kMmc = "mmcblk";
  // "mmcblk3" gives 56 + 3 = 59; a number reaching kMaxDisks is refused.
  if (name.starts_with(kMmc)) {
    std::string_view digits = name.substr(kMmc.size());
    // One digit: the eight numbers left above the SCSI disks; "mmcblk0boot0" and the like are
    // parts of a card, not cards.
    if (digits.size() != 1 || digits[0] < '0' || digits[0] > '9') return std::nullopt;
    const std::uint32_t index = static_cast<std::uint32_t>(digits[0] - '0');
    if (kScsiDisks + index >= kMaxDisks) return std::nullopt;
    return kScsiDisks + index;
  }
  if (!name.starts_with(kScsi)) return std::nullopt;
  std::string_view letters = name.substr(kScsi.size());
  // The kernel writes the index in letters as a spreadsheet numbers its columns: a to z, then aa.
  if (letters.empty() || letters.size() > 2) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : letters) {
    if (c < 'a' || c > 'z') return std::nullopt;
    value = value * 26 + static_cast<std::uint32_t>(c - 'a' + 1);
  }
  const std::uint32_t index = value - 1;
  if (index >= kScsiDisks) return std::nullopt;
  return index;
}

std::optional<std::string> disk_name_of(std::uint32_t number) {
  if (number >= kMaxDisks) return std::nullopt;
  if (number >= kScsiDisks) return fmt::format("mmcblk{}", number - kScsiDisks);
  std::string letters;
  // The inverse of disk_number_of. For 26, value 27 gives 'a' from 26%26; then value (27-1)/26 = 1
  // gives 'a' again; then value 0 stops, giving "sdaa". For 55, the result is "bd".
  for (std::uint32_t value = number + 1; value > 0; value = (value - 1) / 26) {
    letters.insert(letters.begin(), static_cast<char>('a' + (value - 1) % 26));
  }
  return "sd" + letters;
}

std::vector<NumberedDisk> numbered_disks(const fs::path& root) {
  std::vector<NumberedDisk> disks;
  std::error_code ec;
  // An iterator error ends the loop quietly, so an unreadable folder gives an empty list.
  for (fs::directory_iterator it(root / "sys" / "block", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (auto number = disk_number_of(name)) disks.push_back(NumberedDisk{*number, std::move(name)});
  }
  // Directory order is unspecified, hence the sort by number.
  std::sort(disks.begin(), disks.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
  return disks;
}

std::optional<std::uint64_t> attached_disk_sequence(const fs::path& root, std::string_view name) {
  // Names that could step out of sys/block, or name the folder itself, are refused before any path
  // is built.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return std::nullopt;
  const int folder = ::open((root / "sys" / "block" / std::string(name)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return std::nullopt;
  // A disk without a readable diskseq still counts as attached and reports 0.
  const std::uint64_t sequence = number_at(folder, "diskseq").value_or(0);
  ::close(folder);
  return sequence;
}

std::string partition_name(std::string_view disk, std::uint32_t number) {
  const bool digit = !disk.empty() && disk.back() >= '0' && disk.back() <= '9';
  return fmt::format("{}{}{}", disk, digit ? "p" : "", number);
}

BlockFiles::BlockFiles(fs::path root) : root_(std::move(root)) {
  // A file that cannot be read leaves its member empty. blocks_ is sorted by name because
  // kernel_block and kernel_partitions binary-search it.
  if (auto text = read_text_file(root_ / "proc" / "self" / "mountinfo")) mounts_ = parse_mountinfo(*text);
  if (auto text = read_text_file(root_ / "proc" / "partitions")) {
    blocks_ = parse_partitions(*text);
    std::sort(blocks_.begin(), blocks_.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  }
  // Either folder may stay at -1, which udev_record and open_disk_folder test before use.
  udev_folder_ = ::open((root_ / "run" / "udev" / "data").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  block_folder_ = ::open((root_ / "sys" / "block").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

BlockFiles::~BlockFiles() {
  if (udev_folder_ >= 0) ::close(udev_folder_);
  if (block_folder_ >= 0) ::close(block_folder_);
}

int BlockFiles::open_disk_folder(std::string_view name) const {
  if (block_folder_ < 0 || name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return -1;
  }
  return ::openat(block_folder_, std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

UdevRecord BlockFiles::udev_record(DeviceNumber device) const {
  if (udev_folder_ < 0) return {};
  char name[32];
  // The record file is "b" plus major:minor, as in "b8:17"; format_to_n writes at most 31
  // characters, so the terminator always fits in the 32 bytes.
  auto end = fmt::format_to_n(name, sizeof name - 1, "b{}:{}", device.major, device.minor).out;
  *end = '\0';
  int fd = ::openat(udev_folder_, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  auto text = read_descriptor(fd);
  return text ? parse_udev_record(*text) : UdevRecord{};
}

const KernelBlock* BlockFiles::kernel_block(std::string_view name) const {
  auto found = std::lower_bound(blocks_.begin(), blocks_.end(), name,
                                [](const KernelBlock& b, std::string_view n) { return b.name < n; });
  return found != blocks_.end() && found->name == name ? &*found : nullptr;
}

std::optional<std::vector<const KernelBlock*>> BlockFiles::kernel_partitions(std::string_view disk) const {
  auto at = std::lower_bound(blocks_.begin(), blocks_.end(), disk,
                             [](const KernelBlock& b, std::string_view n) { return b.name < n; });
  if (at == blocks_.end() || at->name != disk) return std::nullopt;
  // Every name that begins with the disk's sorts right after it.
  std::vector<const KernelBlock*> out;
  // Sorted names run "sdb", "sdb1", "sdb2", "sdba". The loop stops at the first name not starting
  // with "sdb", and partition_number drops "sdba", which shares the prefix but is another disk.
  for (++at; at != blocks_.end() && std::string_view(at->name).starts_with(disk); ++at) {
    if (partition_number(disk, at->name)) out.push_back(&*at);
  }
  return out;
}

std::optional<DiskDescription> describe_disk(const BlockFiles& files, std::string_view name,
                                             std::uint32_t disk_number) {
  // Attributes are read relative to the disk's folder, so that the long sysfs path and its link
  // are resolved once rather than for every file.
  int folder = files.open_disk_folder(name);
  if (folder < 0) return std::nullopt;

  DiskDescription disk;
  disk.name = std::string(name);
  disk.disk_number = disk_number;
  // The sysfs size counts 512-byte sectors; a missing size leaves the disk at 0 bytes.
  disk.size_bytes = sectors_to_bytes(number_at(folder, "size").value_or(0));
  disk.sequence = number_at(folder, "diskseq").value_or(0);
  // A missing removable attribute counts as not removable.
  disk.removable_media = attribute_at(folder, "removable").value_or("0") == "1";
  // The device number comes from the kernel's list first; sysfs dev, such as "8:16", is read only
  // when the list lacks the disk.
  if (const KernelBlock* listed = files.kernel_block(name)) {
    disk.device = listed->device;
  } else if (auto dev = attribute_at(folder, "dev")) {
    disk.device = parse_device_number(*dev);
  }
  // Without a device number the record is empty, so every udev lookup below yields empty text.
  UdevRecord udev = disk.device ? files.udev_record(*disk.device) : UdevRecord{};

  if (auto vendor = attribute_at(folder, "device/vendor")) {
    disk.vendor = std::move(*vendor);
  } else {
    disk.vendor = udev_text(udev, "ID_VENDOR");
  }
  if (auto model = attribute_at(folder, "device/model")) {
    disk.product = std::move(*model);
  } else {
    disk.product = udev_text(udev, "ID_MODEL");
  }
  // ID_BUS is compared without regard to case.
  bool udev_usb = text::equal_ignoring_ascii_case(udev.get("ID_BUS"), "usb");
  // The sysfs walk only when udev leaves the bus or the serial open.
  Ancestry ancestry = udev_usb && udev.has("ID_SERIAL_SHORT")
                          ? Ancestry{true, {}}
                          : usb_ancestry(files.root(), files.root() / "sys" / "block" / std::string(name));
  // udev's serial wins when present; otherwise the serial found by the sysfs walk is used, which
  // may be empty.
  disk.serial = udev.has("ID_SERIAL_SHORT") ? trimmed(udev.get("ID_SERIAL_SHORT")) : ancestry.serial;
  disk.usb = udev_usb || ancestry.usb;
  disk.system_hint = udev.get("UDISKS_SYSTEM") == "1";
  disk.table_type = std::string(udev.get("ID_PART_TABLE_TYPE"));

  // Where it starts matters only when the file system is read from the disk node itself.
  const bool want_start = disk.table_type.empty();
  // `kib`: the size from the kernel's list, when it has one above zero.
  auto add_partition = [&](std::string child, std::uint32_t number, std::optional<DeviceNumber> device,
                           std::uint64_t kib) {
    PartitionDescription part;
    part.number = number;
    const std::string prefix = child + "/";
    // The start is read in sectors under the partition's sysfs folder, and only when no table type
    // is known yet.
    if (want_start) part.start_bytes = sectors_to_bytes(number_at(folder, (prefix + "start").c_str()).value_or(0));
    if (kib > 0) {
      // /proc/partitions counts 1 KiB blocks: 4 blocks give 4096 bytes, saturating at UINT64_MAX.
      part.size_bytes = kib > UINT64_MAX / 1024 ? UINT64_MAX : kib * 1024;
    } else {
      // Zero KiB may still be one sector.
      auto size = number_at(folder, (prefix + "size").c_str());
      if (!size) return;  // gone since the kernel listed it
      part.size_bytes = sectors_to_bytes(*size);
    }
    part.device = device;
    part.name = std::move(child);
    // Partitions whose size works out to 0 are dropped, so the list holds only non-zero sizes.
    if (part.size_bytes > 0) disk.partitions.push_back(std::move(part));
  };
  if (auto listed = files.kernel_partitions(name)) {
    // The kernel's list names the partitions, their numbers and sizes: nothing more is read for them.
    for (const KernelBlock* block : *listed) {
      // The optional is always set here, because kernel_partitions kept only names that
      // partition_number accepts for this disk.
      add_partition(block->name, *partition_number(name, block->name), block->device, block->blocks);
    }
  } else {
    // Without the list: the children named after the disk that have a partition number.
    std::vector<std::string> children;
    // The folder is reopened as "." because closedir closes the descriptor that fdopendir takes,
    // leaving folder open for the reads below; if fdopendir fails, the new descriptor is closed by
    // hand.
    if (int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); listing >= 0) {
      if (DIR* stream = ::fdopendir(listing)) {
        while (dirent* entry = ::readdir(stream)) {
          std::string_view child = entry->d_name;
          // These are only candidates; a child without a readable partition attribute is skipped
          // below.
          if (child.size() > name.size() && child.starts_with(name)) children.emplace_back(child);
        }
        ::closedir(stream);
      } else {
        ::close(listing);
      }
    }
    for (auto& child : children) {
      auto part_number = number_at(folder, (child + "/partition").c_str());
      // A number above UINT32_MAX cannot be stored as a partition number, so the child is skipped.
      if (!part_number || *part_number > UINT32_MAX) continue;
      std::optional<DeviceNumber> device;
      if (auto dev = attribute_at(folder, (child + "/dev").c_str())) device = parse_device_number(*dev);
      add_partition(std::move(child), static_cast<std::uint32_t>(*part_number), device, 0);
    }
  }
  ::close(folder);

  // Without udev's word, the table is read from the node itself when we may read it.
  if (disk.table_type.empty()) {
    // The node is read under <root>/dev. Partitions found this way are added only when sysfs gave
    // none, and they carry no name and no device number.
    if (auto table = probe_partition_table(files.root() / "dev" / disk.name)) {
      disk.table_type = table->type;
      if (disk.partitions.empty()) {
        for (const auto& p : table->partitions) {
          if (p.size_bytes == 0) continue;
          disk.partitions.push_back(PartitionDescription{{}, p.number, p.start_bytes, p.size_bytes, std::nullopt});
        }
      }
    }
  }
  // Sorted by number, whichever of the three sources filled the list.
  std::sort(disk.partitions.begin(), disk.partitions.end(),
            [](const auto& a, const auto& b) { return a.number < b.number; });
  return disk;
}

std::string file_system_name(std::string_view type, std::string_view version) {
  // vfat with version "fat32" in any case gives "FAT32"; any other version, such as "FAT16", gives
  // "FAT". Unknown types pass through unchanged.
  if (type == "vfat") return text::equal_ignoring_ascii_case(version, "FAT32") ? "FAT32" : "FAT";
  if (type == "exfat") return "exFAT";
  if (type == "ntfs" || type == "ntfs3") return "NTFS";
  return std::string(type);
}

std::optional<Volume> disk_volume(const BlockFiles& files, const DiskDescription& disk) {
  const std::vector<MountEntry>& mounts = files.mounts();
  const PartitionDescription* part = nullptr;
  std::optional<MountEntry> mount;
  // Partitions are sorted by number, so the lowest-numbered mounted one wins. The whole disk is
  // tried only when no partition is mounted.
  for (const auto& p : disk.partitions) {
    if (!p.device) continue;
    if ((mount = mount_of(*p.device, mounts))) {
      part = &p;
      break;
    }
  }
  if (!mount && disk.device) mount = mount_of(*disk.device, mounts);
  if (!mount) return std::nullopt;

  const fs::path& root = files.root();
  Volume volume;
  volume.device_name = part != nullptr ? part->name : disk.name;
  volume.mount_point = mount->mount_point;
  UdevRecord udev = files.udev_record(mount->device);
  // udev's file system type and label come first; libblkid is used only when udev has no
  // ID_FS_TYPE.
  if (udev.has("ID_FS_TYPE")) {
    volume.file_system = file_system_name(udev.get("ID_FS_TYPE"), udev.get("ID_FS_VERSION"));
    volume.label = udev.has("ID_FS_LABEL_ENC") ? decode_udev_escapes(udev.get("ID_FS_LABEL_ENC"))
                                               : std::string(udev.get("ID_FS_LABEL"));
  } else {
    // The mounted device's own node is probed first. When that fails, the disk node is probed over
    // the partition's byte range.
    std::optional<ProbedFileSystem> probed = probe_file_system(root / "dev" / volume.device_name);
    if (!probed && part != nullptr) {
      std::uint64_t start = part->start_bytes;
      std::uint64_t size = part->size_bytes;
      if (!part->name.empty()) {
        // Exactly where sysfs says: the listing may hold the size in whole KiB only.
        const fs::path folder = root / "sys" / "block" / disk.name / part->name;
        // A start of 0 means describe_disk skipped it because a table type was known, so sysfs is
        // asked now. The size is re-read in exact sectors whenever sysfs has it.
        if (start == 0) start = sectors_to_bytes(read_number(folder / "start").value_or(0));
        if (auto sectors = read_number(folder / "size")) size = sectors_to_bytes(*sectors);
      }
      // With a start of 0 a range probe would read from the start of the disk, not the partition,
      // so none is made.
      if (start > 0) probed = probe_file_system(root / "dev" / disk.name, start, size);
    }
    if (probed) {
      volume.file_system = file_system_name(probed->type, probed->version);
      volume.label = probed->label;
    } else {
      // Last resort: the mount table's own type, with no version, so "vfat" becomes "FAT".
      volume.file_system = file_system_name(mount->fs_type, {});
    }
  }
  volume.removable = removable_mount(disk, *mount, udev);
  return volume;
}

std::vector<std::string> mounted_devices(const DiskDescription& disk, const std::vector<MountEntry>& mounts) {
  std::vector<std::string> out;
  for (const auto& p : disk.partitions) {
    // Partitions come first, in number order, followed by the disk itself when it is mounted.
    if (p.device && mount_of(*p.device, mounts)) out.push_back(p.name);
  }
  if (disk.device && mount_of(*disk.device, mounts)) out.push_back(disk.name);
  return out;
}

std::vector<fs::path> disk_mount_points(const DiskDescription& disk, const std::vector<MountEntry>& mounts) {
  std::vector<fs::path> out;
  // Reverse table order puts later mounts first: with /media/a mounted before /media/a/b, b is
  // listed first.
  for (auto m = mounts.rbegin(); m != mounts.rend(); ++m) {
    if (belongs_to(disk, m->device)) out.emplace_back(m->mount_point);
  }
  return out;
}

std::vector<MountEntry> disk_mounts(const DiskDescription& disk, const std::vector<MountEntry>& mounts) {
  std::vector<MountEntry> out;
  for (const auto& m : mounts) {
    if (belongs_to(disk, m.device)) out.push_back(m);
  }
  return out;
}

bool any_removable_volume(const BlockFiles& files, const DiskDescription& disk) {
  for (const auto& m : files.mounts()) {
    // The media-folder test comes first, so udev records are read only for mounts that could
    // qualify.
    if (!belongs_to(disk, m.device) || !is_media_mount(m.mount_point)) continue;
    if (removable_mount(disk, m, files.udev_record(m.device))) return true;
  }
  return false;
}

}  // namespace tn::drive::linux_disks
