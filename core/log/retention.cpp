/*
 * Finds the daily log files in a folder and deletes the oldest. prune_daily_files lists the
 * folder, keeps only regular files with a daily name, asks the supplied source for each one's
 * creation time, sorts by that time with the name breaking ties, then removes from the front of
 * the list. file_creation_time is the usual source: statx birth time, else modification time.
 */
#include "core/log/retention.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "core/text/utf8.hpp"

namespace tn::log {
namespace {

FileTime to_file_time(const struct statx_timestamp& t) {
  // The statx seconds and nanoseconds count from the Unix epoch, which is also system_clock's
  // epoch, so the sum converts directly.
  return FileTime(std::chrono::duration_cast<FileTime::duration>(std::chrono::seconds(t.tv_sec) +
                                                                 std::chrono::nanoseconds(t.tv_nsec)));
}

}  // namespace

std::optional<FileTime> file_creation_time(const std::filesystem::path& file) {
  struct statx info {};
  // A failed statx call (a missing file, for instance) gives nothing, so the file is skipped and
  // never removed.
  if (statx(AT_FDCWD, file.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME | STATX_MTIME, &info) != 0) {
    return std::nullopt;
  }
  // stx_mask says which times the file system actually filled in.
  if (info.stx_mask & STATX_BTIME) return to_file_time(info.stx_btime);
  if (info.stx_mask & STATX_MTIME) return to_file_time(info.stx_mtime);
  return std::nullopt;
}

bool is_daily_file_name(std::string_view name) {
  return text::is_valid_utf8(name) && name.starts_with(kFilePrefix) && name.ends_with(kFileSuffix);
}

void prune_daily_files(const std::filesystem::path& folder, std::size_t keep, const CreationTimeSource& creation_time) {
  struct Candidate {
    FileTime created;
    std::string name;
  };
  std::vector<Candidate> files;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    std::error_code type_error;
    // symlink_status does not follow links, so a link with a daily name is not a regular file and
    // is skipped.
    const auto status = it->symlink_status(type_error);
    if (type_error || !std::filesystem::is_regular_file(status) || !is_daily_file_name(name)) continue;
    auto created = creation_time(it->path());
    if (!created) continue;
    files.push_back({*created, name});
  }
  // With keep 0, or fewer than keep files, nothing is removed.
  if (keep == 0 || files.size() < keep) return;
  std::sort(files.begin(), files.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.created, a.name) < std::tie(b.created, b.name);
  });
  // For example, keep 7 and 9 files: remove = 9 - 6 = 3, so the 3 oldest go and 6 remain.
  const std::size_t remove = files.size() - (keep - 1);
  for (std::size_t i = 0; i < remove; ++i) {
    std::error_code remove_error;
    // A failed removal is ignored and the loop goes on to the next file.
    std::filesystem::remove(folder / files[i].name, remove_error);
  }
}

}  // namespace tn::log
