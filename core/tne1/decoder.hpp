#pragma once
// Reads a TNE1 object as it arrives, in pieces of any size, and hands out the plaintext of each
// chunk once its tag has verified. The plaintext size is not in the object: the caller knows it.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/tne1/format.hpp"
#include "core/tne1/gcm.hpp"
#include "core/tne1/tne1_error.hpp"

namespace tn::tne1 {

class Tne1Decoder {
 public:
  // BadKey when the key is not 32 bytes.
  static std::expected<Tne1Decoder, Tne1Error> create(std::span<const std::uint8_t> key, std::uint64_t plaintext_size,
                                                      std::string_view object_id);

  // Takes the next bytes of the object and appends the plaintext of every chunk completed by
  // them to `plaintext`. After a failure every later call fails the same way; bytes past the
  // object's end are BadChunk.
  std::expected<void, Tne1Error> feed(std::span<const std::uint8_t> bytes, Bytes& plaintext);

  // The same, with each verified chunk's plaintext handed to `plain` in order. A chunk collected
  // over several pieces is opened where it was collected and handed out from there (valid only
  // during the call), so that a reader of large chunks needs no second room of a chunk's size;
  // a chunk whole inside the piece is opened into `scratch`.
  using PlainSink = std::function<void(std::span<const std::uint8_t> plain)>;
  std::expected<void, Tne1Error> feed(std::span<const std::uint8_t> bytes, Bytes& scratch, const PlainSink& plain);

  // The object has ended: BadChunk unless every chunk was read (or the earlier failure).
  std::expected<void, Tne1Error> finish() const;

  // Lends the decoder room for the bytes it collects (the room of an earlier decoder), and gives
  // it back: a reader of many objects with large chunks then makes that room once.
  void adopt_buffer(Bytes buffer) {
    buffer.clear();
    buffer.insert(buffer.end(), pending_.begin(), pending_.end());
    pending_ = std::move(buffer);
  }
  Bytes take_buffer() { return std::move(pending_); }
  // Called from `plain` for a chunk opened where it was collected: the decoder goes on in `room`
  // and `room` takes the room holding the chunk, so that the chunk outlives the call.
  void exchange_buffer(Bytes& room) {
    std::swap(pending_, room);
    pending_.clear();
  }

  bool complete() const { return header_ && next_chunk_ == chunk_count_ && failure_ == std::nullopt; }

 private:
  Tne1Decoder(std::span<const std::uint8_t> key, std::uint64_t plaintext_size, std::string_view object_id);
  std::expected<void, Tne1Error> take_header();
  std::uint64_t record_length() const;
  std::expected<void, Tne1Error> open_record(std::span<const std::uint8_t> record, Bytes& plaintext);
  std::expected<void, Tne1Error> open_collected();
  // Walks the records in `bytes`: `whole` for one inside the piece, `collected` for one completed
  // in `pending_`.
  template <class Whole, class Collected>
  std::expected<void, Tne1Error> walk(std::span<const std::uint8_t> bytes, Whole whole, Collected collected);
  std::expected<void, Tne1Error> fail(Tne1Error::Kind kind);

  Gcm cipher_;
  std::uint64_t plaintext_size_;
  std::string object_id_;
  std::optional<Header> header_;
  std::uint64_t chunk_count_ = 0;
  std::uint64_t next_chunk_ = 0;
  Bytes pending_;  // the bytes of the header or chunk record being collected
  std::optional<Tne1Error> failure_;
};

// Decrypts a whole object held in memory.
std::expected<Bytes, Tne1Error> decrypt_object(std::span<const std::uint8_t> key, std::string_view object_id,
                                               std::uint64_t plaintext_size, std::span<const std::uint8_t> object);

}  // namespace tn::tne1
