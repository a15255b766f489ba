#pragma once
// Turns one downloaded TNE1 object into a verified "<name>.part" file: decrypts it piece by piece
// as it arrives, writes and hashes the plain bytes, and at the end checks the count, the SHA-256
// and the file's length against the item. Renaming the part file is the load's step.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/api/records.hpp"
#include "core/crypto/digest.hpp"
#include "core/tne1/decoder.hpp"
#include "core/usb/drive_folder.hpp"
#include "core/usb/file_ops.hpp"
#include "core/usb/usb_error.hpp"

namespace tn::usb {

// A part file whose bytes are all written and checked, still open and not yet flushed.
struct WrittenPart {
  int fd = -1;
  FilePlace place;
  std::uint64_t size = 0;
  // Set while the file's last large chunk is still being hashed and written beside the download:
  // waits for it and makes the file's digest test (the file deleted when it misses).
  std::function<std::expected<void, UsbError>()> rest;
};

// Flushes and closes a written part file (`gone` on failure, the file left as it is), then checks
// its length as the file system reports it for the open file (`verify`, the file deleted, when it
// differs).
std::expected<void, UsbError> settle_part(WrittenPart part, FileOps& files);
// The first step of `settle_part`: waits for the chunk still written aside, if any, and makes the
// file's digest test; on failure the file is closed (and deleted when its digest misses).
std::expected<void, UsbError> wait_written(WrittenPart& part, FileOps& files);
// The last step of `settle_part`, for a part file already flushed: closes it and checks its
// length.
std::expected<void, UsbError> close_flushed_part(WrittenPart part, FileOps& files);

// Closes and deletes a written part file the load will not settle, once nothing writes to it.
void drop_part(const WrittenPart& part, FileOps& files);

// A large chunk being hashed and written on the blocking pool, in the room it was collected in.
struct AsideChunk {
  tne1::Bytes room;
  std::shared_future<void> done;
};

// Room a load lends each of its writers in turn, so that a large chunk's room is made once.
struct WriterBuffers {
  tne1::Bytes plain;   // the plain bytes of a chunk that came whole inside one piece
  tne1::Bytes record;  // the stored chunk being collected, opened where it lies
  // A collected large chunk is written aside while the next bytes download into `spare`; one at
  // a time, so a load holds at most two chunks' room.
  tne1::Bytes spare;
  std::shared_ptr<AsideChunk> aside;

  // Waits for the chunk written aside, if any, and takes its room back as `spare`.
  void reclaim();
};

class ObjectWriter {
 public:
  // `verify` for a key that is not 32 bytes (no file made); `gone` when the part file cannot be
  // created, `blocked` when something other than a file holds its name (`create_part`). An
  // existing part file is replaced by a new one. `buffers`, when given, are used instead of the
  // writer's own and handed back when it ends. `made`: the part file's descriptor when it was
  // made already, new and empty (with a refused key it is closed and the file deleted).
  static std::expected<ObjectWriter, UsbError> open(const api::UsbItem& item, std::span<const std::uint8_t> key,
                                                    FilePlace part, FileOps& files, WriterBuffers* buffers = nullptr,
                                                    std::optional<int> made = std::nullopt);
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
  ObjectWriter(tne1::Tne1Decoder decoder, const api::UsbItem& item, FilePlace part, FileOps& files, int fd,
               WriterBuffers* buffers);
  // The digest, and the failure of a chunk written aside; shared with the threads that write.
  struct Hashing {
    crypto::Digest digest = crypto::Digest::sha256();
    std::optional<UsbError> failure;
  };

  void close_file();
  // Waits for this file's chunk written aside, if any: its failure.
  std::expected<void, UsbError> wait_aside();
  std::expected<void, UsbError> write_aside(std::span<const std::uint8_t> plain);

  tne1::Tne1Decoder decoder_;
  std::shared_ptr<Hashing> hashing_ = std::make_shared<Hashing>();
  std::shared_future<void> own_aside_;
  std::uint64_t size_;
  std::string sha256_;
  FilePlace part_;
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
                                           std::span<const std::uint8_t> key, const FilePlace& part,
                                           FileOps& files = system_file_ops());

}  // namespace tn::usb
