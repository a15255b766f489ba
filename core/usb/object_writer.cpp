#include "core/usb/object_writer.hpp"

#include <cerrno>
#include <thread>
#include <utility>

#include "core/runtime/failure_hook.hpp"

namespace tn::usb {
namespace {
// Chunks from this size on are hashed beside their write.
constexpr std::size_t kHashAside = std::size_t{1} << 20;
}  // namespace

std::expected<ObjectWriter, UsbError> ObjectWriter::open(const api::UsbItem& item, std::span<const std::uint8_t> key,
                                                         std::filesystem::path part, FileOps& files,
                                                         WriterBuffers* buffers) {
  auto decoder = tne1::Tne1Decoder::create(key, item.size, item.aad_object_id);
  if (!decoder) return std::unexpected(UsbError::verify());
  auto fd = files.create(part);
  if (!fd) return std::unexpected(UsbError::gone(fd.error()));
  if (buffers) decoder->adopt_buffer(std::move(buffers->record));
  return ObjectWriter(std::move(*decoder), item, std::move(part), files, *fd, buffers);
}

ObjectWriter::ObjectWriter(tne1::Tne1Decoder decoder, const api::UsbItem& item, std::filesystem::path part,
                           FileOps& files, int fd, WriterBuffers* buffers)
    : decoder_(std::move(decoder)),
      size_(item.size),
      sha256_(item.sha256),
      part_(std::move(part)),
      files_(&files),
      fd_(fd),
      buffers_(buffers ? buffers : &own_) {}

ObjectWriter::ObjectWriter(ObjectWriter&& other) noexcept
    : decoder_(std::move(other.decoder_)),
      digest_(std::move(other.digest_)),
      size_(other.size_),
      sha256_(std::move(other.sha256_)),
      part_(std::move(other.part_)),
      files_(other.files_),
      fd_(std::exchange(other.fd_, -1)),
      written_(other.written_),
      own_(std::move(other.own_)),
      buffers_(other.buffers_ == &other.own_ ? &own_ : std::exchange(other.buffers_, &other.own_)) {}

ObjectWriter::~ObjectWriter() {
  close_file();
  if (buffers_ != &own_) buffers_->record = decoder_.take_buffer();
}

void ObjectWriter::close_file() {
  if (fd_ >= 0) files_->close(std::exchange(fd_, -1));
}

std::expected<void, UsbError> ObjectWriter::piece(std::span<const std::uint8_t> bytes) {
  std::optional<UsbError> failure;
  auto fed = decoder_.feed(bytes, buffers_->plain, [&](std::span<const std::uint8_t> plain) {
    if (failure) return;
    written_ += plain.size();
    if (plain.size() < kHashAside) {
      digest_.update(plain);
      if (auto wrote = write_all(plain); !wrote) failure = wrote.error();
      return;
    }
    // A large chunk is hashed on a thread of its own while it is written. Should hashing fail,
    // the digest misses and the file is refused at the end.
    std::jthread hashing([&] { runtime::run_guarded([&] { digest_.update(plain); }); });
    if (auto wrote = write_all(plain); !wrote) failure = wrote.error();
  });
  if (failure) return std::unexpected(*failure);
  if (!fed) return std::unexpected(UsbError::verify());
  return {};
}

std::expected<void, UsbError> ObjectWriter::write_all(std::span<const std::uint8_t> rest) {
  while (!rest.empty()) {
    auto took = files_->write(fd_, rest);
    if (!took) {
      if (took.error() == std::errc::interrupted) continue;
      if (took.error().value() == ENOSPC && took.error().category() == std::system_category()) {
        return std::unexpected(UsbError::full());
      }
      return std::unexpected(UsbError::gone(took.error()));
    }
    if (*took == 0) return std::unexpected(UsbError::gone(std::make_error_code(std::errc::io_error)));
    rest = rest.subspan(*took);
  }
  return {};
}

std::expected<WrittenPart, UsbError> ObjectWriter::finish_written() {
  if (!decoder_.finish()) return std::unexpected(UsbError::verify());
  if (written_ != size_ || digest_.hex() != sha256_) {
    close_file();
    files_->remove(part_);
    return std::unexpected(UsbError::verify());
  }
  return WrittenPart{std::exchange(fd_, -1), part_, size_};
}

std::expected<void, UsbError> ObjectWriter::finish() {
  auto written = finish_written();
  if (!written) return std::unexpected(written.error());
  return settle_part(std::move(*written), *files_);
}

std::expected<void, UsbError> settle_part(WrittenPart part, FileOps& files) {
  if (const std::error_code flushed = files.flush(part.fd)) {
    files.close(part.fd);
    return std::unexpected(UsbError::gone(flushed));
  }
  return close_flushed_part(std::move(part), files);
}

std::expected<void, UsbError> close_flushed_part(WrittenPart part, FileOps& files) {
  files.close(part.fd);
  if (files.length(part.path).value_or(0) != part.size) {
    files.remove(part.path);
    return std::unexpected(UsbError::verify());
  }
  return {};
}

std::expected<void, UsbError> write_object(const BodyPump& body, const api::UsbItem& item,
                                           std::span<const std::uint8_t> key, const std::filesystem::path& part,
                                           FileOps& files) {
  auto writer = ObjectWriter::open(item, key, part, files);
  if (!writer) return std::unexpected(writer.error());
  std::optional<UsbError> failure;
  const bool whole = body([&](std::span<const std::uint8_t> bytes) {
    auto done = writer->piece(bytes);
    if (!done) failure = done.error();
    return done.has_value();
  });
  if (failure) return std::unexpected(*failure);
  if (!whole) return std::unexpected(UsbError::from_api(api::ApiError::offline()));
  return writer->finish();
}

}  // namespace tn::usb
