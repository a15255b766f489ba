#include "core/update/package_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/runtime/try.hpp"
#include "core/runtime/unique_fd.hpp"
#include "core/update/semver.hpp"

namespace tn::update {
namespace fs = std::filesystem;
namespace {

using runtime::UniqueFd;

std::unexpected<InstallError> fail(std::string reason) { return std::unexpected(InstallError{std::move(reason)}); }

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

constexpr std::string_view kStagingPrefix = ".unpacking-";
constexpr std::string_view kAsidePrefix = ".removing-";
constexpr std::string_view kCurrentPrefix = ".current-";
// Folders are 0755 and files keep their packaged mode without group or other write (nor set-id
// bits), whoever runs the install with whatever umask.
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileModeMask = 0755;
// As many links in one name as the kernel follows.
constexpr int kMaxLinkHops = 40;

UniqueFd open_folder_at(int parent, const char* name) {
  return UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> id_at(int parent, const char* name, int flags) {
  struct stat st {};
  if (::fstatat(parent, name, &st, flags) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

std::string random_suffix() {
  std::random_device device;
  return fmt::format("{:08x}{:08x}", device(), device());
}

// The names in a folder, "." and ".." left out.
std::vector<std::string> names_in(int folder) {
  std::vector<std::string> names;
  const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// The entry's name as plain components; none for an absolute name, "..", an empty name or a NUL
// inside. "." components and a trailing "/" are dropped, so "." or "./" gives no components.
std::optional<std::vector<std::string>> components_of(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    std::string_view part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

// Whether the link `at` (components inside the tree) resolves inside the tree, the way the kernel
// resolves it: through every link of the package it meets, with ".." taken from where each link
// leads. A link that is inside by its own text can still lead out through another (`a/b/l ->
// ../..` and `a/b/m -> l/../../../x`), in whatever order the two were listed.
bool link_resolves_inside(const std::map<std::string, std::string, std::less<>>& links,
                          const std::vector<std::string>& at) {
  std::vector<std::string> folder(at.begin(), at.end() - 1);
  std::deque<std::string> pending;
  auto push_front_target = [&](std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= target.size()) {
      std::size_t end = target.find('/', start);
      parts.emplace_back(target.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    pending.insert(pending.begin(), parts.begin(), parts.end());
    return true;
  };
  if (!push_front_target(links.at(joined(at, at.size())))) return false;
  int hops = 1;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (folder.empty()) return false;
      folder.pop_back();
      continue;
    }
    folder.push_back(std::move(part));
    auto link = links.find(joined(folder, folder.size()));
    if (link == links.end()) continue;
    if (++hops > kMaxLinkHops) return false;
    folder.pop_back();
    if (!push_front_target(link->second)) return false;
  }
  return true;
}

// Why the reader stopped; libarchive leaves the text unset for some damaged inputs.
std::string unreadable(archive* reader) {
  const char* reason = archive_error_string(reader);
  return fmt::format("the package cannot be read: {}", reason != nullptr ? reason : "damaged data");
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using PackageReader = std::unique_ptr<archive, ArchiveCloser>;

std::expected<PackageReader, InstallError> open_package(std::span<const std::uint8_t> package) {
  PackageReader reader(archive_read_new());
  if (!reader) return fail("the package reader could not be made");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK) {
    return fail(unreadable(reader.get()));
  }
  return reader;
}

// The next entry's header, or null at the end of the package.
std::expected<archive_entry*, InstallError> next_entry(archive* reader) {
  archive_entry* entry = nullptr;
  const int status = archive_read_next_header(reader, &entry);
  if (status == ARCHIVE_EOF) return nullptr;
  if (status != ARCHIVE_OK) return fail(unreadable(reader));
  return entry;
}

std::string entry_name(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  return name == nullptr ? std::string() : std::string(name);
}

std::unexpected<InstallError> unsafe_name(const std::string& name) {
  return fail(fmt::format("the package holds an unsafe name \"{}\"", name));
}

using Step = std::function<void(std::string_view)>;

// Removes the tree `name` in `parent` without following links or leaving the file system.
bool remove_tree(int parent, const std::string& name, dev_t dev, const Step& step, const std::string& shown) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) {
    if (st.st_dev != dev) return false;
    UniqueFd folder = open_folder_at(parent, name.c_str());
    if (!folder) return false;
    for (const std::string& inside : names_in(folder.get())) {
      if (!remove_tree(folder.get(), inside, dev, step, shown + "/" + inside)) return false;
    }
    step("remove " + shown);
    return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
  }
  step("remove " + shown);
  return ::unlinkat(parent, name.c_str(), 0) == 0;
}

class Unpacker {
 public:
  Unpacker(int tree, dev_t dev, const PackageLimits& limits, const Step& step, std::string shown)
      : tree_(tree), dev_(dev), limits_(limits), step_(step), shown_(std::move(shown)) {}

  std::expected<void, InstallError> run(std::span<const std::uint8_t> package) {
    PackageReader reader = TN_TRY(open_package(package));
    while (archive_entry* entry = TN_TRY(next_entry(reader.get()))) {
      if (auto done = unpack_entry(reader.get(), entry); !done) return done;
    }
    if (!saw_anything_) return fail("the package is empty");
    // Only once every link is placed can it be told where each one leads.
    for (const auto& [name, target] : links_) {
      if (!link_resolves_inside(links_, *components_of(name))) return fail("the package holds a link that leaves it");
    }
    return {};
  }

  // Every folder made, deepest first and then the tree's own, is flushed, so that every new name
  // is durable (the files were flushed as they were written).
  std::expected<void, InstallError> make_durable() {
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
      const auto parts = *components_of(*it);
      UniqueFd folder = open_path(parts, parts.size());
      step_("fsync folder " + shown(*it));
      if (!folder || ::fsync(folder.get()) != 0) return fail("the new version could not be saved");
    }
    step_("fsync folder " + shown_);
    if (::fchmod(tree_, kFolderMode) != 0 || ::fsync(tree_) != 0) return fail("the new version could not be saved");
    return {};
  }

 private:
  std::string shown(const std::string& relative) const { return shown_ + "/" + relative; }

  // Opens the folder of the first `count` parts, every one a folder (never a link).
  UniqueFd open_path(const std::vector<std::string>& parts, std::size_t count) const {
    UniqueFd at(::openat(tree_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t i = 0; i < count && at; ++i) at = open_folder_at(at.get(), parts[i].c_str());
    return at;
  }

  // The folder the entry goes into; its missing parents are made as plain folders.
  std::expected<UniqueFd, InstallError> open_parent(const std::vector<std::string>& parts) {
    UniqueFd at(::openat(tree_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!at) return fail("the new version's folder could not be opened: " + errno_text(errno));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      UniqueFd next = open_folder_at(at.get(), parts[i].c_str());
      if (!next && errno == ENOENT) {
        TN_TRY(make_folder(at.get(), parts, i + 1));
        next = open_folder_at(at.get(), parts[i].c_str());
      }
      // A link in the middle of a name could lead out of the tree.
      if (!next) return fail("the package puts a file below something that is not a folder");
      at = std::move(next);
    }
    return at;
  }

  // Makes the folder named by the first `count` parts in `parent`, with its mode whatever the umask.
  std::expected<void, InstallError> make_folder(int parent, const std::vector<std::string>& parts, std::size_t count) {
    const std::string relative = joined(parts, count);
    const char* name = parts[count - 1].c_str();
    step_("make folder " + shown(relative));
    if (::mkdirat(parent, name, 0700) != 0) {
      return fail("a folder of the package could not be made: " + errno_text(errno));
    }
    folders_.push_back(relative);
    UniqueFd made = open_folder_at(parent, name);
    struct stat st {};
    if (!made || ::fstat(made.get(), &st) != 0 || st.st_dev != dev_ || ::fchmod(made.get(), kFolderMode) != 0) {
      return fail("a folder of the package could not be made: " + errno_text(errno));
    }
    return {};
  }

  std::expected<void, InstallError> unpack_entry(archive* reader, archive_entry* entry) {
    const std::string raw_name = entry_name(entry);
    auto parts = components_of(raw_name);
    // "." or "./": the tree's own folder, as `tar -C tree -czf package.tar.gz .` lists it first.
    if (parts && parts->empty() && archive_entry_filetype(entry) == AE_IFDIR) return {};
    if (!parts || parts->empty()) return unsafe_name(raw_name);
    if (archive_entry_hardlink(entry) != nullptr) return fail("the package holds a hard link");
    UniqueFd parent = TN_TRY(open_parent(*parts));
    saw_anything_ = true;
    const std::string relative = joined(*parts, parts->size());
    const char* name = parts->back().c_str();
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR: {
        struct stat st {};
        // Already made as the parent of an earlier entry.
        if (::fstatat(parent.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) return {};
        return make_folder(parent.get(), *parts, parts->size());
      }
      case AE_IFLNK: {
        const char* link = archive_entry_symlink(entry);
        if (link == nullptr || *link == '\0' || *link == '/') return fail("the package holds a link that leaves it");
        step_("make link " + shown(relative));
        if (::symlinkat(link, parent.get(), name) != 0) {
          return fail("a link of the package could not be made: " + errno_text(errno));
        }
        links_.emplace(relative, link);
        return {};
      }
      case AE_IFREG: return write_file(reader, entry, parent.get(), name, relative);
      default: return fail("the package holds a special file");
    }
  }

  std::expected<void, InstallError> write_file(archive* reader, archive_entry* entry, int parent, const char* name,
                                               const std::string& relative) {
    step_("write file " + shown(relative));
    UniqueFd fd(::openat(parent, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail("a file of the package could not be made: " + errno_text(errno));
    std::vector<char> buffer(1 << 16);
    while (true) {
      la_ssize_t got = archive_read_data(reader, buffer.data(), buffer.size());
      if (got == 0) break;
      if (got < 0) return fail(unreadable(reader));
      total_ += static_cast<std::uint64_t>(got);
      if (total_ > limits_.max_total_bytes) return fail("the package unpacks to too many bytes");
      const char* at = buffer.data();
      std::size_t left = static_cast<std::size_t>(got);
      while (left > 0) {
        ssize_t wrote = ::write(fd.get(), at, left);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return fail("a file of the package could not be written: " + errno_text(errno));
        at += wrote;
        left -= static_cast<std::size_t>(wrote);
      }
    }
    const auto mode = static_cast<mode_t>(archive_entry_perm(entry)) & kFileModeMask;
    if (::fchmod(fd.get(), mode) != 0) return fail("a file of the package could not be made: " + errno_text(errno));
    step_("fsync file " + shown(relative));
    if (::fsync(fd.get()) != 0) return fail("a file of the package could not be saved: " + errno_text(errno));
    return {};
  }

  int tree_;
  dev_t dev_;
  PackageLimits limits_;
  const Step& step_;
  std::string shown_;
  std::uint64_t total_ = 0;
  bool saw_anything_ = false;
  std::vector<std::string> folders_;                       // made, in the order made
  std::map<std::string, std::string, std::less<>> links_;  // name in the tree -> the link's text
};

bool valid_version_folder(std::string_view version) {
  return version.size() <= kMaxVersionLength && parse_version(version).has_value() &&
         version.find('/') == std::string_view::npos;
}

bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

class Install {
 public:
  Install(const PackageLimits& limits, const InstallSeams& seams) : limits_(limits) {
    step_ = seams.before_step ? seams.before_step : [](std::string_view) {};
    if (!seams.running_program.empty()) {
      const fs::path folder = seams.running_program.parent_path().parent_path();
      running_ = id_at(AT_FDCWD, folder.c_str(), 0);
    }
  }

  std::expected<fs::path, InstallError> run(const fs::path& root, std::string_view version,
                                            std::span<const std::uint8_t> package, std::string_view program_name) {
    if (!valid_version_folder(version)) return fail(fmt::format("\"{}\" is not a version", version));
    if (!plain_name(program_name)) return fail("the program's name is not a file name");
    root_ = UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_) return fail("the install folder could not be opened: " + errno_text(errno));
    // The names are counted against the path the new version will really have.
    std::error_code error;
    const fs::path real_root = fs::canonical(root, error);
    if (error) return fail("the install folder could not be opened: " + error.message());
    TN_TRY(check_package_names(package, (real_root / "versions" / std::string(version)).string(), limits_));
    versions_ = open_folder_at(root_.get(), "versions");
    struct stat st {};
    if (!versions_ || ::fstat(versions_.get(), &st) != 0) {
      return fail("the versions folder could not be opened: " + errno_text(errno));
    }
    dev_ = st.st_dev;
    // One install at a time in a tree, so that every staging folder found now is one that an
    // install left when it was killed. Released when the descriptor closes, also by a kill.
    if (::flock(versions_.get(), LOCK_EX | LOCK_NB) != 0) return fail("another install is under way in this tree");
    current_ = id_at(root_.get(), "current", 0);
    remove_stale();

    const std::string staging = std::string(kStagingPrefix) + random_suffix();
    step_("make folder versions/" + staging);
    if (::mkdirat(versions_.get(), staging.c_str(), 0700) != 0) {
      return fail("the new version's folder could not be made: " + errno_text(errno));
    }
    auto placed = unpack_and_place(staging, version, package, program_name);
    if (!placed) {
      // Once swapped in, the staging name holds the earlier copy, which stays until a later
      // install finds it stale.
      if (!placed_) remove_tree(versions_.get(), staging, dev_, step_, "versions/" + staging);
      return std::unexpected(placed.error());
    }
    TN_TRY(switch_current(version));
    return root / "current" / "bin" / std::string(program_name);
  }

 private:
  // Staging folders and aside copies of killed installs, and their unfinished links to `current`.
  void remove_stale() {
    for (const std::string& name : names_in(versions_.get())) {
      if (!name.starts_with(kStagingPrefix) && !name.starts_with(kAsidePrefix)) continue;
      const auto id = id_at(versions_.get(), name.c_str(), AT_SYMLINK_NOFOLLOW);
      if (!id || id == running_ || id == current_) continue;
      remove_tree(versions_.get(), name, dev_, step_, "versions/" + name);
    }
    for (const std::string& name : names_in(root_.get())) {
      struct stat st {};
      if (!name.starts_with(kCurrentPrefix)) continue;
      if (::fstatat(root_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) continue;
      step_("remove " + name);
      ::unlinkat(root_.get(), name.c_str(), 0);
    }
  }

  std::expected<void, InstallError> unpack_and_place(const std::string& staging, std::string_view version,
                                                     std::span<const std::uint8_t> package,
                                                     std::string_view program_name) {
    UniqueFd tree = open_folder_at(versions_.get(), staging.c_str());
    if (!tree) return fail("the new version's folder could not be made: " + errno_text(errno));
    Unpacker unpacker(tree.get(), dev_, limits_, step_, "versions/" + staging);
    if (auto done = unpacker.run(package); !done) return done;
    // The program must be there before anything is switched to it.
    UniqueFd bin = open_folder_at(tree.get(), "bin");
    struct stat st {};
    const std::string program(program_name);
    if (!bin || ::fstatat(bin.get(), program.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_mode & 0100) == 0) {
      return fail("the package holds no program to start");
    }
    if (auto durable = unpacker.make_durable(); !durable) return durable;
    return place(staging, std::string(version));
  }

  // Puts the staging folder in place as versions/<version> by rename. An earlier folder of that
  // name (one that `current` may point at) is swapped out whole in the same rename and only then
  // removed, so that the name holds a whole tree at every moment.
  std::expected<void, InstallError> place(const std::string& staging, const std::string& version) {
    const int versions = versions_.get();
    const auto earlier = id_at(versions, version.c_str(), AT_SYMLINK_NOFOLLOW);
    if (!earlier) {
      step_("rename versions/" + staging + " to versions/" + version);
      if (::renameat2(versions, staging.c_str(), versions, version.c_str(), RENAME_NOREPLACE) != 0) {
        return fail("the new version could not be put in place: " + errno_text(errno));
      }
      placed_ = true;
      return flush_versions();
    }
    if (earlier == running_) return fail("the running program's folder has the new version's name");
    step_("exchange versions/" + staging + " and versions/" + version);
    std::string old_copy = staging;
    if (::renameat2(versions, staging.c_str(), versions, version.c_str(), RENAME_EXCHANGE) != 0) {
      if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return fail("the new version could not be put in place: " + errno_text(errno));
      }
      // A file system that cannot swap two names: the earlier copy is moved aside first, which
      // leaves the name empty for a moment; not while `current` points at it.
      if (earlier == current_) return fail("the new version cannot replace the one in use on this file system");
      old_copy = std::string(kAsidePrefix) + random_suffix();
      step_("rename versions/" + version + " to versions/" + old_copy);
      if (::renameat(versions, version.c_str(), versions, old_copy.c_str()) != 0) {
        return fail("the new version could not be put in place: " + errno_text(errno));
      }
      step_("rename versions/" + staging + " to versions/" + version);
      if (::renameat2(versions, staging.c_str(), versions, version.c_str(), RENAME_NOREPLACE) != 0) {
        const int saved = errno;
        ::renameat(versions, old_copy.c_str(), versions, version.c_str());
        return fail("the new version could not be put in place: " + errno_text(saved));
      }
    }
    placed_ = true;
    // The swap is durable before the earlier copy goes: else a crash could bring back a half-removed one.
    if (auto flushed = flush_versions(); !flushed) return flushed;
    // A copy that stays behind is a stale one that the next install removes.
    remove_tree(versions, old_copy, dev_, step_, "versions/" + old_copy);
    return {};
  }

  std::expected<void, InstallError> flush_versions() {
    step_("fsync folder versions");
    if (::fsync(versions_.get()) != 0) return fail("the new version could not be saved: " + errno_text(errno));
    return {};
  }

  // Points `current` at versions/<version> with one rename.
  std::expected<void, InstallError> switch_current(std::string_view version) {
    const std::string next = std::string(kCurrentPrefix) + random_suffix();
    const std::string target = "versions/" + std::string(version);
    step_("make link " + next);
    if (::symlinkat(target.c_str(), root_.get(), next.c_str()) != 0) {
      return fail("the new version could not be chosen: " + errno_text(errno));
    }
    step_("switch current");
    if (::renameat(root_.get(), next.c_str(), root_.get(), "current") != 0) {
      const int saved = errno;
      ::unlinkat(root_.get(), next.c_str(), 0);
      return fail("the new version could not be chosen: " + errno_text(saved));
    }
    step_("fsync folder .");
    if (::fsync(root_.get()) != 0) return fail("the choice of the new version could not be saved");
    return {};
  }

  PackageLimits limits_;
  Step step_;
  std::optional<FileId> running_;
  std::optional<FileId> current_;
  UniqueFd root_;
  UniqueFd versions_;
  dev_t dev_ = 0;
  bool placed_ = false;  // the staging folder went in under the version's name
};

}  // namespace

std::optional<fs::path> find_install_root(const fs::path& program) {
  // <root>/versions/<version>/bin/<name>
  fs::path bin = program.parent_path();
  fs::path version = bin.parent_path();
  fs::path versions = version.parent_path();
  if (bin.filename() != "bin" || versions.filename() != "versions") return std::nullopt;
  if (!valid_version_folder(version.filename().string())) return std::nullopt;
  fs::path root = versions.parent_path();
  std::error_code error;
  if (!fs::is_symlink(fs::symlink_status(root / "current", error))) return std::nullopt;
  return root;
}

std::expected<void, InstallError> check_package_names(std::span<const std::uint8_t> package, std::string_view tree,
                                                      const PackageLimits& limits) {
  PackageReader reader = TN_TRY(open_package(package));
  std::uint64_t entries = 0;
  while (archive_entry* entry = TN_TRY(next_entry(reader.get()))) {
    if (++entries > limits.max_entries) return fail("the package holds too many entries");
    const std::string name = entry_name(entry);
    const auto parts = components_of(name);
    if (!parts) return unsafe_name(name);
    if (parts->size() > limits.max_depth) {
      return fail(fmt::format("the package nests deeper than {} levels", limits.max_depth));
    }
    for (const std::string& part : *parts) {
      if (part.size() > NAME_MAX) return fail(fmt::format("the package holds a name longer than {} bytes", NAME_MAX));
    }
    // The tree, "/", the name and the NUL that ends it, as the kernel counts a path.
    const std::size_t path_bytes = tree.size() + 1 + joined(*parts, parts->size()).size() + 1;
    if (!parts->empty() && path_bytes > kMaxPathBytes) {
      return fail(fmt::format("the package holds a path of {} bytes once installed, more than the {} the system opens",
                              path_bytes, kMaxPathBytes));
    }
  }
  return {};
}

std::expected<fs::path, InstallError> install_package(const fs::path& root, std::string_view version,
                                                      std::span<const std::uint8_t> package,
                                                      std::string_view program_name, const PackageLimits& limits,
                                                      const InstallSeams& seams) {
  return Install(limits, seams).run(root, version, package, program_name);
}

}  // namespace tn::update
