#include "core/update/package_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/update/semver.hpp"

namespace tn::update {
namespace fs = std::filesystem;
namespace {

std::unexpected<InstallError> fail(std::string reason) { return std::unexpected(InstallError{std::move(reason)}); }

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

bool fsync_path(const fs::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// The entry's name as relative components; none for an absolute name, "..", an empty name or a
// NUL inside. "." components and a trailing "/" are dropped.
std::optional<fs::path> safe_relative(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path out;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    std::string_view part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out /= std::string(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// "." or "./": the tree's own folder, as `tar -C tree -czf package.tar.gz .` lists it first.
bool names_the_tree_itself(std::string_view name) {
  if (name.empty()) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    std::string_view part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!part.empty() && part != ".") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

// A link at `at` (relative to the tree) pointing at `target` stays inside the tree.
bool link_stays_inside(const fs::path& at, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string> stack;
  for (const auto& part : at.parent_path()) stack.push_back(part.string());
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t end = target.find('/', start);
    std::string_view part = target.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") {
      if (stack.empty()) return false;
      stack.pop_back();
    } else if (!part.empty() && part != ".") {
      stack.emplace_back(part);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

std::string random_suffix() {
  std::random_device device;
  return fmt::format("{:08x}{:08x}", device(), device());
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

class Unpacker {
 public:
  Unpacker(fs::path into, const PackageLimits& limits) : into_(std::move(into)), limits_(limits) {}

  std::expected<void, InstallError> run(std::span<const std::uint8_t> package) {
    std::unique_ptr<archive, ArchiveCloser> reader(archive_read_new());
    if (!reader) return fail("the package reader could not be made");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK) {
      return fail(fmt::format("the package cannot be read: {}", archive_error_string(reader.get())));
    }
    std::uint64_t entries = 0;
    archive_entry* entry = nullptr;
    while (true) {
      int status = archive_read_next_header(reader.get(), &entry);
      if (status == ARCHIVE_EOF) break;
      if (status != ARCHIVE_OK) {
        return fail(fmt::format("the package cannot be read: {}", archive_error_string(reader.get())));
      }
      if (++entries > limits_.max_entries) return fail("the package holds too many entries");
      if (auto done = unpack_entry(reader.get(), entry); !done) return done;
    }
    if (!saw_anything_) return fail("the package is empty");
    // Folders last, deepest first, so that every new name is durable once its parent is.
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
      if (!fsync_path(*it, O_RDONLY | O_DIRECTORY)) return fail("the new version could not be saved");
    }
    return {};
  }

 private:
  std::expected<void, InstallError> unpack_entry(archive* reader, archive_entry* entry) {
    const char* raw_name = archive_entry_pathname(entry);
    if (raw_name != nullptr && archive_entry_filetype(entry) == AE_IFDIR && names_the_tree_itself(raw_name)) return {};
    auto relative = safe_relative(raw_name == nullptr ? "" : raw_name);
    if (!relative) return fail(fmt::format("the package holds an unsafe name \"{}\"", raw_name ? raw_name : ""));
    if (archive_entry_hardlink(entry) != nullptr) return fail("the package holds a hard link");
    fs::path target = into_ / *relative;
    if (auto made = make_parents(*relative); !made) return made;
    saw_anything_ = true;
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR: {
        std::error_code error;
        fs::create_directory(target, error);
        if (error || !fs::is_directory(fs::symlink_status(target)))
          return fail("a folder of the package could not be made");
        folders_.push_back(target);
        return {};
      }
      case AE_IFLNK: {
        const char* link = archive_entry_symlink(entry);
        if (link == nullptr || !link_stays_inside(*relative, link))
          return fail("the package holds a link that leaves it");
        if (::symlink(link, target.c_str()) != 0)
          return fail("a link of the package could not be made: " + errno_text(errno));
        return {};
      }
      case AE_IFREG: return write_file(reader, entry, target);
      default: return fail("the package holds a special file");
    }
  }

  // Parent folders that the archive did not list are made as plain folders.
  std::expected<void, InstallError> make_parents(const fs::path& relative) {
    fs::path at = into_;
    for (const auto& part : relative.parent_path()) {
      at /= part;
      struct stat st {};
      if (::lstat(at.c_str(), &st) == 0) {
        // A link in the middle of a name could lead out of the tree.
        if (!S_ISDIR(st.st_mode)) return fail("the package puts a file below something that is not a folder");
        continue;
      }
      if (::mkdir(at.c_str(), 0755) != 0)
        return fail("a folder of the package could not be made: " + errno_text(errno));
      folders_.push_back(at);
    }
    return {};
  }

  std::expected<void, InstallError> write_file(archive* reader, archive_entry* entry, const fs::path& target) {
    mode_t mode = (archive_entry_perm(entry) & 0111) != 0 ? 0755 : 0644;
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return fail("a file of the package could not be made: " + errno_text(errno));
    std::vector<char> buffer(1 << 16);
    bool ok = true;
    std::string why;
    while (ok) {
      la_ssize_t got = archive_read_data(reader, buffer.data(), buffer.size());
      if (got == 0) break;
      if (got < 0) {
        ok = false;
        why = fmt::format("the package cannot be read: {}", archive_error_string(reader));
        break;
      }
      total_ += static_cast<std::uint64_t>(got);
      if (total_ > limits_.max_total_bytes) {
        ok = false;
        why = "the package unpacks to too many bytes";
        break;
      }
      const char* at = buffer.data();
      std::size_t left = static_cast<std::size_t>(got);
      while (left > 0) {
        ssize_t wrote = ::write(fd, at, left);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
          ok = false;
          why = "a file of the package could not be written: " + errno_text(errno);
          break;
        }
        at += wrote;
        left -= static_cast<std::size_t>(wrote);
      }
    }
    if (ok && ::fsync(fd) != 0) {
      ok = false;
      why = "a file of the package could not be saved: " + errno_text(errno);
    }
    ::close(fd);
    if (!ok) return fail(why);
    return {};
  }

  fs::path into_;
  PackageLimits limits_;
  std::uint64_t total_ = 0;
  bool saw_anything_ = false;
  std::vector<fs::path> folders_;
};

bool valid_version_folder(std::string_view version) {
  return parse_version(version).has_value() && version.find('/') == std::string_view::npos;
}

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

std::expected<fs::path, InstallError> unpack_package(const fs::path& root, std::string_view version,
                                                     std::span<const std::uint8_t> package,
                                                     const PackageLimits& limits) {
  if (!valid_version_folder(version)) return fail(fmt::format("\"{}\" is not a version", version));
  fs::path versions = root / "versions";
  fs::path staging = versions / (".unpacking-" + random_suffix());
  if (::mkdir(staging.c_str(), 0755) != 0)
    return fail("the new version's folder could not be made: " + errno_text(errno));
  auto discard = [&] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  };
  Unpacker unpacker(staging, limits);
  if (auto done = unpacker.run(package); !done) {
    discard();
    return std::unexpected(done.error());
  }
  fs::path final_folder = versions / std::string(version);
  std::error_code error;
  if (fs::exists(fs::symlink_status(final_folder, error))) {
    // What an earlier, unfinished install of the same version left. The running version's folder
    // is never the target: an update is always newer.
    fs::remove_all(final_folder, error);
    if (error) {
      discard();
      return fail("an earlier copy of the new version could not be removed");
    }
  }
  if (::rename(staging.c_str(), final_folder.c_str()) != 0) {
    int saved = errno;
    discard();
    return fail("the new version could not be put in place: " + errno_text(saved));
  }
  if (!fsync_path(versions, O_RDONLY | O_DIRECTORY)) return fail("the new version could not be saved");
  return final_folder;
}

std::expected<void, InstallError> switch_current(const fs::path& root, std::string_view version) {
  if (!valid_version_folder(version)) return fail(fmt::format("\"{}\" is not a version", version));
  fs::path next = root / (".current-" + random_suffix());
  std::string target = "versions/" + std::string(version);
  if (::symlink(target.c_str(), next.c_str()) != 0)
    return fail("the new version could not be chosen: " + errno_text(errno));
  if (::rename(next.c_str(), (root / "current").c_str()) != 0) {
    int saved = errno;
    ::unlink(next.c_str());
    return fail("the new version could not be chosen: " + errno_text(saved));
  }
  if (!fsync_path(root, O_RDONLY | O_DIRECTORY)) return fail("the choice of the new version could not be saved");
  return {};
}

std::expected<fs::path, InstallError> install_package(const fs::path& root, std::string_view version,
                                                      std::span<const std::uint8_t> package,
                                                      std::string_view program_name, const PackageLimits& limits) {
  auto folder = unpack_package(root, version, package, limits);
  if (!folder) return std::unexpected(folder.error());
  struct stat st {};
  fs::path program = *folder / "bin" / std::string(program_name);
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0100) == 0) {
    std::error_code ignored;
    fs::remove_all(*folder, ignored);
    return fail("the package holds no program to start");
  }
  if (auto switched = switch_current(root, version); !switched) return std::unexpected(switched.error());
  return root / "current" / "bin" / std::string(program_name);
}

}  // namespace tn::update
