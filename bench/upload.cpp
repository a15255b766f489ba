// 16 uploads at once of 256 MiB files (chunk size 1 MiB) over loopback, each through the whole
// upload path: encrypting worker thread, piece channel, streamed PUT with its watchdog, ETag
// check and store writes. The receiving server runs in a child process and keeps nothing but an
// MD5 per request, so that the peak memory printed is the uploading process's own: it must stay
// bounded by a chunk buffer, 4 pieces and the HTTP client's upload buffer (256 KiB) per upload,
// whatever the file's size.
#include <fmt/core.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/api/api_client.hpp"
#include "core/crypto/digest.hpp"
#include "core/import/job_store.hpp"
#include "core/import/upload_encrypted_file.hpp"
#include "core/tne1/format.hpp"
#include "tests/support/tne1_reference.hpp"

namespace {

using namespace tn;
constexpr int kUploads = 16;
// 16 × 256 MiB makes 4 GiB sent in all, counted as plaintext size in the rate below.
constexpr std::uint64_t kFileSize = 256ull << 20;
constexpr std::uint64_t kChunkSize = 1ull << 20;

// ---- the receiving side (child process): reads each PUT body, answers its MD5 as ETag

bool read_some(int fd, std::string& buffer) {
  char block[65536];
  const ssize_t n = ::recv(fd, block, sizeof block, 0);
  // Zero means the peer closed and a negative value means an error; both end the connection.
  if (n <= 0) return false;
  buffer.append(block, static_cast<std::size_t>(n));
  return true;
}

// Serves one request per loop turn on a kept-alive connection: it reads until the header ends,
// takes Content-Length from the lowercased header, hashes exactly that many body bytes and answers
// with the MD5 in hex as ETag. Bytes past the body stay in `buffer` for the next request.
void serve_connection(int fd) {
  std::string buffer;
  std::vector<char> block(1 << 20);
  for (;;) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!read_some(fd, buffer)) return ::close(fd), void();
    }
    std::uint64_t length = 0;
    std::string head = buffer.substr(0, head_end);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = head.find("content-length:"); at != std::string::npos) {
      // 15 is the length of "content-length:"; strtoull skips the space after it. Without the
      // header the length stays 0 and the body counts as empty.
      length = std::strtoull(head.c_str() + at + 15, nullptr, 10);
    }
    buffer.erase(0, head_end + 4);
    EVP_MD_CTX* md5 = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
    // The part of the body already buffered, e.g. 10,000 of 1,048,576 bytes; the remaining
    // 1,038,576 are read in blocks of at most 1 MiB.
    const std::size_t first = std::min<std::uint64_t>(length, buffer.size());
    EVP_DigestUpdate(md5, buffer.data(), first);
    buffer.erase(0, first);
    for (std::uint64_t left = length - first; left > 0;) {
      // Never asks for more than is left, so the next request's bytes are not consumed into this
      // body.
      const ssize_t n = ::recv(fd, block.data(), std::min<std::uint64_t>(left, block.size()), 0);
      if (n <= 0) return EVP_MD_CTX_free(md5), ::close(fd), void();
      EVP_DigestUpdate(md5, block.data(), static_cast<std::size_t>(n));
      left -= static_cast<std::uint64_t>(n);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(md5, digest, &size);
    EVP_MD_CTX_free(md5);
    const std::string reply =
        fmt::format("HTTP/1.1 200 OK\r\nETag: \"{}\"\r\nContent-Length: 0\r\n\r\n", crypto::to_hex({digest, size}));
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the server.
    if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return ::close(fd), void();
  }
}

// Runs in the forked child until it is killed; each connection gets its own detached thread, and
// failed accepts are retried.
[[noreturn]] void serve(int listener) {
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread(serve_connection, fd).detach();
  }
}

// ---- the uploading side

std::uint64_t peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind at position 0 is a prefix test; VmHWM is the peak resident size in kB, and 0 is
    // returned if the line is missing.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

}  // namespace

int main() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 64);
  socklen_t address_length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &address_length);
  const std::string base = fmt::format("http://127.0.0.1:{}", ntohs(address.sin_port));
  // The child inherits the listener and serves; the parent closes its copy so that only the child
  // accepts.
  const pid_t server = ::fork();
  if (server == 0) serve(listener);
  ::close(listener);

  // One 256 MiB file serves as all 16 files: the page cache keeps reading cheap, and the memory
  // of interest is the uploads' own.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("tn-bench-upload-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto path = dir / "design.bin";
  // The same 1 MiB block is written 256 times, and SHA-256 is taken over the same bytes so the
  // store rows carry the file's true hash.
  const tne1::Bytes block = test::pattern_bytes(kChunkSize, 3);
  crypto::Digest sha = crypto::Digest::sha256();
  {
    std::ofstream out(path, std::ios::binary);
    for (std::uint64_t at = 0; at < kFileSize; at += kChunkSize) {
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
      sha.update(block);
    }
  }
  const std::string sha256 = sha.hex();

  auto store = import::open_job_store(dir / "imports.sqlite3");
  if (!store) {
    fmt::print(stderr, "cannot open the job store\n");
    return 1;
  }
  std::vector<scan::ScanItem> items;
  for (int i = 0; i < kUploads; ++i) {
    // All 16 items name the same path and hash, and each gets its own name.
    items.push_back({fmt::format("design-{}.bin", i), sha256, scan::FileOrigin::file(path.string()), kFileSize});
  }
  (void)store->lock().insert_scanned_job("bench", dir.string(), "bench", "{}", false, items);
  auto rows = store->lock().load_files("bench");

  auto client =
      std::make_shared<api::ApiClient>(api::ApiTuning{}, http::HttpClient::build_shipped(/*loopback_http=*/true), base);
  // One session, with its key and chunk size, is shared by every upload.
  auto session = std::make_shared<api::JobSession>(
      api::JobSession{"bench-job", test::pattern_bytes(tne1::kKeySize, 9), kChunkSize});

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> uploads;
  std::vector<import::UploadOutcome> outcomes(kUploads);
  for (int i = 0; i < kUploads; ++i) {
    // at() throws std::out_of_range if fewer than 16 rows came back.
    const auto& row = rows->at(static_cast<std::size_t>(i));
    // Each upload gets its own object name and URL under /objects; the receiving server answers
    // any path alike.
    const import::UploadJob job{
        .api = client,
        .store = *store,
        .tuning = api::ApiTuning{},
        .session = session,
        .client_job_id = "bench",
        .row = row,
        .ticket = api::Ticket{row.idx, fmt::format("bench-job/{}", i), tne1::encrypted_size(kFileSize, kChunkSize),
                              fmt::format("{}/objects/bench-job/{}", base, i)},
        .job_temp_dir = {},
        .run_stop = {},
    };
    // The job is copied into the thread, and each thread writes only its own outcome slot, which
    // stays valid because `outcomes` was sized before any thread started.
    uploads.emplace_back(
        [job, &outcome = outcomes[static_cast<std::size_t>(i)]] { outcome = import::upload_encrypted_file(job); });
  }
  for (auto& t : uploads) t.join();
  // The time runs until the last upload has finished.
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;

  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  std::filesystem::remove_all(dir);

  int uploaded = 0;
  for (const auto& outcome : outcomes) uploaded += outcome.is<import::UploadOutcome::Uploaded>() ? 1 : 0;
  if (uploaded != kUploads) {
    fmt::print(stderr, "only {} of {} uploads went through\n", uploaded, kUploads);
    return 1;
  }
  // 4,294,967,296 bytes over e.g. 10 s gives about 429 MB/s.
  const double mb_per_s = static_cast<double>(kUploads * kFileSize) / took.count() / 1e6;
  fmt::print("{} uploads of {} MiB, chunk size 1 MiB, {:.1f} s\n", kUploads, kFileSize >> 20, took.count());
  // KiB divided by 1024 gives whole MiB, rounded down.
  fmt::print("upload 16x256MiB: {:.0f} MB/s, peak {} MiB\n", mb_per_s, peak_rss_kib() / 1024);
  return 0;
}
