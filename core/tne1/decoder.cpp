/*
 * Decrypts a chunked object from pieces of any size. The first kHeaderSize bytes are collected and
 * parsed into the header, which fixes the chunk count; after that each record is one chunk's
 * length plus kTagSize. A record found whole in a piece is opened in place, and a split one is
 * gathered in pending_ first. Any failure is stored in failure_ and returned by every later call.
 * Call create, then feed as often as needed, then finish, which catches input that stops early.
 */
#include "core/tne1/decoder.hpp"

#include <algorithm>
#include <limits>

#include "core/runtime/try.hpp"

namespace tn::tne1 {

std::expected<Tne1Decoder, Tne1Error> Tne1Decoder::create(std::span<const std::uint8_t> key,
                                                          std::uint64_t plaintext_size, std::string_view object_id) {
  if (key.size() != kKeySize) return std::unexpected(Tne1Error{Tne1Error::Kind::BadKey});
  return Tne1Decoder(key, plaintext_size, object_id);
}

Tne1Decoder::Tne1Decoder(std::span<const std::uint8_t> key, std::uint64_t plaintext_size, std::string_view object_id)
    : cipher_(key, Gcm::Direction::Open), plaintext_size_(plaintext_size), object_id_(object_id) {
  pending_.reserve(kHeaderSize);
}

std::expected<void, Tne1Error> Tne1Decoder::fail(Tne1Error::Kind kind) {
  failure_ = Tne1Error{kind};
  // This replaces the buffer with an empty one, so no collected ciphertext or half-opened
  // plaintext stays behind after a failure.
  pending_ = Bytes();
  return std::unexpected(*failure_);
}

std::uint64_t Tne1Decoder::record_length() const {
  // The length depends on which chunk comes next, because chunk_length is given next_chunk_.
  return tne1::chunk_length(plaintext_size_, header_->chunk_size, next_chunk_) + kTagSize;
}

std::expected<void, Tne1Error> Tne1Decoder::take_header() {
  auto header = read_header(std::span<const std::uint8_t, kHeaderSize>(pending_.data(), kHeaderSize));
  if (!header) return fail(header.error().kind);
  chunk_count_ = tne1::chunk_count(plaintext_size_, header->chunk_size);
  // Chunk indexes are cast to 32 bits when a record is opened, so a larger count is refused here
  // rather than wrapping.
  if (chunk_count_ > std::numeric_limits<std::uint32_t>::max()) return fail(Tne1Error::Kind::BadChunk);
  // header_ is set only after the checks, and from then on walk reads the bytes as records.
  header_ = *header;
  pending_.clear();
  return {};
}

std::expected<void, Tne1Error> Tne1Decoder::open_record(std::span<const std::uint8_t> record, Bytes& plaintext) {
  const auto i = static_cast<std::uint32_t>(next_chunk_);
  const std::size_t length = record.size() - kTagSize;
  const std::size_t at = plaintext.size();
  // The plaintext grows first so that the cipher writes straight into it after the bytes already
  // there.
  plaintext.resize(at + length);
  // The associated data is built from the object id, the chunk index and whether this index is the
  // last of chunk_count_.
  const Bytes aad = chunk_aad(object_id_, i, next_chunk_ + 1 == chunk_count_);
  if (!cipher_.open(chunk_nonce(header_->nonce, i), aad, record, plaintext.data() + at)) {
    plaintext.resize(at);  // nothing unverified leaves the decoder
    return fail(Tne1Error::Kind::Authentication);
  }
  ++next_chunk_;
  return {};
}

std::expected<void, Tne1Error> Tne1Decoder::open_collected() {
  const auto i = static_cast<std::uint32_t>(next_chunk_);
  const Bytes aad = chunk_aad(object_id_, i, next_chunk_ + 1 == chunk_count_);
  // The record is opened over its own bytes, so no second buffer is needed; the plaintext is the
  // first size minus kTagSize bytes.
  if (!cipher_.open(chunk_nonce(header_->nonce, i), aad, pending_, pending_.data())) {
    return fail(Tne1Error::Kind::Authentication);  // drops the bytes opened in place
  }
  ++next_chunk_;
  return {};
}

// Whole handles a record that lies complete in the caller's piece; Collected handles the record
// assembled in pending_. The two feed overloads differ only in these two callbacks.
template <class Whole, class Collected>
std::expected<void, Tne1Error> Tne1Decoder::walk(std::span<const std::uint8_t> bytes, Whole whole,
                                                 Collected collected) {
  if (failure_) return std::unexpected(*failure_);
  while (!bytes.empty()) {
    if (!header_) {
      // A header can arrive split over many pieces; only what is still missing is taken.
      const std::size_t take = std::min(bytes.size(), kHeaderSize - pending_.size());
      pending_.insert(pending_.end(), bytes.begin(), bytes.begin() + take);
      bytes = bytes.subspan(take);
      if (pending_.size() == kHeaderSize) {
        if (auto taken = take_header(); !taken) return taken;
      }
      continue;
    }
    // Bytes after the last record are refused, not ignored.
    if (next_chunk_ == chunk_count_) return fail(Tne1Error::Kind::BadChunk);
    const std::uint64_t need = record_length();
    if (pending_.empty() && bytes.size() >= need) {
      // A whole record in the piece: read it in place.
      if (auto opened = whole(bytes.first(need)); !opened) return opened;
      bytes = bytes.subspan(need);
      continue;
    }
    // The record's room at once: growing it piece by piece would copy a large chunk many times.
    if (pending_.empty()) pending_.reserve(need);
    const std::size_t take = std::min<std::uint64_t>(bytes.size(), need - pending_.size());
    pending_.insert(pending_.end(), bytes.begin(), bytes.begin() + take);
    bytes = bytes.subspan(take);
    if (pending_.size() == need) {
      // pending_ is cleared only after the callback, so a sink given bytes from pending_ sees them
      // valid just during its call.
      if (auto opened = collected(); !opened) return opened;
      pending_.clear();
    }
  }
  return {};
}

std::expected<void, Tne1Error> Tne1Decoder::feed(std::span<const std::uint8_t> bytes, Bytes& plaintext) {
  return walk(
      bytes, [&](std::span<const std::uint8_t> record) { return open_record(record, plaintext); },
      [&] { return open_record(pending_, plaintext); });
}

std::expected<void, Tne1Error> Tne1Decoder::feed(std::span<const std::uint8_t> bytes, Bytes& scratch,
                                                 const PlainSink& plain) {
  return walk(
      bytes,
      [&](std::span<const std::uint8_t> record) -> std::expected<void, Tne1Error> {
        // scratch holds one chunk at a time, so the sink must use the bytes before its call
        // returns.
        scratch.clear();
        TN_TRY(open_record(record, scratch));
        plain(scratch);
        return {};
      },
      [&]() -> std::expected<void, Tne1Error> {
        TN_TRY(open_collected());
        plain(std::span<const std::uint8_t>(pending_).first(pending_.size() - kTagSize));
        return {};
      });
}

std::expected<void, Tne1Error> Tne1Decoder::finish() const {
  if (failure_) return std::unexpected(*failure_);
  // Empty or short input ends here, with no header read.
  if (!header_) return std::unexpected(Tne1Error{Tne1Error::Kind::BadHeader});
  // Fewer records than the header's chunk count means the object was cut short.
  if (next_chunk_ != chunk_count_) return std::unexpected(Tne1Error{Tne1Error::Kind::BadChunk});
  return {};
}

std::expected<Bytes, Tne1Error> decrypt_object(std::span<const std::uint8_t> key, std::string_view object_id,
                                               std::uint64_t plaintext_size, std::span<const std::uint8_t> object) {
  // The whole object goes in as one piece, so each record that lies whole in it is opened in
  // place.
  auto decoder = TN_TRY(Tne1Decoder::create(key, plaintext_size, object_id));
  Bytes plaintext;
  TN_TRY(decoder.feed(object, plaintext));
  TN_TRY(decoder.finish());
  return plaintext;
}

}  // namespace tn::tne1
