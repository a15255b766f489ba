#include "helper/helper_main.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/drive/helper_command_line.hpp"
#include "core/drive/volume_label.hpp"
#include "core/runtime/unique_fd.hpp"
#include "core/text/utf8.hpp"

namespace tn::helper {

namespace {

using runtime::UniqueFd;

bool write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool write_result_file(const std::filesystem::path& path, std::string_view json, std::optional<std::uint32_t> owner) {
  const std::string name = path.filename().string();
  if (!path.is_absolute() || !drive::is_result_file_name(name)) return false;
  const uid_t expected_owner = owner ? static_cast<uid_t>(*owner) : ::geteuid();

  // The folder belongs to the user; a link anywhere on the way must not lead us elsewhere, so
  // the folder is judged by what we actually opened.
  UniqueFd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return false;
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0 || st.st_uid != expected_owner || (st.st_mode & 022) != 0) return false;

  const std::string part = "." + name + ".part";
  UniqueFd file(::openat(folder.get(), part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) return false;
  // No fsync: the program that started us reads the file as soon as we end, from the same cache;
  // after a crash nobody waits for it. The rename below is what makes it appear whole.
  bool good = write_all(file.get(), json);
  if (good && owner) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    gid_t group = ::getegid();
    if (::getpwuid_r(static_cast<uid_t>(*owner), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
      group = found->pw_gid;
    }
    good = ::fchown(file.get(), static_cast<uid_t>(*owner), group) == 0;
  }
  good = file.close() && good;
  if (good) good = ::renameat2(folder.get(), part.c_str(), folder.get(), name.c_str(), RENAME_NOREPLACE) == 0;
  if (!good) {
    ::unlinkat(folder.get(), part.c_str(), 0);
    return false;
  }
  // The reader is on this machine and only needs the name in place; the file's bytes are flushed.
  return true;
}

void write_result(const std::optional<std::string>& result_path, std::string_view json, HelperIo& io) {
  // Every failure of the file is ignored: the caller then finds no file and treats the format as
  // failed, and the line below still says what happened.
  if (result_path) write_result_file(*result_path, json, io.invoking_uid);
  std::string line(json);
  line += '\n';
  if (!io.out(line)) throw OutputFailed{};
}

int helper_main(std::span<const std::string> words, HelperIo& io) {
  const drive::HelperCommandLine line = drive::read_helper_command_line(words);
  std::optional<std::string> result_path;
  if (auto found = line.options.find("result"); found != line.options.end()) result_path = found->second;

  if (line.command == "format") {
    auto lookup = [&](std::string_view key) -> const std::string* {
      auto found = line.options.find(key);
      return found == line.options.end() ? nullptr : &found->second;
    };
    const std::string* disk_text = lookup("disk");
    const std::string* size_text = lookup("size");
    const std::string* serial = lookup("serial");
    // The disk's sequence number as the program saw it, beyond the documented words: optional,
    // but unreadable when given is as bad as an unreadable size.
    const std::string* sequence_text = lookup("diskseq");
    std::optional<std::uint32_t> disk = disk_text ? drive::read_helper_u32(*disk_text) : std::nullopt;
    std::optional<std::uint64_t> size = size_text ? drive::read_helper_u64(*size_text) : std::nullopt;
    std::optional<std::uint64_t> sequence = sequence_text ? drive::read_helper_u64(*sequence_text) : std::nullopt;
    // A serial holding control characters cannot be a disk's; refuse it as unreadable.
    if (!disk || !size || serial == nullptr || tn::text::has_control_character(*serial) ||
        (sequence_text != nullptr && !sequence)) {
      write_result(result_path, drive::helper_failure_json("invalid", "missing arguments"), io);
      return 2;
    }
    const std::string* label_value = lookup("label");
    const std::string label = label_value ? *label_value : std::string(drive::kDefaultLabel);
    // --skeleton is still taken and left alone: the folders are made by the desktop program in
    // the user's own mount of the new volume, which the helper never mounts.
    auto formatted = io.format(*disk, *serial, *size, label, sequence);
    if (formatted) {
      write_result(result_path, drive::helper_success_json(*formatted), io);
      return 0;
    }
    write_result(result_path, drive::helper_failure_json(formatted.error()), io);
    return 1;
  }

  if (line.command == "elevation") {
    std::optional<std::string> groups = io.groups ? io.groups() : std::nullopt;
    write_result(result_path, drive::helper_elevation_json(tn::text::lossy_text(groups.value_or(""))), io);
    return 0;
  }

  std::string usage(drive::kHelperUsage);
  usage += '\n';
  io.err(usage);
  return 2;
}

}  // namespace tn::helper
