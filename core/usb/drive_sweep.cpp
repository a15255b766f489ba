#include "core/usb/drive_sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/data/import_formats.hpp"
#include "core/data/usb_sweep.hpp"
#include "core/log/log.hpp"
#include "core/names/file_names.hpp"
#include "core/text/ascii.hpp"

namespace tn::usb {
namespace fs = std::filesystem;
namespace {

bool named_in(std::string_view name, const std::vector<std::string>& list) {
  for (const auto& entry : list) {
    if (text::equal_ignoring_ascii_case(name, entry)) return true;
  }
  return false;
}

bool is_design_or_companion(std::string_view name) {
  auto kind = names::file_kind(names::lower_ext(name));
  return kind && (*kind == data::FileKind::Embroidery || *kind == data::FileKind::Companion);
}

bool file_goes(std::string_view name, bool remove_non_designs) {
  const data::UsbSweep& rules = data::usb_sweep();
  if (named_in(name, rules.files)) return true;
  for (const auto& prefix : rules.file_prefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return remove_non_designs && !is_design_or_companion(name);
}

void count(std::error_code failure, drive::SweepCounts& counts) {
  if (failure) {
    ++counts.failed;
  } else {
    ++counts.removed;
  }
}

class RealSweepFiles final : public SweepFiles {
 public:
  std::expected<std::vector<SweepEntry>, std::error_code> list(const fs::path& dir) override {
    DIR* stream = ::opendir(dir.c_str());
    if (stream == nullptr) return std::unexpected(std::error_code(errno, std::generic_category()));
    std::vector<SweepEntry> entries;
    for (;;) {
      errno = 0;
      dirent* entry = ::readdir(stream);
      if (entry == nullptr) break;  // the end, or a listing that broke off: what we have stands
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      bool folder = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat info {};
        folder = ::fstatat(::dirfd(stream), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
      }
      entries.push_back(SweepEntry{std::string(name), folder});
    }
    ::closedir(stream);
    return entries;
  }

  std::error_code remove_file(const fs::path& path) override {
    if (::unlink(path.c_str()) != 0) return std::error_code(errno, std::generic_category());
    return {};
  }

  std::error_code remove_tree(const fs::path& path) override {
    std::error_code ec;
    fs::remove_all(path, ec);
    return ec;
  }
};

}  // namespace

SweepFiles& real_sweep_files() {
  static RealSweepFiles files;
  return files;
}

std::expected<void, std::error_code> sweep_dir(const fs::path& root, const fs::path& dir, bool remove_non_designs,
                                               drive::SweepCounts& counts, SweepFiles& files) {
  auto entries = files.list(dir);
  if (!entries) {
    if (dir == root) return std::unexpected(entries.error());
    log::debug("folder not readable during sweep", {{"error", log::Display{entries.error().message()}}});
    ++counts.failed;
    return {};
  }
  const data::UsbSweep* rules = nullptr;
  for (const auto& entry : *entries) {
    fs::path path = dir / entry.name;
    if (!entry.folder) {
      if (file_goes(entry.name, remove_non_designs)) count(files.remove_file(path), counts);
      continue;
    }
    if (rules == nullptr) rules = &data::usb_sweep();
    if (named_in(entry.name, rules->folders)) {
      count(files.remove_tree(path), counts);
    } else if (named_in(entry.name, rules->folder_contents_only)) {
      sweep_folder_contents(path, counts, files);
    } else {
      (void)sweep_dir(root, path, remove_non_designs, counts, files);
    }
  }
  return {};
}

void sweep_folder_contents(const fs::path& dir, drive::SweepCounts& counts, SweepFiles& files) {
  auto entries = files.list(dir);
  if (!entries) {
    ++counts.failed;
    return;
  }
  // A link in here goes as an entry of its own: it is never entered, nor used to reach what it
  // points to.
  for (const auto& entry : *entries) {
    fs::path path = dir / entry.name;
    count(entry.folder ? files.remove_tree(path) : files.remove_file(path), counts);
  }
}

std::expected<drive::SweepCounts, std::error_code> sweep_drive(const fs::path& root, bool remove_non_designs,
                                                               SweepFiles& files) {
  drive::SweepCounts counts;
  auto swept = sweep_dir(root, root, remove_non_designs, counts, files);
  if (!swept) return std::unexpected(swept.error());
  return counts;
}

std::expected<drive::SweepCounts, std::error_code> sweep_drive_root(const fs::path& root, SweepFiles& files) {
  return sweep_drive(root, false, files);
}

}  // namespace tn::usb
