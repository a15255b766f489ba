#pragma once
// Turns one downloaded TNE1 object into a verified "<name>.part" file: decrypts it piece by piece
// as it arrives, writes and hashes the plain bytes, and at the end checks the count, the SHA-256
// and the file's length against the item. Renaming the part file is the load's step.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "core/api/records.hpp"
#include "core/crypto/digest.hpp"
#include "core/tne1/decoder.hpp"
#include "core/usb/file_ops.hpp"
#include "core/usb/usb_error.hpp"

namespace tn::usb {

// A part file whose bytes are all written and checked, still open and not yet flushed.
struct WrittenPart {
  int fd = -1;
  std::filesystem::path path;
  std::uint64_t size = 0;
};

// Flushes and closes a written part file (`gone` on failure, the file left as it is), then checks
// its length as the file system reports it (`verify`, the file deleted, when it differs).
std::expected<void, UsbError> settle_part(WrittenPart part, FileOps& files);
// The second half of `settle_part`, for a part file already flushed: closes it and checks its
// length.
std::expected<void, UsbError> close_flushed_part(WrittenPart part, FileOps& files);

// Room a load lends each of its writers in turn, so that a large chunk's room is made once.
struct WriterBuffers {
  tne1::Bytes plain;   // the plain bytes of a chunk that came whole inside one piece
  tne1::Bytes record;  // the stored chunk being collected, opened where it lies
};

class ObjectWriter {
 public:
  // `verify` for a key that is not 32 bytes (no file made); `gone` when the part file cannot be
  // created. An existing part file is emptied. `buffers`, when given, are used instead of the
  // writer's own and handed back when it ends.
  static std::expected<ObjectWriter, UsbError> open(const api::UsbItem& item, std::span<const std::uint8_t> key,
                                                    std::filesystem::path part, FileOps& files,
                                                    WriterBuffers* buffers = nullptr);
  ObjectWriter(ObjectWriter&& other) noexcept;
  ObjectWriter& operator=(ObjectWriter&&) = delete;
  ~ObjectWriter();

  // The next piece of the body. `verify` for a bad header, a tag that does not match or bytes past
  // the last chunk (only the chunks verified before it are written); `full` or `gone` when the
  // write fails. After a failure the part file stays as far as it was written.
  std::expected<void, UsbError> piece(std::span<const std::uint8_t> bytes);

  // The body has ended: `verify` for a short object; the count and digest tests, which delete the
  // part file when one misses; then `settle_part`.
  std::expected<void, UsbError> finish();

  // `finish` without its `settle_part`: the open file is handed over, so that a load can flush it
  // while the next file downloads.
  std::expected<WrittenPart, UsbError> finish_written();

 private:
  ObjectWriter(tne1::Tne1Decoder decoder, const api::UsbItem& item, std::filesystem::path part, FileOps& files, int fd,
               WriterBuffers* buffers);
  void close_file();
  std::expected<void, UsbError> write_all(std::span<const std::uint8_t> bytes);

  tne1::Tne1Decoder decoder_;
  crypto::Digest digest_ = crypto::Digest::sha256();
  std::uint64_t size_;
  std::string sha256_;
  std::filesystem::path part_;
  FileOps* files_;
  int fd_ = -1;
  std::uint64_t written_ = 0;
  WriterBuffers own_;
  WriterBuffers* buffers_;
};

// Hands each piece of a body to `deliver` in order, stopping when it returns false; true when the
// body came whole, false when it broke off while being read.
using BodyPump = std::function<bool(const std::function<bool(std::span<const std::uint8_t>)>& deliver)>;

// The whole writer over one body: a body that breaks off gives `api` carrying Offline.
std::expected<void, UsbError> write_object(const BodyPump& body, const api::UsbItem& item,
                                           std::span<const std::uint8_t> key, const std::filesystem::path& part,
                                           FileOps& files = system_file_ops());

}  // namespace tn::usb
