/*
 * Decrypts one downloaded object through a Tne1Decoder, writes the plain bytes to a part file and
 * feeds them to a SHA-256 digest that is compared with the item's at the end. Chunks under 1 MiB
 * are hashed and then written on the caller's thread. A larger chunk still in the decoder's
 * collecting room goes to the blocking pool with that room, while the decoder goes on in the
 * `spare` room of WriterBuffers. Pool jobs share the Hashing record (digest and first failure) and
 * the AsideChunk future with the writer. finish_written makes the count and digest tests, possibly
 * deferring the digest test into WrittenPart::rest, and settle_part then waits, flushes, closes
 * and checks the length.
 */
#include "core/usb/object_writer.hpp"

#include <cerrno>
#include <future>
#include <utility>

#include "core/runtime/failure_hook.hpp"
#include "core/runtime/thread_pool.hpp"
#include "core/runtime/try.hpp"

namespace tn::usb {
namespace {
// Chunks from this size on are hashed beside their write.
constexpr std::size_t kHashAside = std::size_t{1} << 20;

// The error recorded for a chunk written aside whose job threw.
UsbError broken() { return UsbError::gone(std::make_error_code(std::errc::io_error)); }

// Loops because a write may take fewer bytes than given: writing 10 bytes where the first write
// takes 4 leaves a 6-byte `rest` for the next round; interrupted writes are retried.
std::expected<void, UsbError> write_all(FileOps& files, int fd, std::span<const std::uint8_t> rest) {
  while (!rest.empty()) {
    auto took = files.write(fd, rest);
    if (!took) {
      if (took.error() == std::errc::interrupted) continue;
      // Only a system-category ENOSPC becomes `full`; any other errno 28 is `gone`.
      if (took.error().value() == ENOSPC && took.error().category() == std::system_category()) {
        return std::unexpected(UsbError::full());
      }
      return std::unexpected(UsbError::gone(took.error()));
    }
    // A write that takes nothing would loop forever, so it counts as an I/O error.
    if (*took == 0) return std::unexpected(UsbError::gone(std::make_error_code(std::errc::io_error)));
    rest = rest.subspan(*took);
  }
  return {};
}

// Runs `job` on the blocking pool: ready once it has run, whatever it threw (reported by the
// pool's guard).
std::shared_future<void> on_pool(std::move_only_function<void()> job) {
  std::promise<void> ran;
  auto done = ran.get_future().share();
  runtime::blocking_pool().submit([job = std::move(job), ran = std::move(ran)]() mutable {
    runtime::run_guarded(job);
    ran.set_value();
  });
  return done;
}

// Hashes on a thread of the pool while writing; should hashing fail, the digest misses and the
// file is refused at the end.
std::expected<void, UsbError> hash_and_write(crypto::Digest& digest, FileOps& files, int fd,
                                             std::span<const std::uint8_t> plain) {
  // The job holds `digest` by reference and `plain` as a span, so the wait below must come before
  // returning, even when the write failed.
  const auto hashed = on_pool([&digest, plain] { digest.update(plain); });
  auto wrote = write_all(files, fd, plain);
  hashed.wait();
  return wrote;
}

// `write_aside` hands over only the decoder's record room, so a chunk lying in `plain` cannot be
// written aside; an empty room contains nothing.
bool inside(std::span<const std::uint8_t> part, const tne1::Bytes& room) {
  return !room.empty() && part.data() >= room.data() && part.data() < room.data() + room.size();
}
}  // namespace

// With one `aside` per WriterBuffers, a load has at most one chunk on the pool at a time.
void WriterBuffers::reclaim() {
  if (!aside) return;
  aside->done.wait();
  spare = std::move(aside->room);
  aside.reset();
}

std::expected<ObjectWriter, UsbError> ObjectWriter::open(const api::UsbItem& item, std::span<const std::uint8_t> key,
                                                         FilePlace part, FileOps& files, WriterBuffers* buffers,
                                                         std::optional<int> made) {
  // The key is checked before any file is made, so a refused key creates nothing.
  auto decoder = tne1::Tne1Decoder::create(key, item.size, item.aad_object_id);
  if (!decoder) {
    if (made) {
      files.close(*made);
      files.remove(part.folder->fd(), part.name);
    }
    return std::unexpected(UsbError::verify());
  }
  const int fd = made ? *made : TN_TRY(create_part(files, part));
  // The lent record room goes back to `buffers` in the destructor.
  if (buffers) decoder->adopt_buffer(std::move(buffers->record));
  return ObjectWriter(std::move(*decoder), item, std::move(part), files, fd, buffers);
}

ObjectWriter::ObjectWriter(tne1::Tne1Decoder decoder, const api::UsbItem& item, FilePlace part, FileOps& files, int fd,
                           WriterBuffers* buffers)
    : decoder_(std::move(decoder)),
      size_(item.size),
      sha256_(item.sha256),
      part_(std::move(part)),
      files_(&files),
      fd_(fd),
      buffers_(buffers ? buffers : &own_) {}

// A writer using its own buffers points at the new `own_`; lent buffers move over and the source
// falls back to its own, so its destructor hands nothing back into them; `fd_` becomes -1 so the
// source closes nothing.
ObjectWriter::ObjectWriter(ObjectWriter&& other) noexcept
    : decoder_(std::move(other.decoder_)),
      hashing_(std::move(other.hashing_)),
      own_aside_(std::move(other.own_aside_)),
      size_(other.size_),
      sha256_(std::move(other.sha256_)),
      part_(std::move(other.part_)),
      files_(other.files_),
      fd_(std::exchange(other.fd_, -1)),
      written_(other.written_),
      own_(std::move(other.own_)),
      buffers_(other.buffers_ == &other.own_ ? &own_ : std::exchange(other.buffers_, &other.own_)) {}

ObjectWriter::~ObjectWriter() {
  // The pool job still writes to `fd_`, so it must end before the file closes.
  if (own_aside_.valid()) own_aside_.wait();
  close_file();
  if (buffers_ != &own_) buffers_->record = decoder_.take_buffer();
}

void ObjectWriter::close_file() {
  if (fd_ >= 0) files_->close(std::exchange(fd_, -1));
}

std::expected<void, UsbError> ObjectWriter::piece(std::span<const std::uint8_t> bytes) {
  std::optional<UsbError> failure;
  // After the first failure the rest of the piece's chunks are skipped; a write failure is
  // reported ahead of the decoder's own.
  auto fed = decoder_.feed(bytes, buffers_->plain, [&](std::span<const std::uint8_t> plain) {
    if (failure) return;
    written_ += plain.size();
    // A 2 MiB chunk in the record room goes aside, a 2 MiB chunk in `plain` is hashed beside its
    // write here, and a 4 KiB chunk is hashed and then written.
    if (plain.size() >= kHashAside && !inside(plain, buffers_->plain)) {
      if (auto aside = write_aside(plain); !aside) failure = aside.error();
      return;
    }
    // The file's bytes go in order: a chunk of it still written aside comes first.
    if (auto waited = wait_aside(); !waited) {
      failure = waited.error();
      return;
    }
    if (plain.size() < kHashAside) {
      hashing_->digest.update(plain);
      if (auto wrote = write_all(*files_, fd_, plain); !wrote) failure = wrote.error();
      return;
    }
    if (auto wrote = hash_and_write(hashing_->digest, *files_, fd_, plain); !wrote) failure = wrote.error();
  });
  if (failure) return std::unexpected(*failure);
  if (!fed) return std::unexpected(UsbError::verify());
  return {};
}

// A large chunk opened where it was collected: the decoder goes on in the spare room while this
// one is hashed and written on the pool, so the next bytes download meanwhile.
std::expected<void, UsbError> ObjectWriter::write_aside(std::span<const std::uint8_t> plain) {
  // The chunk before it (this file's or an earlier one's) gives its room back first.
  buffers_->reclaim();
  // `reclaim` may have waited on an earlier file's chunk; this checks this file's own failure.
  if (auto waited = wait_aside(); !waited) return waited;
  // The room holding `plain` travels with the chunk, so the span stays valid until `done` is ready
  // and `reclaim` takes the room back.
  decoder_.exchange_buffer(buffers_->spare);
  auto chunk = std::make_shared<AsideChunk>();
  chunk->room = std::move(buffers_->spare);
  buffers_->spare = tne1::Bytes();
  // The shared `hashing` and the copied descriptor let the job outlive this call.
  chunk->done = on_pool([plain, hashing = hashing_, files = files_, fd = fd_] {
    try {
      if (auto wrote = hash_and_write(hashing->digest, *files, fd, plain); !wrote) hashing->failure = wrote.error();
    } catch (...) {
      runtime::report_unexpected_failure(runtime::current_exception_text());
      hashing->failure = broken();
    }
  });
  // `own_aside_` is what this writer waits on; `buffers_->aside` is what the next writer sharing
  // the buffers reclaims.
  own_aside_ = chunk->done;
  buffers_->aside = std::move(chunk);
  return {};
}

std::expected<void, UsbError> ObjectWriter::wait_aside() {
  if (own_aside_.valid()) {
    own_aside_.wait();
    own_aside_ = {};
  }
  // The failure stays recorded, so every later call reports it too.
  if (hashing_->failure) return std::unexpected(*hashing_->failure);
  return {};
}

std::expected<WrittenPart, UsbError> ObjectWriter::finish_written() {
  if (!decoder_.finish()) return std::unexpected(UsbError::verify());
  // The aside job may still write to the file, so it is waited for before the file is closed and
  // removed.
  if (written_ != size_) {
    (void)wait_aside();
    close_file();
    files_->remove(part_.folder->fd(), part_.name);
    return std::unexpected(UsbError::verify());
  }
  // Handing the descriptor over with -1 left behind keeps the destructor from closing it.
  if (own_aside_.valid()) {
    // The digest test waits for the last chunk, on the thread that settles the file.
    auto rest = [done = std::exchange(own_aside_, {}), hashing = hashing_, sha256 = sha256_, part = part_,
                 files = files_]() -> std::expected<void, UsbError> {
      done.wait();
      if (hashing->failure) return std::unexpected(*hashing->failure);
      if (hashing->digest.hex() != sha256) {
        files->remove(part.folder->fd(), part.name);
        return std::unexpected(UsbError::verify());
      }
      return {};
    };
    return WrittenPart{std::exchange(fd_, -1), part_, size_, std::move(rest)};
  }
  if (hashing_->digest.hex() != sha256_) {
    close_file();
    files_->remove(part_.folder->fd(), part_.name);
    return std::unexpected(UsbError::verify());
  }
  return WrittenPart{std::exchange(fd_, -1), part_, size_, {}};
}

std::expected<void, UsbError> ObjectWriter::finish() { return settle_part(TN_TRY(finish_written()), *files_); }

std::expected<void, UsbError> settle_part(WrittenPart part, FileOps& files) {
  TN_TRY(wait_written(part, files));
  // A failed flush closes the file but leaves it on disk.
  if (const std::error_code flushed = files.flush(part.fd)) {
    files.close(part.fd);
    return std::unexpected(UsbError::gone(flushed));
  }
  return close_flushed_part(std::move(part), files);
}

std::expected<void, UsbError> wait_written(WrittenPart& part, FileOps& files) {
  if (!part.rest) return {};
  // `rest` is emptied before it runs, so a later `drop_part` does not run it again.
  if (auto rest = std::exchange(part.rest, {})(); !rest) {
    files.close(part.fd);
    return std::unexpected(rest.error());
  }
  return {};
}

std::expected<void, UsbError> close_flushed_part(WrittenPart part, FileOps& files) {
  // A length that cannot be read counts as 0.
  const auto facts = files.facts(part.fd);
  files.close(part.fd);
  // When `facts` fails, only an item of size 0 passes; any other size deletes the file.
  if ((facts ? facts->size : 0) != part.size) {
    files.remove(part.place.folder->fd(), part.place.name);
    return std::unexpected(UsbError::verify());
  }
  return {};
}

void drop_part(const WrittenPart& part, FileOps& files) {
  // Only the wait matters here; the digest result is dropped with the file.
  if (part.rest) (void)part.rest();
  files.close(part.fd);
  files.remove(part.place.folder->fd(), part.place.name);
}

std::expected<void, UsbError> write_object(const BodyPump& body, const api::UsbItem& item,
                                           std::span<const std::uint8_t> key, const FilePlace& part, FileOps& files) {
  auto writer = TN_TRY(ObjectWriter::open(item, key, part, files));
  std::optional<UsbError> failure;
  // Returning false stops the body at the first failed piece, and that failure is reported before
  // any break in the body.
  const bool whole = body([&](std::span<const std::uint8_t> bytes) {
    auto done = writer.piece(bytes);
    if (!done) failure = done.error();
    return done.has_value();
  });
  if (failure) return std::unexpected(*failure);
  if (!whole) return std::unexpected(UsbError::from_api(api::ApiError::offline()));
  return writer.finish();
}

}  // namespace tn::usb
