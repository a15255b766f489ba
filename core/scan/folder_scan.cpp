#include "core/scan/folder_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/crypto/digest.hpp"
#include "core/names/file_names.hpp"
#include "core/runtime/thread.hpp"
#include "core/scan/candidate_hashing.hpp"
#include "core/scan/zip_scan.hpp"
#include "core/text/utf8.hpp"

namespace tn::scan {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kCandidatesReserved = 1 << 18;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

std::string join_rel(const std::string& parent, std::string_view name) {
  return parent.empty() ? std::string(name) : parent + "/" + std::string(name);
}

// One entry of a folder with what the walk needs of it. Everything here depends on the entry
// alone, so it is worked out ahead on several threads (see EntryReader); the decisions that depend
// on what the scan has seen so far are taken in listing order on the scan's thread.
struct Listed {
  std::string name;
  bool details = false;  // false when the entry's details could not be read
  mode_t mode = 0;
  std::uint64_t size = 0;
  // Filled for every entry that is not a folder:
  std::string rel_raw;  // the path below the root as stored bytes
  std::string rel;      // the same as text
  bool junk = false;    // a system leftover
  // Filled for regular files:
  bool zip = false;  // a ZIP file by its extension
  // Filled for regular files that are not ZIP files, ready to become a candidate:
  PathFacts facts;
  tn::scan::FileOrigin origin;
};

// One folder being walked: its handle, its path below the root as stored bytes, and the piece of
// its listing at hand. A folder is listed a piece at a time so that a huge one never sits whole
// in memory.
struct Frame {
  Dir dir;
  std::string rel;  // empty for the root
  std::vector<Listed> piece;
  std::size_t next = 0;      // the next entry of `piece` to look at
  std::size_t searched = 0;  // entries of `piece` before this were looked at for a folder ahead
  bool ended = false;        // the listing has given its last entry
  int listing_error = 0;     // why the listing ended early, 0 when it did not
};

constexpr std::size_t kListingPiece = 4096;

// Takes the next piece of the folder's listing into the frame; "." and ".." are left out.
void list_piece(Frame& frame) {
  frame.piece.clear();
  frame.next = 0;
  while (frame.piece.size() < kListingPiece) {
    errno = 0;
    dirent* entry = ::readdir(frame.dir.get());
    if (entry == nullptr) {
      frame.ended = true;
      frame.listing_error = errno;
      return;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    frame.piece.emplace_back().name = name;
  }
}

// Works out a piece of a folder's listing on a few threads. Every call into the kernel is dear
// (all the more in a virtual machine), and so is the text work on every name; done one entry
// after another, the walk would take longer than hashing the files it finds.
class EntryReader {
 public:
  using Work = std::function<void(Listed&)>;

  explicit EntryReader(unsigned helpers) {
    for (unsigned i = 0; i < helpers; ++i) helpers_.emplace_back("tn-scan-list", [this] { help(); });
  }
  ~EntryReader() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    wake_.notify_all();
    helpers_.clear();  // joins
  }
  EntryReader(const EntryReader&) = delete;
  EntryReader& operator=(const EntryReader&) = delete;

  // Runs `work` on every entry; returns when all are done.
  void read(std::vector<Listed>& entries, const Work& work) {
    if (helpers_.empty() || entries.size() < kShareFrom) {
      for (auto& entry : entries) work(entry);
      return;
    }
    Job job{&work, entries.data(), entries.size()};
    {
      std::lock_guard lock(mutex_);
      job_ = job;
      next_.store(0);
      ++generation_;
    }
    wake_.notify_all();
    take_slices(job);
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return busy_ == 0; });
    // A helper that wakes from now on finds no job: were it to take this one, its slices would
    // be counted against the next job's entries.
    job_ = Job{};
  }

 private:
  static constexpr std::size_t kShareFrom = 32;  // fewer entries are done by the walk alone
  static constexpr std::size_t kSlice = 16;

  struct Job {
    const Work* work = nullptr;
    Listed* entries = nullptr;
    std::size_t count = 0;
  };

  void take_slices(const Job& job) {
    if (job.count == 0) return;
    while (true) {
      std::size_t from = next_.fetch_add(kSlice);
      if (from >= job.count) return;
      std::size_t to = std::min(job.count, from + kSlice);
      for (std::size_t i = from; i < to; ++i) (*job.work)(job.entries[i]);
    }
  }

  void help() {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return closing_ || generation_ != seen; });
      if (closing_) return;
      seen = generation_;
      // A helper that wakes late takes the job in force, if any; when it is already done, `next_`
      // lies past its end and the helper touches nothing of it.
      Job job = job_;
      ++busy_;
      lock.unlock();
      take_slices(job);
      lock.lock();
      if (--busy_ == 0) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  Job job_;
  std::atomic<std::size_t> next_{0};
  std::uint64_t generation_ = 0;
  unsigned busy_ = 0;
  bool closing_ = false;
  std::vector<runtime::Thread> helpers_;
};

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

// A folder opened and the first piece of its listing read, or why it could not be opened.
struct OpenedFolder {
  Frame frame;
  int error = 0;
};

// Opens the next folder the walk will enter, and reads the first piece of its listing, while the
// walk is still busy with the entries before it: the walk's own work on each entry then overlaps
// with the listing of the next folder instead of waiting for it.
class FolderPrefetch {
 public:
  using Open = std::function<OpenedFolder(int parent_fd, const Listed& entry, std::string rel)>;

  explicit FolderPrefetch(Open open) : open_(std::move(open)), thread_("tn-scan-open", [this] { run(); }) {}
  ~FolderPrefetch() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  FolderPrefetch(const FolderPrefetch&) = delete;
  FolderPrefetch& operator=(const FolderPrefetch&) = delete;

  // True while a folder is being opened or waits to be taken.
  bool holding() const { return target_ != nullptr; }

  void start(int parent_fd, const Listed& entry, std::string rel) {
    std::lock_guard lock(mutex_);
    target_ = &entry;
    parent_fd_ = parent_fd;
    rel_ = std::move(rel);
    result_.reset();
    changed_.notify_all();
  }

  // The folder opened for `entry`, once it is ready; none when no prefetch was for it.
  std::optional<OpenedFolder> take(const Listed& entry) {
    if (target_ != &entry) return std::nullopt;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return result_.has_value(); });
    std::optional<OpenedFolder> taken = std::move(result_);
    result_.reset();
    target_ = nullptr;
    return taken;
  }

  // Waits until no folder is being opened, so that the walk may read listings itself.
  void wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return target_ == nullptr || result_.has_value(); });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return closing_ || (target_ != nullptr && !result_); });
      if (closing_) return;
      const Listed& entry = *target_;
      int parent_fd = parent_fd_;
      std::string rel = std::move(rel_);
      lock.unlock();
      OpenedFolder opened = open_(parent_fd, entry, std::move(rel));
      lock.lock();
      result_ = std::move(opened);
      changed_.notify_all();
    }
  }

  Open open_;
  std::mutex mutex_;
  std::condition_variable changed_;
  const Listed* target_ = nullptr;  // set and cleared by the walk's thread only
  int parent_fd_ = -1;
  std::string rel_;
  std::optional<OpenedFolder> result_;
  bool closing_ = false;
  runtime::Thread thread_;
};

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

  EntryReader reader(helpers);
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
