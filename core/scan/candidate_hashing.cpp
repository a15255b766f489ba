#include "core/scan/candidate_hashing.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <string>

#include "core/crypto/digest.hpp"
#include "core/runtime/thread.hpp"

namespace tn::scan {
namespace {

constexpr std::size_t kHashPiece = 1 << 20;

class Hasher {
 public:
  explicit Hasher(const EVP_MD* md) : md_(md), context_(EVP_MD_CTX_new()), buffer_(kHashPiece) {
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
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && EVP_DigestInit_ex2(context_, md_, nullptr) == 1;
    std::uint64_t total = 0;
    while (ok) {
      ssize_t got = ::read(fd, buffer_.data(), buffer_.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) ok = false;
      if (got <= 0) break;
      ok = EVP_DigestUpdate(context_, buffer_.data(), static_cast<std::size_t>(got)) == 1;
      total += static_cast<std::uint64_t>(got);
      // A short read that brings the file to the size it had when opened is its end; asking
      // again only to be told so would cost most small files one more call into the kernel.
      if (static_cast<std::size_t>(got) < buffer_.size() && total == static_cast<std::uint64_t>(st.st_size)) {
        break;
      }
    }
    ::close(fd);
    unsigned int size = 0;
    return ok && EVP_DigestFinal_ex(context_, digest.data(), &size) == 1 && size == digest.size();
  }

 private:
  const EVP_MD* md_;
  EVP_MD_CTX* context_;
  std::vector<char> buffer_;
};

}  // namespace

std::vector<HashOutcome> hash_candidates(const std::vector<ScanCandidate>& candidates, unsigned hash_workers,
                                         std::stop_token stop, const ScanProgressFn& progress) {
  std::vector<HashOutcome> outcomes(candidates.size());
  std::atomic<std::size_t> next{0};  // the work queue: candidates from `next` on are still to take
  std::atomic<std::uint64_t> files_done{0};
  std::atomic<std::uint64_t> bytes_done{0};
  const std::uint64_t total = candidates.size();

  // Looked up once for all workers (see crypto::Algorithm).
  const EVP_MD* sha256 = crypto::Algorithm::sha256().md();
  auto worker = [&] {
    Hasher hasher(sha256);
    while (!stop.stop_requested()) {
      std::size_t index = next.fetch_add(1);
      if (index >= candidates.size()) return;
      const ScanCandidate& candidate = candidates[index];
      outcomes[index].read = hasher.file_sha256(candidate.read_path(), outcomes[index].digest);
      std::uint64_t checked = files_done.fetch_add(1) + 1;
      std::uint64_t bytes = bytes_done.fetch_add(candidate.size) + candidate.size;
      progress(ScanProgress{ScanProgress::Checking{checked, bytes, total}});
    }
  };
  {
    std::vector<runtime::Thread> workers;
    for (unsigned i = 0; i < std::max(1u, hash_workers); ++i) workers.emplace_back("tn-scan-hash", worker);
  }
  return outcomes;
}

}  // namespace tn::scan
