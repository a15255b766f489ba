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

#include "core/drive/linux/blkid_probe.hpp"

namespace tn::drive::linux_disks {
namespace fs = std::filesystem;
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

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

// Reads the open file to its end and closes it.
std::optional<std::string> read_descriptor(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

std::uint64_t sectors_to_bytes(std::uint64_t sectors) {
  constexpr std::uint64_t kSector = 512;
  return sectors > UINT64_MAX / kSector ? UINT64_MAX : sectors * kSector;
}

bool equals_ascii_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// udev's "_ENC" form when it is there (it keeps the bytes), else the plain property.
std::string udev_text(const UdevRecord& record, std::string_view key) {
  std::string encoded_key = std::string(key) + "_ENC";
  if (record.has(encoded_key)) return trimmed(decode_udev_escapes(record.get(encoded_key)));
  return trimmed(record.get(key));
}

bool is_usb_device_folder(const fs::path& folder) {
  std::error_code ec;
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
  fs::path sys = fs::weakly_canonical(root / "sys", ec);
  if (ec) return out;
  fs::path here = fs::canonical(disk_folder, ec);
  if (ec) return out;
  auto [sys_end, here_end] = std::mismatch(sys.begin(), sys.end(), here.begin(), here.end());
  if (sys_end != sys.end()) return out;  // not below <root>/sys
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
  return mount_point.starts_with("/media/") || mount_point.starts_with("/run/media/");
}

// `udev` is the record of the mounted device.
bool removable_mount(const DiskDescription& disk, const MountEntry& mount, const UdevRecord& udev) {
  return is_media_mount(mount.mount_point) && !disk.system_hint && udev.get("UDISKS_SYSTEM") != "1";
}

bool belongs_to(const DiskDescription& disk, DeviceNumber device) {
  if (disk.device == device) return true;
  return std::any_of(disk.partitions.begin(), disk.partitions.end(),
                     [&](const PartitionDescription& p) { return p.device == device; });
}

}  // namespace

std::optional<std::string> read_text_file(const fs::path& file) {
  // Plain reads: a listing reads a few hundred of these small files, so each costs what it must.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return read_descriptor(fd);
}

std::optional<std::string> read_attribute(const fs::path& file) {
  auto text = read_text_file(file);
  if (!text) return std::nullopt;
  return trimmed(*text);
}

bool is_virtual_block_name(std::string_view name) {
  constexpr std::array<std::string_view, 7> kVirtual = {"loop", "ram", "zram", "sr", "dm-", "md", "nbd"};
  return std::any_of(kVirtual.begin(), kVirtual.end(), [&](std::string_view p) { return name.starts_with(p); });
}

std::vector<std::string> disk_names(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(root / "sys" / "block", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.' || is_virtual_block_name(name)) continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

UdevRecord udev_record(const fs::path& root, DeviceNumber device) {
  auto text = read_text_file(root / "run" / "udev" / "data" / fmt::format("b{}:{}", device.major, device.minor));
  return text ? parse_udev_record(*text) : UdevRecord{};
}

std::optional<DiskDescription> describe_disk(const fs::path& root, std::string_view name, std::uint32_t disk_number) {
  fs::path dir = root / "sys" / "block" / std::string(name);
  if (name.empty()) return std::nullopt;
  // Attributes are read relative to the disk's folder, so that the long sysfs path and its link
  // are resolved once rather than for every file.
  int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return std::nullopt;
  auto attribute = [folder](const std::string& relative) -> std::optional<std::string> {
    int fd = ::openat(folder, relative.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto text = read_descriptor(fd);
    if (!text) return std::nullopt;
    return trimmed(*text);
  };
  auto number = [&](const std::string& relative) -> std::optional<std::uint64_t> {
    auto text = attribute(relative);
    return text ? parse_unsigned(*text) : std::nullopt;
  };

  DiskDescription disk;
  disk.name = std::string(name);
  disk.disk_number = disk_number;
  disk.size_bytes = sectors_to_bytes(number("size").value_or(0));
  disk.removable_media = attribute("removable").value_or("0") == "1";
  if (auto dev = attribute("dev")) disk.device = parse_device_number(*dev);
  UdevRecord udev = disk.device ? udev_record(root, *disk.device) : UdevRecord{};

  disk.vendor = attribute("device/vendor").value_or(udev_text(udev, "ID_VENDOR"));
  disk.product = attribute("device/model").value_or(udev_text(udev, "ID_MODEL"));
  bool udev_usb = equals_ascii_folded(udev.get("ID_BUS"), "usb");
  // The sysfs walk only when udev leaves the bus or the serial open.
  Ancestry ancestry = udev_usb && udev.has("ID_SERIAL_SHORT") ? Ancestry{true, {}} : usb_ancestry(root, dir);
  disk.serial = udev.has("ID_SERIAL_SHORT") ? trimmed(udev.get("ID_SERIAL_SHORT")) : ancestry.serial;
  disk.usb = udev_usb || ancestry.usb;
  disk.system_hint = udev.get("UDISKS_SYSTEM") == "1";
  disk.table_type = std::string(udev.get("ID_PART_TABLE_TYPE"));

  // Partitions are the children named after the disk ("sdb1", "nvme0n1p1") with a number.
  std::vector<std::string> children;
  if (int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); listing >= 0) {
    if (DIR* stream = ::fdopendir(listing)) {
      while (dirent* entry = ::readdir(stream)) {
        std::string_view child = entry->d_name;
        if (child.size() > name.size() && child.starts_with(name)) children.emplace_back(child);
      }
      ::closedir(stream);
    } else {
      ::close(listing);
    }
  }
  for (auto& child : children) {
    auto part_number = number(child + "/partition");
    if (!part_number || *part_number > UINT32_MAX) continue;
    PartitionDescription part;
    part.number = static_cast<std::uint32_t>(*part_number);
    // Where it starts matters only when the file system is read from the disk node itself.
    if (disk.table_type.empty()) part.start_bytes = sectors_to_bytes(number(child + "/start").value_or(0));
    part.size_bytes = sectors_to_bytes(number(child + "/size").value_or(0));
    if (auto dev = attribute(child + "/dev")) part.device = parse_device_number(*dev);
    part.name = std::move(child);
    if (part.size_bytes > 0) disk.partitions.push_back(std::move(part));
  }
  ::close(folder);

  // Without udev's word, the table is read from the node itself when we may read it.
  if (disk.table_type.empty()) {
    if (auto table = probe_partition_table(root / "dev" / disk.name)) {
      disk.table_type = table->type;
      if (disk.partitions.empty()) {
        for (const auto& p : table->partitions) {
          if (p.size_bytes == 0) continue;
          disk.partitions.push_back(PartitionDescription{{}, p.number, p.start_bytes, p.size_bytes, std::nullopt});
        }
      }
    }
  }
  std::sort(disk.partitions.begin(), disk.partitions.end(),
            [](const auto& a, const auto& b) { return a.number < b.number; });
  return disk;
}

std::string file_system_name(std::string_view type, std::string_view version) {
  if (type == "vfat") return equals_ascii_folded(version, "FAT32") ? "FAT32" : "FAT";
  if (type == "exfat") return "exFAT";
  if (type == "ntfs" || type == "ntfs3") return "NTFS";
  return std::string(type);
}

std::optional<Volume> disk_volume(const fs::path& root, const DiskDescription& disk,
                                  const std::vector<MountEntry>& mounts) {
  const PartitionDescription* part = nullptr;
  std::optional<MountEntry> mount;
  for (const auto& p : disk.partitions) {
    if (!p.device) continue;
    if ((mount = mount_of(*p.device, mounts))) {
      part = &p;
      break;
    }
  }
  if (!mount && disk.device) mount = mount_of(*disk.device, mounts);
  if (!mount) return std::nullopt;

  Volume volume;
  volume.device_name = part != nullptr ? part->name : disk.name;
  volume.mount_point = mount->mount_point;
  UdevRecord udev = udev_record(root, mount->device);
  if (udev.has("ID_FS_TYPE")) {
    volume.file_system = file_system_name(udev.get("ID_FS_TYPE"), udev.get("ID_FS_VERSION"));
    volume.label = udev.has("ID_FS_LABEL_ENC") ? decode_udev_escapes(udev.get("ID_FS_LABEL_ENC"))
                                               : std::string(udev.get("ID_FS_LABEL"));
  } else {
    std::optional<ProbedFileSystem> probed = probe_file_system(root / "dev" / volume.device_name);
    if (!probed && part != nullptr) {
      std::uint64_t start = part->start_bytes;
      if (start == 0 && !part->name.empty()) {
        start = sectors_to_bytes(read_number(root / "sys" / "block" / disk.name / part->name / "start").value_or(0));
      }
      if (start > 0) probed = probe_file_system(root / "dev" / disk.name, start, part->size_bytes);
    }
    if (probed) {
      volume.file_system = file_system_name(probed->type, probed->version);
      volume.label = probed->label;
    } else {
      volume.file_system = file_system_name(mount->fs_type, {});
    }
  }
  volume.removable = removable_mount(disk, *mount, udev);
  return volume;
}

std::vector<std::string> mounted_devices(const DiskDescription& disk, const std::vector<MountEntry>& mounts) {
  std::vector<std::string> out;
  for (const auto& p : disk.partitions) {
    if (p.device && mount_of(*p.device, mounts)) out.push_back(p.name);
  }
  if (disk.device && mount_of(*disk.device, mounts)) out.push_back(disk.name);
  return out;
}

std::vector<fs::path> disk_mount_points(const DiskDescription& disk, const std::vector<MountEntry>& mounts) {
  std::vector<fs::path> out;
  for (auto m = mounts.rbegin(); m != mounts.rend(); ++m) {
    if (belongs_to(disk, m->device)) out.emplace_back(m->mount_point);
  }
  return out;
}

bool any_removable_volume(const fs::path& root, const DiskDescription& disk, const std::vector<MountEntry>& mounts) {
  for (const auto& m : mounts) {
    if (!belongs_to(disk, m.device) || !is_media_mount(m.mount_point)) continue;
    if (removable_mount(disk, m, udev_record(root, m.device))) return true;
  }
  return false;
}

}  // namespace tn::drive::linux_disks
