#include "core/tne1/encrypt_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "core/crypto/digest.hpp"
#include "core/tne1/encryptor.hpp"
#include "core/runtime/try.hpp"

namespace tn::tne1 {
namespace {

WorkerError os_error(int error) {
  return WorkerError{error == ENOENT ? WorkerError::Kind::NotFound : WorkerError::Kind::Os,
                     std::strerror(error)};
}

WorkerError other(std::string_view text) { return WorkerError{WorkerError::Kind::Other, std::string(text)}; }

class File {
 public:
  explicit File(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

  // Reads exactly out.size() bytes.
  std::expected<void, WorkerError> read_exactly(std::span<std::uint8_t> out) {
    while (!out.empty()) {
      const ssize_t got = ::read(fd_, out.data(), out.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error(errno));
      }
      if (got == 0) return std::unexpected(WorkerError{WorkerError::Kind::UnexpectedEnd, "unexpected end of file"});
      out = out.subspan(static_cast<std::size_t>(got));
    }
    return {};
  }

 private:
  int fd_;
};

}  // namespace

std::expected<std::string, WorkerError> encrypt_file(const EncryptInput& input, ProgressClock& clock,
                                                     const PieceSink& send) {
  File file(input.path);
  if (file.fd() < 0) return std::unexpected(os_error(errno));
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) return std::unexpected(os_error(errno));
  // A size that no longer matches the scan means the file changed; nothing is sent.
  if (static_cast<std::uint64_t>(info.st_size) != input.size) return std::unexpected(other(kChangedText));

  auto writer = Tne1Encryptor::create(input.key, input.chunk_size, input.size, input.object_id);
  if (!writer) return std::unexpected(other(writer.error().text()));

  auto sha256 = crypto::Digest::sha256();
  auto md5 = crypto::Digest::md5();
  Bytes plaintext(writer->chunk_count() == 1 ? writer->last_length() : writer->chunk_size());

  const auto header = writer->header();
  md5.update(header);
  if (!send(Bytes(header.begin(), header.end()))) return std::unexpected(other(kStoppedText));

  for (std::uint64_t i = 0; i < writer->chunk_count(); ++i) {
    const auto length = static_cast<std::size_t>(writer->chunk_length(i));
    const std::span<std::uint8_t> chunk(plaintext.data(), length);
    TN_TRY(file.read_exactly(chunk));
    if (auto begun = writer->begin_chunk(i, length); !begun) return std::unexpected(other(begun.error().text()));
    // Each piece is encrypted just before it is sent, so the request drains one piece while the
    // next is being made instead of waiting for the whole record.
    std::array<std::uint8_t, kTagSize> tag{};
    const std::size_t record = length + kTagSize;
    for (std::size_t at = 0; at < record; at += kMaxPiece) {
      Bytes piece(std::min(kMaxPiece, record - at));
      const std::size_t cipher_end = std::min(at + piece.size(), length);
      if (at < cipher_end) {
        const auto part = chunk.subspan(at, cipher_end - at);
        sha256.update(part);
        writer->update_chunk(part, piece.data());
      }
      if (at + piece.size() > length) {
        // The piece reaches into the tag, which exists once the whole chunk is encrypted.
        const std::size_t tag_from = std::max(at, length) - length;
        if (tag_from == 0) writer->finish_chunk(tag.data());  // the first piece to need it
        std::copy(tag.begin() + static_cast<std::ptrdiff_t>(tag_from),
                  tag.begin() + static_cast<std::ptrdiff_t>(at + piece.size() - length),
                  piece.begin() + static_cast<std::ptrdiff_t>(std::max(at, length) - at));
      }
      md5.update(piece);
      if (!send(std::move(piece))) return std::unexpected(other(kStoppedText));
      clock.stamp();
    }
  }

  // The whole object has gone out by now; a different content still fails the upload.
  if (sha256.hex() != input.sha256) return std::unexpected(other(kChangedText));
  return md5.hex();
}

}  // namespace tn::tne1
