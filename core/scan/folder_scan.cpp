#include "core/scan/folder_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/crypto/digest.hpp"
#include "core/names/file_names.hpp"
#include "core/scan/candidate_hashing.hpp"
#include "core/scan/folder_listing.hpp"
#include "core/scan/zip_scan.hpp"
#include "core/text/utf8.hpp"

namespace tn::scan {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kCandidatesReserved = 1 << 18;

void sort_examples(Skipped& skipped) {
  for (auto& [kind, names] : skipped.names) std::ranges::sort(names);
}

ScanProgress finding(const ScanState& state) {
  return {ScanProgress::Finding{state.candidates.size(), state.total_size}};
}

ScanError stopped() {
  ScanError error;
  error.kind = ScanError::Kind::Stopped;
  return error;
}

ScanError cannot_open(int system_error) {
  ScanError error;
  error.kind = ScanError::Kind::CannotOpen;
  error.system_error = std::error_code(system_error, std::system_category());
  return error;
}

// Walks the folder depth first, each folder's entries in the order the system lists them;
// links are never followed (the root itself is opened as given).
std::optional<ScanError> walk_folder(const fs::path& root, const fs::path& job_temp, unsigned helpers,
                                     std::stop_token stop, const ScanProgressFn& progress, ScanState& state) {
  int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* root_dir = root_fd < 0 ? nullptr : ::fdopendir(root_fd);
  if (root_dir == nullptr) {
    int error = errno;
    if (root_fd >= 0) ::close(root_fd);
    return cannot_open(error);
  }
  // Paths are built as strings: a filesystem::path per file would parse every part again.
  std::string root_prefix = root.native();
  if (!root_prefix.ends_with('/')) root_prefix += '/';
  const bool root_is_text = tn::text::is_valid_utf8(root_prefix);

  ListingReader reader(helpers);
  // Takes the next piece of a folder's listing and works out everything about its entries that
  // does not depend on what the walk has seen so far.
  auto read_piece = [&](Frame& frame) {
    list_piece(frame);
    int folder_fd = ::dirfd(frame.dir.get());
    reader.read(frame.piece, [&](Listed& entry) {
      struct stat st {};
      entry.details = ::fstatat(folder_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (!entry.details) return;
      entry.mode = st.st_mode;
      entry.size = static_cast<std::uint64_t>(st.st_size);
      if (S_ISDIR(entry.mode)) return;
      entry.rel_raw = join_rel(frame.rel, entry.name);
      entry.rel = tn::text::lossy_text(entry.rel_raw);
      entry.junk = is_junk_name(entry.rel, *state.rules);
      if (!S_ISREG(entry.mode)) return;
      std::string ext = tn::names::lower_ext(entry.name);
      entry.zip = ext == "zip" || ext == "zipx";
      if (entry.zip) return;
      entry.facts = path_facts(entry.rel, *state.rules);
      entry.origin = tn::scan::FileOrigin::file(root_prefix + entry.rel_raw);
    });
  };
  auto open_folder = [&](int parent_fd, const Listed& entry, std::string rel) {
    OpenedFolder opened;
    int fd = ::openat(parent_fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (dir == nullptr) {
      opened.error = errno;
      if (fd >= 0) ::close(fd);
      return opened;
    }
    opened.frame.dir.reset(dir);
    opened.frame.rel = std::move(rel);
    read_piece(opened.frame);
    return opened;
  };

  std::vector<Frame> stack;
  {
    Frame frame;
    frame.dir.reset(root_dir);
    stack.push_back(std::move(frame));
  }
  // Ends before the frames it may be reading from.
  FolderPrefetch prefetch(open_folder);

  auto skipped_by_only = [&](const Frame& frame, const Listed& entry) {
    return frame.rel.empty() && state.only && !state.only->contains(tn::text::lossy_text(entry.name));
  };
  // Starts opening the next folder the walk will enter, when it is already listed: the first
  // folder among the entries still to come, from the innermost folder out, as far as no folder
  // on the way still has more of its listing to take.
  auto prefetch_next = [&] {
    if (prefetch.holding()) return;
    for (auto frame = stack.rbegin(); frame != stack.rend(); ++frame) {
      frame->searched = std::max(frame->searched, frame->next);
      for (; frame->searched < frame->piece.size(); ++frame->searched) {
        const Listed& entry = frame->piece[frame->searched];
        if (entry.details && S_ISDIR(entry.mode) && !skipped_by_only(*frame, entry)) {
          ++frame->searched;
          prefetch.start(::dirfd(frame->dir.get()), entry, join_rel(frame->rel, entry.name));
          return;
        }
      }
      if (!frame->ended) return;
    }
  };

  auto unreadable = [&](const std::string& rel) {
    if (rel.empty()) {
      count_skip(state.skipped, skip::kUnreadable);
    } else {
      count_skip_example(state.skipped, skip::kUnreadable, tn::text::lossy_text(rel));
    }
  };

  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.piece.size()) {
      if (!frame.ended) {
        prefetch.wait_idle();
        read_piece(frame);
        prefetch_next();
        continue;
      }
      int error = frame.listing_error;
      std::string rel = std::move(frame.rel);
      stack.pop_back();
      if (error != 0) {
        if (stop.stop_requested()) return stopped();
        unreadable(rel);
      }
      continue;
    }
    Listed& entry = frame.piece[frame.next++];
    bool is_folder = entry.details && S_ISDIR(entry.mode);

    if (is_folder && skipped_by_only(frame, entry)) continue;
    if (stop.stop_requested()) return stopped();
    if (!entry.details) {
      unreadable(join_rel(frame.rel, entry.name));
      continue;
    }
    if (is_folder) {
      std::string rel_raw = join_rel(frame.rel, entry.name);
      std::optional<OpenedFolder> opened = prefetch.take(entry);
      if (!opened) {
        prefetch.wait_idle();
        opened = open_folder(::dirfd(frame.dir.get()), entry, rel_raw);
      }
      if (opened->error != 0) {
        // The folder's own entry was fine; its listing is the failing entry that follows it.
        if (stop.stop_requested()) return stopped();
        unreadable(rel_raw);
        continue;
      }
      stack.push_back(std::move(opened->frame));  // `frame` and `entry` are not used past this
      prefetch_next();
      continue;
    }
    const std::string& rel = entry.rel;
    if (entry.junk) {
      count_skip(state.skipped, skip::kSystem);
      continue;
    }
    if (S_ISLNK(entry.mode)) {
      count_skip_example(state.skipped, skip::kLink, rel);
      continue;
    }
    if (!S_ISREG(entry.mode)) {
      count_skip(state.skipped, skip::kUnknown);
      continue;
    }
    // A job keeps its paths as text; a name that is not UTF-8 could never be found again.
    if (!root_is_text || rel != entry.rel_raw) {
      count_skip_example(state.skipped, skip::kUnreadable, rel);
      continue;
    }
    if (entry.zip) {
      if (state.only && !state.only->contains(std::string(top_level_name(rel + "/")))) continue;
      add_zip(state, root_prefix + entry.rel_raw, job_temp, rel + "/");
      progress(finding(state));
      continue;
    }
    check_file(state, std::move(entry.rel), {}, entry.size, std::move(entry.origin), std::move(entry.facts));
    progress(finding(state));
  }
  return std::nullopt;
}

}  // namespace

std::expected<ScanResult, ScanError> scan(const fs::path& chosen, const fs::path& job_temp, unsigned hash_workers,
                                          std::stop_token stop, const ScanProgressFn& progress,
                                          const ScanOptions& options, const ImportRules& rules) {
  bool zip = is_zip_path(chosen);
  ScanResult result;
  result.root_name = root_name(chosen, zip);
  ScanState state(options.only, rules);
  // Room for as many candidates as a job may hold: pages of it are only touched as it fills, and
  // a list that grows by copying itself again and again costs a big scan dearly.
  state.candidates.reserve(std::min<std::uint64_t>(options.max_files + 1, kCandidatesReserved));

  if (zip) {
    int fd = ::open(chosen.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(cannot_open(errno));
    ::close(fd);
    add_zip(state, chosen, job_temp, "");
    if (stop.stop_requested()) return std::unexpected(stopped());
    progress(finding(state));
  } else if (auto failed = walk_folder(chosen, job_temp, std::max(1u, hash_workers) - 1, stop, progress, state)) {
    return std::unexpected(std::move(*failed));
  }

  if (state.candidates.size() > options.max_files) {
    std::map<std::string, std::uint64_t> files_by_name;
    for (const auto& candidate : state.candidates) {
      ++files_by_name[std::string(top_level_name(candidate.rel_path))];
    }
    return std::unexpected(propose_parts(files_by_name, options.max_files));
  }

  state.seen = {};  // only the walk needs it
  auto outcomes = hash_candidates(state.candidates, hash_workers, stop, progress);
  if (stop.stop_requested()) return std::unexpected(stopped());

  result.items.reserve(outcomes.size());
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    ScanCandidate& candidate = state.candidates[i];
    if (outcomes[i].read) {
      result.total_bytes += candidate.size;
      result.items.push_back(ScanItem{std::move(candidate.rel_path), crypto::to_hex(outcomes[i].digest),
                                      std::move(candidate.origin), candidate.size});
    } else {
      count_skip_example(state.skipped, skip::kUnreadable, candidate.rel_path);
    }
    candidate.path.clear();
  }
  result.skipped = std::move(state.skipped);
  sort_examples(result.skipped);
  progress(ScanProgress{ScanProgress::Done{state.candidates.size(), state.total_size, state.candidates.size()}});
  return result;
}

}  // namespace tn::scan
