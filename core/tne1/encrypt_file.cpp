#include "core/tne1/encrypt_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "core/crypto/digest.hpp"
#include "core/runtime/try.hpp"
#include "core/tne1/encryptor.hpp"

namespace tn::tne1 {
namespace {

WorkerError os_error(int error) {
  return WorkerError{error == ENOENT ? WorkerError::Kind::NotFound : WorkerError::Kind::Os, std::strerror(error)};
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
  if (static_cast<std::uint64_t>(info.st_size) != input.size)
    return std::unexpected(WorkerError{WorkerError::Kind::Changed, std::string(kChangedText)});

  auto writer = Tne1Encryptor::create(input.key, input.chunk_size, input.size, input.object_id);
  if (!writer) return std::unexpected(other(writer.error().text()));

  auto sha256 = crypto::Digest::sha256();
  auto md5 = crypto::Digest::md5();
  Bytes plaintext(writer->chunk_count() == 1 ? writer->last_length() : writer->chunk_size());

  const auto header = writer->header();
  md5.update(header);
  if (!send(Bytes(header.begin(), header.end())))
    return std::unexpected(WorkerError{WorkerError::Kind::Stopped, std::string(kStoppedText)});

  // The records leave as one stream cut into pieces of kMaxPiece bytes (the last one shorter),
  // not piece by piece per record: a record of a 64 KiB chunk would otherwise go as a full piece
  // and one of 16 bytes, twice the hand-overs through the channel for the same bytes, and the
  // channel would hold half as much.
  std::uint64_t unsent = encrypted_size(input.size, input.chunk_size) - kHeaderSize;
  Bytes piece;
  std::size_t filled = 0;
  // Room in the piece being filled; a full one is sent and the next begun.
  auto room = [&]() -> std::expected<std::span<std::uint8_t>, WorkerError> {
    if (filled == piece.size()) {
      if (!piece.empty()) {
        md5.update(piece);
        unsent -= piece.size();
        if (!send(std::move(piece)))
          return std::unexpected(WorkerError{WorkerError::Kind::Stopped, std::string(kStoppedText)});
        clock.stamp();
      }
      piece = Bytes(static_cast<std::size_t>(std::min<std::uint64_t>(kMaxPiece, unsent)));
      filled = 0;
    }
    return std::span<std::uint8_t>(piece).subspan(filled);
  };

  for (std::uint64_t i = 0; i < writer->chunk_count(); ++i) {
    const auto length = static_cast<std::size_t>(writer->chunk_length(i));
    const std::span<std::uint8_t> chunk(plaintext.data(), length);
    TN_TRY(file.read_exactly(chunk));
    if (auto begun = writer->begin_chunk(i, length); !begun) return std::unexpected(other(begun.error().text()));
    // Each piece is encrypted just before it is sent, so the request drains one piece while the
    // next is being made instead of waiting for the whole record.
    for (std::size_t at = 0; at < length;) {
      const auto space = TN_TRY(room());
      const auto part = chunk.subspan(at, std::min(space.size(), length - at));
      sha256.update(part);
      writer->update_chunk(part, space.data());
      filled += part.size();
      at += part.size();
    }
    std::array<std::uint8_t, kTagSize> tag{};
    writer->finish_chunk(tag.data());
    for (std::size_t at = 0; at < kTagSize;) {
      const auto space = TN_TRY(room());
      const std::size_t n = std::min(space.size(), kTagSize - at);
      std::copy_n(tag.begin() + static_cast<std::ptrdiff_t>(at), n, space.begin());
      filled += n;
      at += n;
    }
  }
  // The last piece is full by now: the pieces add up to the records' length.
  md5.update(piece);
  if (!send(std::move(piece)))
    return std::unexpected(WorkerError{WorkerError::Kind::Stopped, std::string(kStoppedText)});
  clock.stamp();

  // The whole object has gone out by now; a different content still fails the upload.
  if (sha256.hex() != input.sha256)
    return std::unexpected(WorkerError{WorkerError::Kind::Changed, std::string(kChangedText)});
  return md5.hex();
}

}  // namespace tn::tne1
