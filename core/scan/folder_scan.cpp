#include "core/scan/folder_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

#include "core/names/file_names.hpp"
#include "core/scan/text.hpp"
#include "core/scan/zip_scan.hpp"

namespace tn::scan {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kHashPiece = 1 << 20;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// One folder being listed: its handle and its path below the root as stored bytes.
struct Frame {
  Dir dir;
  std::string rel;  // empty for the root
};

std::string join_rel(const std::string& parent, std::string_view name) {
  return parent.empty() ? std::string(name) : parent + "/" + std::string(name);
}

// A worker's outcome for one candidate, placed at the candidate's index. Kept to the raw digest
// so that a 100,000-file scan holds one small slot per file, not a second copy of every path.
struct Outcome {
  std::array<unsigned char, 32> digest{};
  bool read = false;  // false when the file could not be opened or read
};

class Hasher {
 public:
  Hasher() : context_(EVP_MD_CTX_new()), buffer_(kHashPiece) {
    if (context_ == nullptr) throw std::runtime_error("cannot make a SHA-256 context");
  }
  ~Hasher() { EVP_MD_CTX_free(context_); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  // The file's SHA-256 into `digest`; false when it cannot be opened or read.
  bool file_sha256(const std::string& path, std::array<unsigned char, 32>& digest) {
    // Not following a link, and not waiting on a pipe, that took the file's place since the walk.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) == 1;
    while (ok) {
      ssize_t got = ::read(fd, buffer_.data(), buffer_.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) ok = false;
      if (got <= 0) break;
      ok = EVP_DigestUpdate(context_, buffer_.data(), static_cast<std::size_t>(got)) == 1;
    }
    ::close(fd);
    unsigned int size = 0;
    return ok && EVP_DigestFinal_ex(context_, digest.data(), &size) == 1 && size == digest.size();
  }

 private:
  EVP_MD_CTX* context_;
  std::vector<char> buffer_;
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

// Walks the folder depth first, each folder's entries in the order the system lists them;
// links are never followed (the root itself is opened as given).
std::optional<ScanError> walk_folder(const fs::path& root, const fs::path& job_temp,
                                     const std::atomic<bool>& stop, const ScanProgressFn& progress,
                                     ScanState& state) {
  int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* root_dir = root_fd < 0 ? nullptr : ::fdopendir(root_fd);
  if (root_dir == nullptr) {
    int error = errno;
    if (root_fd >= 0) ::close(root_fd);
    return cannot_open(error);
  }
  std::vector<Frame> stack;
  stack.push_back(Frame{Dir(root_dir), {}});
  // Paths are built as strings: a filesystem::path per file would parse every part again.
  std::string root_prefix = root.native();
  if (!root_prefix.ends_with('/')) root_prefix += '/';
  const bool root_is_text = is_valid_utf8(root_prefix);

  auto unreadable = [&](const std::string& rel) {
    if (rel.empty()) {
      count_skip(state.skipped, skip::kUnreadable);
    } else {
      count_skip_example(state.skipped, skip::kUnreadable, lossy_text(rel));
    }
  };

  while (!stack.empty()) {
    Frame& frame = stack.back();
    errno = 0;
    dirent* entry = ::readdir(frame.dir.get());
    if (entry == nullptr) {
      int error = errno;
      std::string rel = frame.rel;
      stack.pop_back();
      if (error != 0) {
        if (stop.load()) return stopped();
        unreadable(rel);
      }
      continue;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string rel_raw = join_rel(frame.rel, name);
    int parent_fd = ::dirfd(frame.dir.get());
    struct stat st {};
    bool stat_ok = ::fstatat(parent_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    bool is_folder = stat_ok && S_ISDIR(st.st_mode);

    if (is_folder && frame.rel.empty() && state.only &&
        !state.only->contains(lossy_text(name))) {
      continue;
    }
    if (stop.load()) return stopped();
    if (!stat_ok) {
      unreadable(rel_raw);
      continue;
    }
    if (is_folder) {
      int fd = ::openat(parent_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
      if (dir == nullptr) {
        if (fd >= 0) ::close(fd);
        // The folder's own entry was fine; its listing is the failing entry that follows it.
        if (stop.load()) return stopped();
        unreadable(rel_raw);
        continue;
      }
      stack.push_back(Frame{Dir(dir), std::move(rel_raw)});
      continue;
    }
    std::string rel = lossy_text(rel_raw);
    if (is_junk_name(rel, *state.rules)) {
      count_skip(state.skipped, skip::kSystem);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      count_skip_example(state.skipped, skip::kLink, rel);
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      count_skip(state.skipped, skip::kUnknown);
      continue;
    }
    // A job keeps its paths as text; a name that is not UTF-8 could never be found again.
    if (!root_is_text || rel != rel_raw) {
      count_skip_example(state.skipped, skip::kUnreadable, rel);
      continue;
    }
    std::string path = root_prefix + rel_raw;
    std::string ext = tn::names::lower_ext(name);
    if (ext == "zip" || ext == "zipx") {
      if (state.only && !state.only->contains(std::string(top_level_name(rel + "/")))) continue;
      add_zip(state, path, job_temp, rel + "/");
      progress(finding(state));
      continue;
    }
    check_file(state, rel, path, static_cast<std::uint64_t>(st.st_size),
               tn::import::FileOrigin::file(path));
    progress(finding(state));
  }
  return std::nullopt;
}

std::vector<Outcome> hash_candidates(const std::vector<ScanCandidate>& candidates,
                                     unsigned hash_workers, const std::atomic<bool>& stop,
                                     const ScanProgressFn& progress) {
  std::vector<Outcome> outcomes(candidates.size());
  std::mutex queue_lock;
  std::size_t next = 0;  // the work queue: candidates from `next` on are still to take
  std::atomic<std::uint64_t> files_done{0};
  std::atomic<std::uint64_t> bytes_done{0};
  const std::uint64_t total = candidates.size();

  auto worker = [&] {
    Hasher hasher;
    while (!stop.load()) {
      std::size_t index;
      {
        std::lock_guard lock(queue_lock);
        if (next == candidates.size()) return;
        index = next++;
      }
      const ScanCandidate& candidate = candidates[index];
      outcomes[index].read = hasher.file_sha256(candidate.path, outcomes[index].digest);
      std::uint64_t checked = files_done.fetch_add(1) + 1;
      std::uint64_t bytes = bytes_done.fetch_add(candidate.size) + candidate.size;
      progress(ScanProgress{ScanProgress::Checking{checked, bytes, total}});
    }
  };
  {
    std::vector<std::jthread> workers;
    for (unsigned i = 0; i < std::max(1u, hash_workers); ++i) workers.emplace_back(worker);
  }
  return outcomes;
}

}  // namespace

std::string ScanError::text() const {
  switch (kind) {
    case Kind::CannotOpen:
      return "that folder couldn't be opened";
    case Kind::Stopped:
      return "the scan was stopped";
    case Kind::TooMany:
      return "that folder holds more files than Threadnest adds at once";
  }
  return {};
}

ScanError propose_parts(const std::map<std::string, std::uint64_t>& files_by_name,
                        std::uint64_t max_files) {
  ScanError error;
  error.kind = ScanError::Kind::TooMany;
  error.max_files = max_files;
  for (const auto& [name, count] : files_by_name) {
    error.files += count;
    if (count > max_files) {
      error.too_big.push_back(NameGroup{{name}, count});
    } else if (error.parts.empty() || error.parts.back().files + count > max_files) {
      error.parts.push_back(NameGroup{{name}, count});
    } else {
      error.parts.back().names.push_back(name);
      error.parts.back().files += count;
    }
  }
  return error;
}

std::string display_path(const fs::path& root, const fs::path& entry) {
  auto [root_end, entry_at] = std::ranges::mismatch(root, entry);
  if (root_end != root.end()) {
    // A root given with a trailing separator ends in an empty part.
    if (std::next(root_end) != root.end() || !root_end->empty()) return {};
  }
  std::string text;
  for (; entry_at != entry.end(); ++entry_at) {
    if (entry_at->empty()) continue;
    if (!text.empty()) text += '/';
    text += lossy_text(entry_at->native());
  }
  return text;
}

std::string root_name(const fs::path& chosen, bool is_zip) {
  std::string native = chosen.native();
  while (native.size() > 1 && native.ends_with('/')) native.pop_back();
  std::string name = fs::path(native).filename().native();
  if (name == "." || name == ".." || native == "/") name.clear();
  std::string text = lossy_text(is_zip ? tn::names::file_stem(name) : std::string_view(name));
  return text.empty() ? "My designs" : text;
}

std::expected<ScanResult, ScanError> scan(const fs::path& chosen, const fs::path& job_temp,
                                          unsigned hash_workers, const std::atomic<bool>& stop,
                                          const ScanProgressFn& progress,
                                          const ScanOptions& options, const ImportRules& rules) {
  bool zip = is_zip_path(chosen);
  ScanResult result;
  result.root_name = root_name(chosen, zip);
  ScanState state(options.only, rules);

  if (zip) {
    int fd = ::open(chosen.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(cannot_open(errno));
    ::close(fd);
    add_zip(state, chosen, job_temp, "");
    if (stop.load()) return std::unexpected(stopped());
    progress(finding(state));
  } else if (auto failed = walk_folder(chosen, job_temp, stop, progress, state)) {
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
  if (stop.load()) return std::unexpected(stopped());

  result.items.reserve(outcomes.size());
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    ScanCandidate& candidate = state.candidates[i];
    if (outcomes[i].read) {
      result.total_bytes += candidate.size;
      result.items.push_back(ScanItem{std::move(candidate.rel_path),
                                      hex_digest(outcomes[i].digest.data(), outcomes[i].digest.size()),
                                      std::move(candidate.origin), candidate.size});
    } else {
      count_skip_example(state.skipped, skip::kUnreadable, candidate.rel_path);
    }
    candidate.path.clear();
  }
  result.skipped = std::move(state.skipped);
  sort_examples(result.skipped);
  progress(ScanProgress{ScanProgress::Done{state.candidates.size(), state.total_size,
                                           state.candidates.size()}});
  return result;
}

}  // namespace tn::scan
