/*
 * Walks a drive from its root folder, removing files named in the sweep lists (or, with the flag,
 * every file that is not a design or companion), removing named folders whole, emptying
 * contents-only folders and going down into every other folder. Each folder is opened by one name
 * inside its already open parent, without following links, through the SweepFiles seam. OpenFolder
 * closes each folder when its scope ends, and a Walk carries the root folder, the flag and the
 * shared counts down every call. A folder met below the start whose device or mount differs from
 * the root's is left alone. Failures add to counts.failed and the walk goes on; only sweep_dir at
 * the root returns an error.
 */
#include "core/usb/drive_sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "core/data/import_formats.hpp"
#include "core/data/usb_sweep.hpp"
#include "core/log/log.hpp"
#include "core/names/file_names.hpp"
#include "core/runtime/try.hpp"
#include "core/text/ascii.hpp"

namespace tn::usb {
namespace fs = std::filesystem;
namespace {

// Whole names are compared ignoring ASCII case, so an entry matches "X" and "x" alike; an empty
// list never matches.
bool named_in(std::string_view name, const std::vector<std::string>& list) {
  for (const auto& entry : list) {
    if (text::equal_ignoring_ascii_case(name, entry)) return true;
  }
  return false;
}

// Decides by the lowercased extension alone; a name for which file_kind gives nothing counts as
// neither, so it goes when non-designs are swept.
bool is_design_or_companion(std::string_view name) {
  auto kind = names::file_kind(names::lower_ext(name));
  return kind && (*kind == data::FileKind::Embroidery || *kind == data::FileKind::Companion);
}

// Exact names ignore case but prefixes match case-sensitively; the design rule comes last and only
// with the flag, so a listed leftover goes even with a design extension.
bool file_goes(std::string_view name, bool remove_non_designs) {
  const data::UsbSweep& rules = data::usb_sweep();
  if (named_in(name, rules.files)) return true;
  for (const auto& prefix : rules.file_prefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return remove_non_designs && !is_design_or_companion(name);
}

// Each call adds exactly one: to failed for any error code, otherwise to removed, so a whole tree
// removed by remove_tree counts once.
void count(std::error_code failure, drive::SweepCounts& counts) {
  if (failure) {
    ++counts.failed;
  } else {
    ++counts.removed;
  }
}

class RealSweepFiles final : public SweepFiles {
 public:
  std::expected<SweepFolder, std::error_code> open_root(const fs::path& root) override {
    int fd;
    do {
      // The open is retried while a signal interrupts it; the root path may pass through links,
      // while names below it are held to O_NOFOLLOW in open_folder.
      fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return described(fd, root);
  }

  std::expected<SweepFolder, std::error_code> open_folder(const SweepFolder& parent, const std::string& name) override {
    int fd;
    do {
      fd = ::openat(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return described(fd, parent.path / name);
  }

  void close(const SweepFolder& folder) override { ::close(folder.fd); }

  std::expected<std::vector<SweepEntry>, std::error_code> list(const SweepFolder& folder) override {
    // The listing reads through a descriptor of its own, so the folder stays open for removals.
    const int fd = ::fcntl(folder.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(error());
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
      const auto failed = error();
      ::close(fd);
      return std::unexpected(failed);
    }
    ::rewinddir(stream);
    std::vector<SweepEntry> entries;
    for (;;) {
      errno = 0;
      dirent* entry = ::readdir(stream);
      if (entry == nullptr) break;  // the end, or a listing that broke off: what we have stands
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      bool is_folder = entry->d_type == DT_DIR;
      // Where the file system leaves the type unknown, a stat that does not follow links decides,
      // so a link to a folder, or a failed stat, lands as a file entry.
      if (entry->d_type == DT_UNKNOWN) {
        struct stat info {};
        is_folder = ::fstatat(::dirfd(stream), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
      }
      entries.push_back(SweepEntry{std::string(name), is_folder});
    }
    ::closedir(stream);
    return entries;
  }

  std::error_code remove_file(const SweepFolder& parent, const std::string& name) override {
    if (::unlinkat(parent.fd, name.c_str(), 0) != 0) return error();
    return {};
  }

  std::error_code remove_folder(const SweepFolder& parent, const std::string& name) override {
    if (::unlinkat(parent.fd, name.c_str(), AT_REMOVEDIR) != 0) return error();
    return {};
  }

 private:
  static std::error_code error() { return std::error_code(errno, std::generic_category()); }

  // Takes over `fd`: on success it lives on in the SweepFolder, on failure it is closed here, so
  // callers never close it.
  static std::expected<SweepFolder, std::error_code> described(int fd, fs::path path) {
    if (fd < 0) return std::unexpected(error());
    struct statx info {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &info) == 0) {
      // A kernel that does not fill the mount id leaves 0, which elsewhere treats as matching any
      // mount.
      const auto mount = (info.stx_mask & STATX_MNT_ID) != 0 ? info.stx_mnt_id : 0;
      return SweepFolder{fd, std::move(path), makedev(info.stx_dev_major, info.stx_dev_minor), mount};
    }
    struct stat old {};
    // Only a kernel without statx falls back to fstat, which has no mount id; any other statx
    // failure gives the folder up.
    if (errno == ENOSYS && ::fstat(fd, &old) == 0) {
      return SweepFolder{fd, std::move(path), static_cast<std::uint64_t>(old.st_dev), 0};
    }
    const auto failed = error();
    ::close(fd);
    return std::unexpected(failed);
  }
};

// Closes the folder when the walk is done with it.
class OpenFolder {
 public:
  // Not copyable or movable, so each descriptor is closed exactly once, through the same
  // SweepFiles that opened it.
  OpenFolder(SweepFiles& files, SweepFolder folder) : files_(files), folder_(std::move(folder)) {}
  ~OpenFolder() { files_.close(folder_); }
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  const SweepFolder& operator*() const { return folder_; }
  const SweepFolder* operator->() const { return &folder_; }

 private:
  SweepFiles& files_;
  SweepFolder folder_;
};

// One sweep: the drive's root folder, the flag and the counts.
struct Walk {
  // References only: the root folder and the counts must outlive every call that carries the Walk.
  SweepFiles& files;
  const SweepFolder& root;
  bool remove_non_designs;
  drive::SweepCounts& counts;
};

// A folder met on the walk that lies on another file system or mount (a mount point) is not
// entered.
bool elsewhere(const Walk& walk, const SweepFolder& folder) {
  // Example: root on one device with mount 40; a folder on that device with mount 52 is skipped,
  // while mount 0 on either side lets the device alone decide.
  if (folder.device == walk.root.device &&
      (folder.mount == 0 || walk.root.mount == 0 || folder.mount == walk.root.mount)) {
    return false;
  }
  log::debug("mount point not entered during sweep", {});
  return true;
}

// Removes the open folder `name` inside `parent` with everything in it; links inside are removed,
// never followed, and folders inside on another file system are left (so the removal fails).
std::error_code remove_tree(const Walk& walk, const SweepFolder& parent, const std::string& name,
                            const SweepFolder& folder) {
  std::error_code first;
  // Only the first failure is kept, but every entry is still tried so that as much as possible
  // goes.
  auto keep = [&](std::error_code error) {
    if (error && !first) first = error;
  };
  auto entries = walk.files.list(folder);
  if (!entries) return entries.error();
  for (const auto& entry : *entries) {
    if (!entry.folder) {
      keep(walk.files.remove_file(folder, entry.name));
      continue;
    }
    auto inner = walk.files.open_folder(folder, entry.name);
    if (!inner) {
      keep(inner.error());
      continue;
    }
    const OpenFolder open(walk.files, std::move(*inner));
    if (elsewhere(walk, *open)) {
      // A mount point inside the tree stays, and this error makes the whole tree report one
      // failure.
      keep(std::make_error_code(std::errc::cross_device_link));
      continue;
    }
    keep(remove_tree(walk, folder, entry.name, *open));
  }
  // Any failure below leaves the folder non-empty, so its own removal is not tried.
  if (first) return first;
  return walk.files.remove_folder(parent, name);
}

// Removes every entry regardless of the sweep lists or flag; each file and each removed subtree
// counts once, and a folder on another mount is skipped uncounted.
void empty_folder(const Walk& walk, const SweepFolder& dir) {
  auto entries = walk.files.list(dir);
  if (!entries) {
    ++walk.counts.failed;
    return;
  }
  // A link in here goes as an entry of its own: it is never entered, nor used to reach what it
  // points to.
  for (const auto& entry : *entries) {
    if (!entry.folder) {
      count(walk.files.remove_file(dir, entry.name), walk.counts);
      continue;
    }
    auto inner = walk.files.open_folder(dir, entry.name);
    if (!inner) {
      ++walk.counts.failed;
      continue;
    }
    const OpenFolder open(walk.files, std::move(*inner));
    if (elsewhere(walk, *open)) continue;
    count(remove_tree(walk, dir, entry.name, *open), walk.counts);
  }
}

void walk_folder(const Walk& walk, const SweepFolder& dir, const std::vector<SweepEntry>& entries) {
  // The rules are fetched when the first folder is met; file_goes fetches its own for files.
  const data::UsbSweep* rules = nullptr;
  for (const auto& entry : entries) {
    if (!entry.folder) {
      if (file_goes(entry.name, walk.remove_non_designs)) count(walk.files.remove_file(dir, entry.name), walk.counts);
      continue;
    }
    if (rules == nullptr) rules = &data::usb_sweep();
    const bool remove = named_in(entry.name, rules->folders);
    // A name on both lists is removed whole, never just emptied.
    const bool contents = !remove && named_in(entry.name, rules->folder_contents_only);
    auto inner = walk.files.open_folder(dir, entry.name);
    if (!inner) {
      // An unreadable named folder is counted as failed without a log line.
      if (!remove && !contents) {
        log::debug("folder not readable during sweep", {{"error", log::Display{inner.error().message()}}});
      }
      ++walk.counts.failed;
      continue;
    }
    const OpenFolder open(walk.files, std::move(*inner));
    if (elsewhere(walk, *open)) continue;
    if (remove) {
      count(remove_tree(walk, dir, entry.name, *open), walk.counts);
    } else if (contents) {
      empty_folder(walk, *open);
    } else if (auto listed = walk.files.list(*open)) {
      walk_folder(walk, *open, *listed);
    } else {
      log::debug("folder not readable during sweep", {{"error", log::Display{listed.error().message()}}});
      ++walk.counts.failed;
    }
  }
}

// Opens the folders down to `relative` below the open root, one name at a time, into `chain`.
std::error_code open_below(SweepFiles& files, const SweepFolder& root, const fs::path& relative,
                           std::deque<OpenFolder>& chain) {
  // Example: root /m and dir /m/a/b give parts a and b, each opened inside the one before; a dir
  // outside the root yields a ".." part and is refused.
  for (const auto& part : relative) {
    if (part.empty() || part == "." || part == ".." || part.is_absolute()) {
      return std::make_error_code(std::errc::invalid_argument);
    }
    auto next = files.open_folder(chain.empty() ? root : *chain.back(), part.string());
    if (!next) return next.error();
    // A deque keeps earlier OpenFolders in place as more are added, which the non-movable
    // OpenFolder needs and which keeps references from chain.back() valid.
    chain.emplace_back(files, std::move(*next));
  }
  // An empty relative path, which lexically_relative gives when it cannot relate dir to root, is
  // refused too.
  if (chain.empty()) return std::make_error_code(std::errc::invalid_argument);
  return {};
}

}  // namespace

SweepFiles& real_sweep_files() {
  static RealSweepFiles files;
  return files;
}

std::expected<void, std::error_code> sweep_dir(const fs::path& root, const fs::path& dir, bool remove_non_designs,
                                               drive::SweepCounts& counts, SweepFiles& files) {
  // Only a failure at the drive root itself is returned; deeper, the lambda logs, counts one
  // failure and reports success.
  const bool at_root = dir == root;
  auto unreadable = [&](std::error_code error) -> std::expected<void, std::error_code> {
    if (at_root) return std::unexpected(error);
    log::debug("folder not readable during sweep", {{"error", log::Display{error.message()}}});
    ++counts.failed;
    return {};
  };
  auto top = files.open_root(root);
  if (!top) return unreadable(top.error());
  const OpenFolder open_root(files, std::move(*top));
  std::deque<OpenFolder> below;
  if (!at_root) {
    if (auto error = open_below(files, *open_root, dir.lexically_relative(root), below)) return unreadable(error);
    for (const auto& folder : below) {
      // If any folder on the way down lies on another mount, nothing is swept and nothing is
      // counted.
      if (elsewhere(Walk{files, *open_root, remove_non_designs, counts}, *folder)) return {};
    }
  }
  // The Walk carries the root, not the start, so mounts are judged against the drive root.
  const SweepFolder& start = below.empty() ? *open_root : *below.back();
  auto entries = files.list(start);
  if (!entries) return unreadable(entries.error());
  walk_folder(Walk{files, *open_root, remove_non_designs, counts}, start, *entries);
  return {};
}

void sweep_folder_contents(const fs::path& dir, drive::SweepCounts& counts, SweepFiles& files) {
  auto folder = files.open_root(dir);
  if (!folder) {
    ++counts.failed;
    return;
  }
  const OpenFolder open(files, std::move(*folder));
  // Here the folder is its own mount reference, and the flag is unused because empty_folder
  // removes everything.
  empty_folder(Walk{files, *open, false, counts}, *open);
}

std::expected<drive::SweepCounts, std::error_code> sweep_drive(const fs::path& root, bool remove_non_designs,
                                                               SweepFiles& files) {
  drive::SweepCounts counts;
  TN_TRY(sweep_dir(root, root, remove_non_designs, counts, files));
  return counts;
}

std::expected<drive::SweepCounts, std::error_code> sweep_drive_root(const fs::path& root, SweepFiles& files) {
  return sweep_drive(root, false, files);
}

}  // namespace tn::usb
