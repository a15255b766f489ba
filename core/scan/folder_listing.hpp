#pragma once
// Reading folders for the walk: a listing a piece at a time, each entry's details worked out
// ahead on a few threads, and the next folder opened while the walk is busy with this one.
#include <dirent.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/thread.hpp"
#include "core/scan/file_origin.hpp"
#include "core/scan/skip_rules.hpp"

namespace tn::scan {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

inline std::string join_rel(const std::string& parent, std::string_view name) {
  return parent.empty() ? std::string(name) : parent + "/" + std::string(name);
}

// One entry of a folder with what the walk needs of it. Everything here depends on the entry
// alone, so it is worked out ahead on several threads (see ListingReader); the decisions that depend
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

inline constexpr std::size_t kListingPiece = 4096;

// Takes the next piece of the folder's listing into the frame; "." and ".." are left out.
void list_piece(Frame& frame);

// Works out a piece of a folder's listing on a few threads. Every call into the kernel is dear
// (all the more in a virtual machine), and so is the text work on every name; done one entry
// after another, the walk would take longer than hashing the files it finds.
class ListingReader {
 public:
  using Work = std::function<void(Listed&)>;

  explicit ListingReader(unsigned helpers) {
    for (unsigned i = 0; i < helpers; ++i) helpers_.emplace_back("tn-scan-list", [this] { help(); });
  }
  ~ListingReader() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    wake_.notify_all();
    helpers_.clear();  // joins
  }
  ListingReader(const ListingReader&) = delete;
  ListingReader& operator=(const ListingReader&) = delete;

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

}  // namespace tn::scan
