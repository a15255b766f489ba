// Encrypts a 1 GiB file through the upload's encrypting worker into a sink that only counts, and
// times the bare one-pass loop of the same OpenSSL calls (AES-256-GCM, SHA-256 of the plaintext,
// MD5 of the output) over the same buffer sizes, without file or channel. The ratio shows what the
// worker's reading, piece copies and channel cost on top of the cryptography.
#include <fmt/core.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/crypto/digest.hpp"
#include "core/runtime/channel.hpp"
#include "core/tne1/encrypt_file_worker.hpp"
#include "core/tne1/format.hpp"
#include "tests/support/tne1_reference.hpp"

namespace {

using namespace tn::tne1;
using Seconds = std::chrono::duration<double>;

constexpr std::uint64_t kFileSize = 1ull << 30;
constexpr std::uint64_t kChunkSize = 1ull << 20;
constexpr int kRounds = 5;

Bytes filler(std::size_t size) { return tn::test::pattern_bytes(size, 77); }

// Writes the test file and returns its SHA-256.
std::string write_file(const std::filesystem::path& path) {
  const Bytes block = filler(kChunkSize);
  auto sha = tn::crypto::Digest::sha256();
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t at = 0; at < kFileSize; at += kChunkSize) {
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    sha.update(block);
  }
  return sha.hex();
}

double worker_pass(const EncryptInput& input) {
  auto [tx, rx] = tn::runtime::channel<PieceItem>(kPieceChannelCapacity);
  auto [result_tx, result_rx] = tn::runtime::oneshot<WorkerResult>();
  const auto start = std::chrono::steady_clock::now();
  std::thread worker(encrypt_file_worker,
                     EncryptJob{input, std::move(tx), {}, std::make_shared<ProgressClock>(), std::move(result_tx)});
  std::uint64_t bytes = 0;
  while (auto item = rx.recv()) {
    if (const auto* piece = std::get_if<Bytes>(&*item)) bytes += piece->size();
  }
  worker.join();
  const Seconds took = std::chrono::steady_clock::now() - start;
  auto result = result_rx.try_recv();
  if (!result || !*result || bytes != encrypted_size(kFileSize, kChunkSize)) {
    fmt::print(stderr, "the worker did not produce the whole object\n");
    std::exit(1);
  }
  return static_cast<double>(kFileSize) / took.count() / 1e6;
}

// The worker's own work on the calling thread, pieces counted and dropped: separates the cost of
// reading and cutting pieces from the cost of handing them to another thread.
double file_pass(const EncryptInput& input) {
  ProgressClock clock;
  std::uint64_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  auto md5 = encrypt_file(input, clock, [&bytes](Bytes&& piece) {
    bytes += piece.size();
    return true;
  });
  const Seconds took = std::chrono::steady_clock::now() - start;
  if (!md5 || bytes != encrypted_size(kFileSize, kChunkSize)) {
    fmt::print(stderr, "the file pass did not produce the whole object\n");
    std::exit(1);
  }
  return static_cast<double>(kFileSize) / took.count() / 1e6;
}

double raw_pass(const Bytes& key) {
  const Bytes plaintext = filler(kChunkSize);
  Bytes out(kChunkSize + kTagSize);
  const Bytes aad = chunk_aad("bench-object", 0, false);
  Nonce nonce{};
  const auto start = std::chrono::steady_clock::now();
  EVP_CIPHER_CTX* gcm = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(gcm, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  EVP_MD_CTX* md5 = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
  EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
  for (std::uint64_t i = 0; i < kFileSize / kChunkSize; ++i) {
    int len = 0;
    nonce[11] = static_cast<std::uint8_t>(i);
    EVP_DigestUpdate(sha, plaintext.data(), plaintext.size());
    EVP_EncryptInit_ex(gcm, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(gcm, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(gcm, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size()));
    EVP_EncryptFinal_ex(gcm, out.data() + plaintext.size(), &len);
    EVP_CIPHER_CTX_ctrl(gcm, EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + plaintext.size());
    EVP_DigestUpdate(md5, out.data(), out.size());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(sha, digest, &length);
  EVP_DigestFinal_ex(md5, digest, &length);
  EVP_MD_CTX_free(sha);
  EVP_MD_CTX_free(md5);
  EVP_CIPHER_CTX_free(gcm);
  const Seconds took = std::chrono::steady_clock::now() - start;
  return static_cast<double>(kFileSize) / took.count() / 1e6;
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("tn-bench-tne1-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto path = dir / "design.bin";
  const std::string sha256 = write_file(path);
  const Bytes key = filler(kKeySize);
  const EncryptInput input{path, key, "bench-object", sha256, kFileSize, kChunkSize};

  // Each round times both passes back to back, so that a busy machine slows both alike; the
  // figures are the medians over the rounds.
  std::vector<double> workers, ratios;
  for (int round = 0; round < kRounds; ++round) {
    const double w = worker_pass(input);
    const double f = file_pass(input);
    const double r = raw_pass(key);
    fmt::print(
        "round {}: worker {:.0f} MB/s, same work on one thread {:.0f} MB/s, raw EVP pass {:.0f} MB/s, "
        "ratio {:.2f}\n",
        round + 1, w, f, r, w / r);
    workers.push_back(w);
    ratios.push_back(w / r);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::filesystem::remove_all(dir);
  fmt::print("file 1 GiB, chunk size 1 MiB, medians of {} rounds\n", kRounds);
  fmt::print("tne1 worker: {:.0f} MB/s (ratio {:.2f} to raw EVP pass)\n", median(workers), median(ratios));
  return 0;
}
