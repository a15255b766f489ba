#include "core/drive/linux/system_disks.hpp"

#include <pwd.h>

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/drive/linux/block_devices.hpp"
#include "core/drive/linux/system_files.hpp"

namespace tn::drive::linux_disks {
namespace fs = std::filesystem;
namespace {

constexpr int kMaxDepth = 16;

class SystemDiskWalk {
 public:
  SystemDiskWalk(fs::path root, const std::vector<MountEntry>& mounts) : root_(std::move(root)), mounts_(mounts) {}

  void from_path(const fs::path& path, int depth) {
    if (!path.is_absolute()) return;
    if (auto mount = containing_mount(path)) from_mount(*mount, depth);
  }

  void from_swaps() {
    auto text = read_text_file(root_ / "proc" / "swaps");
    if (!text) return;
    for (const auto& swap : parse_swaps(*text)) {
      if (swap.type == "file") {
        from_path(swap.file_name, 0);
      } else if (auto name = block_name_of_node(swap.file_name)) {
        from_block(*name, 0);
      }
    }
  }

  std::vector<std::string> take() { return std::move(found_); }

 private:
  // The mount that holds the path: the longest mount point that is a leading part of it, the
  // later of two at the same point (it covers the earlier).
  std::optional<MountEntry> containing_mount(const fs::path& path) const {
    fs::path wanted = path.lexically_normal();
    const MountEntry* best = nullptr;
    std::size_t best_length = 0;
    for (const auto& m : mounts_) {
      fs::path point = fs::path(m.mount_point).lexically_normal();
      auto [point_end, wanted_end] = std::mismatch(point.begin(), point.end(), wanted.begin(), wanted.end());
      // A trailing empty component ("/usr/") matches as the folder itself.
      if (point_end != point.end() && !(std::next(point_end) == point.end() && point_end->empty())) continue;
      std::size_t length = static_cast<std::size_t>(std::distance(point.begin(), point.end()));
      if (best == nullptr || length >= best_length) {
        best = &m;
        best_length = length;
      }
    }
    if (best == nullptr) return std::nullopt;
    return *best;
  }

  void from_mount(const MountEntry& mount, int depth) {
    if (depth > kMaxDepth || !visited_mounts_.insert(mount.mount_point + '\n' + mount.root).second) return;
    if (auto name = block_name_of_device(mount.device)) {
      from_block(*name, depth);
    } else if (auto by_source = block_name_of_node(mount.source)) {
      // File systems such as btrfs report a device number of their own; the source names the node.
      from_block(*by_source, depth);
    } else {
      // An overlay (a live system's /, a container's) lies on the folders it is made of: a lower
      // layer is often a squashfs on a loop device whose file lies on the stick it booted from.
      for (const auto& layer : overlay_layers(mount.super_options)) from_path(layer, depth + 1);
    }
  }

  std::optional<std::string> block_name_of_device(DeviceNumber device) const {
    fs::path link = root_ / "sys" / "dev" / "block" / fmt::format("{}:{}", device.major, device.minor);
    std::error_code ec;
    fs::path target = fs::canonical(link, ec);
    if (!ec) return target.filename().string();
    // Without the link, the device's own "dev" file names it.
    for (fs::directory_iterator it(root_ / "sys" / "class" / "block", ec), end; !ec && it != end; it.increment(ec)) {
      auto dev = read_attribute(it->path() / "dev");
      if (dev && parse_device_number(*dev) == device) return it->path().filename().string();
    }
    return std::nullopt;
  }

  // "/dev/sda2" gives "sda2", "/dev/mapper/vg-root" the dm device of that name.
  std::optional<std::string> block_name_of_node(std::string_view node) const {
    constexpr std::string_view kDev = "/dev/";
    constexpr std::string_view kMapper = "/dev/mapper/";
    std::error_code ec;
    if (node.starts_with(kMapper)) {
      std::string wanted(node.substr(kMapper.size()));
      for (fs::directory_iterator it(root_ / "sys" / "class" / "block", ec), end; !ec && it != end; it.increment(ec)) {
        if (read_attribute(it->path() / "dm" / "name") == wanted) return it->path().filename().string();
      }
      return std::nullopt;
    }
    if (!node.starts_with(kDev)) return std::nullopt;
    std::string name(node.substr(kDev.size()));
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    if (!fs::exists(root_ / "sys" / "class" / "block" / name, ec)) return std::nullopt;
    return name;
  }

  void from_block(const std::string& name, int depth) {
    if (depth > kMaxDepth || !visited_.insert(name).second) return;
    std::error_code ec;
    fs::path folder = fs::canonical(root_ / "sys" / "class" / "block" / name, ec);
    if (ec) return;
    if (fs::exists(folder / "partition", ec)) {
      from_block(folder.parent_path().filename().string(), depth + 1);
      return;
    }
    bool has_members = false;
    for (fs::directory_iterator it(folder / "slaves", ec), end; !ec && it != end; it.increment(ec)) {
      has_members = true;
      from_block(it->path().filename().string(), depth + 1);
    }
    if (has_members) return;
    if (auto backing = read_attribute(folder / "loop" / "backing_file"); backing && !backing->empty()) {
      // The kernel marks a backing file that was deleted; the folder still names its disk.
      std::string path = *backing;
      constexpr std::string_view kDeleted = " (deleted)";
      if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
      from_path(path, depth + 1);
      return;
    }
    if (is_virtual_block_name(name)) return;
    if (std::find(found_.begin(), found_.end(), name) == found_.end()) found_.push_back(name);
  }

  fs::path root_;
  const std::vector<MountEntry>& mounts_;
  std::set<std::string> visited_;
  std::set<std::string> visited_mounts_;
  std::vector<std::string> found_;
};

}  // namespace

std::vector<std::string> system_disk_names(const fs::path& root, const fs::path& home) {
  std::vector<MountEntry> mounts;
  if (auto text = read_text_file(root / "proc" / "self" / "mountinfo")) mounts = parse_mountinfo(*text);
  return system_disk_names(root, home, mounts);
}

std::vector<std::string> system_disk_names(const fs::path& root, const fs::path& home,
                                           const std::vector<MountEntry>& mounts) {
  SystemDiskWalk walk(root, mounts);
  // Besides the system's own folders, where live systems keep the medium they run from (Debian's
  // live-boot, older live-boot, Ubuntu's casper, dracut, Arch): a stick running the system stays
  // needed even when its squashfs was copied to memory. A folder that is no mount point lies on
  // the mount that holds it, which is one of the system's anyway.
  for (const char* path : {"/", "/boot", "/boot/efi", "/usr", "/var", "/home", "/run/live/medium",
                           "/lib/live/mount/medium", "/cdrom", "/run/initramfs/live", "/run/archiso/bootmnt"}) {
    walk.from_path(path, 0);
  }
  if (!home.empty()) {
    walk.from_path(home, 0);
    // A home folder reached through a link lies where the link leads; only the running system's
    // own tree can be asked.
    std::error_code ec;
    if (root == "/") {
      if (fs::path real = fs::canonical(home, ec); !ec && real != home) walk.from_path(real, 0);
    }
  }
  walk.from_swaps();
  return walk.take();
}

}  // namespace tn::drive::linux_disks

namespace tn::drive {

std::vector<std::uint32_t> system_disks(const std::filesystem::path& root, const std::filesystem::path& home) {
  std::vector<std::uint32_t> numbers;
  for (const auto& name : linux_disks::system_disk_names(root, home)) {
    auto number = linux_disks::disk_number_of(name);
    if (number && std::find(numbers.begin(), numbers.end(), *number) == numbers.end()) numbers.push_back(*number);
  }
  return numbers;
}

}  // namespace tn::drive

namespace tn::drive {

std::filesystem::path home_folder_of(std::uint32_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

}  // namespace tn::drive
