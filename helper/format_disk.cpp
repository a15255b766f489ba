/*
 * Checks that a disk number still names the USB disk the caller chose, then has our diskpart turn
 * it into one FAT32 partition. format_disk checks the facts and plans the partition size. It
 * writes the script through ScriptFile, finds the tool with find_tool and runs it with the
 * identity it saw. The script is removed before the run's output is judged, and on success the
 * partition's size in bytes is returned.
 */
#include "helper/format_disk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "core/drive/diskpart_script.hpp"
#include "core/drive/helper_command_line.hpp"
#include "core/drive/random_name.hpp"
#include "core/drive/volume_label.hpp"
#include "core/runtime/try.hpp"
#include "core/text/utf8.hpp"

namespace tn::helper {

using drive::DriveError;

namespace {

// Must be called right after the failing call, before close or anything else can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows links, so a link to an executable regular file also counts; access checks with
  // the real, not the effective, user id.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The script lives in a folder of its own that only we can enter, made fresh for this run.
class ScriptFile {
 public:
  // Removes the script and its folder on every return path, including a write that failed halfway.
  ~ScriptFile() { remove(); }

  std::expected<void, std::error_code> write(const std::filesystem::path& parent, std::string_view text) {
    std::string folder_template = (parent / "threadnest-diskpart-XXXXXX").string();
    // mkdtemp fills in the XXXXXX and makes the folder with mode 0700.
    if (::mkdtemp(folder_template.data()) == nullptr) return std::unexpected(last_error());
    folder_ = folder_template;
    path_ = folder_ / fmt::format("threadnest-diskpart-{}.txt", drive::random_uuid_hex());
    // O_EXCL with O_NOFOLLOW fails when any file or link already has the name; the file is made
    // 0600.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(last_error());
    std::size_t done = 0;
    // Short writes are continued from where they stopped, and EINTR is retried without counting
    // anything.
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        auto error = last_error();
        ::close(fd);
        return std::unexpected(error);
      }
      done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return std::unexpected(last_error());
    return {};
  }

  // The file is unlinked first so that rmdir finds the folder empty. Clearing both paths makes a
  // later call, such as the destructor's after an explicit remove, do nothing.
  void remove() {
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!folder_.empty()) ::rmdir(folder_.c_str());
    path_.clear();
    folder_.clear();
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path path_;
};

}  // namespace

std::optional<std::filesystem::path> find_tool(std::string_view name, const std::filesystem::path& own_folder) {
  // A tool next to the helper wins over any found in PATH.
  if (!own_folder.empty() && is_executable_file(own_folder / name)) return own_folder / name;
  const char* path_variable = std::getenv("PATH");
  // This fixed list of absolute folders is used only when PATH is unset.
  std::string_view folders = path_variable != nullptr ? path_variable : "/usr/sbin:/usr/bin:/sbin:/bin";
  std::size_t start = 0;
  // The test is <= so that the entry after the last colon is visited. With "/a:/b", start goes 0,
  // 3 and then 6, which is past size 5, and the loop stops.
  while (start <= folders.size()) {
    std::size_t colon = folders.find(':', start);
    if (colon == std::string_view::npos) colon = folders.size();
    std::string_view folder = folders.substr(start, colon - start);
    // An empty or relative entry would mean the working folder.
    if (folder.starts_with('/')) {
      std::filesystem::path candidate = std::filesystem::path(folder) / name;
      if (is_executable_file(candidate)) return candidate;
    }
    // Moving one past the colon skips it; when no colon is left, start goes beyond the end and
    // ends the loop.
    start = colon + 1;
  }
  return std::nullopt;
}

// With a 16 GiB disk and fat32_setup_bytes of 1073741824, this gives {1073741824, 1024}. When the
// setup size is not below the disk's, the partition fills the disk and no MiB value is given.
PartitionPlan plan_partition(std::uint64_t disk_size, std::uint64_t fat32_setup_bytes) {
  if (fat32_setup_bytes < disk_size) return {fat32_setup_bytes, fat32_setup_bytes >> 20};
  return {disk_size, std::nullopt};
}

std::expected<std::uint64_t, DriveError> format_disk(FormatWorld& world, std::uint32_t disk, std::string_view serial,
                                                     std::uint64_t size, std::string_view label,
                                                     std::optional<std::uint64_t> sequence) {
  using Kind = DriveError::Kind;
  auto facts = world.disks->describe_disk(disk);
  if (!facts) return std::unexpected(DriveError::of(Kind::gone));
  if (!facts->usb || !facts->removable || facts->size_bytes == 0)
    return std::unexpected(DriveError::of(Kind::not_removable));
  if (facts->system_disk) return std::unexpected(DriveError::of(Kind::not_removable));
  // The sequence number is compared only when the caller gave one; serial and size are always
  // compared.
  if (facts->serial != serial || facts->size_bytes != size || (sequence && *sequence != facts->sequence)) {
    return std::unexpected(DriveError::of(Kind::changed));
  }

  // The label is cut to kLabelLength, and kDefaultLabel is put in its place when nothing usable is
  // left.
  const std::string clean_label = drive::volume_label(label, drive::kLabelLength, drive::kDefaultLabel);
  const PartitionPlan plan = plan_partition(facts->size_bytes, world.fat32_setup_bytes);
  const std::string script = drive::diskpart_script_text({disk, plan.size_mib, clean_label});

  ScriptFile file;
  // A failed write returns an io error at once; the ScriptFile destructor then removes whatever
  // was made.
  TN_TRY_MAP(file.write(world.script_parent, script), DriveError::io);

  auto diskpart = find_tool(drive::kDiskpartFileName, world.own_folder);
  // Starting as "no such file" lets a missing tool end in the same io error as a failed start.
  std::expected<drive::ProgramRun, std::error_code> run =
      std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  if (diskpart) {
    // Our diskpart checks the disk again right before it cleans it, so it is told what we saw.
    const std::vector<std::string> arguments{
        diskpart->string(),   "/s",        file.path().string(),           "--serial", std::string(serial), "--size",
        std::to_string(size), "--diskseq", std::to_string(facts->sequence)};
    // The serial, size and sequence seen here are passed so that our diskpart can check them again
    // just before it cleans.
    run = world.run(*diskpart, arguments);
  }
  // The script has been read by the time the run returns, so it is removed before the result is
  // looked at.
  file.remove();
  const auto ran = TN_TRY_MAP(std::move(run), DriveError::io);

  const std::string output = tn::text::lossy_text(ran.output);
  // Both a zero exit code and the success text in the output are needed; the detail for the
  // failure is taken from that output.
  if (ran.exit_code != 0 || !drive::diskpart_reported_success(output)) {
    return std::unexpected(DriveError::format_failed(drive::diskpart_failure_detail(output)));
  }

  // Returns the planned partition size, which equals the disk size only when the partition fills
  // the disk.
  return plan.bytes;
}

}  // namespace tn::helper
