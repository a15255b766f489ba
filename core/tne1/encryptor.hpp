#pragma once
// Writes one TNE1 object: the header and then each chunk record in turn.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/tne1/format.hpp"
#include "core/tne1/gcm.hpp"
#include "core/tne1/tne1_error.hpp"

namespace tn::tne1 {

class Tne1Encryptor {
 public:
  // BadChunk when the chunk size lies outside what a reader accepts or the chunk count does not
  // fit in 32 bits, then BadKey when the key is not 32 bytes. Draws a fresh random base nonce.
  static std::expected<Tne1Encryptor, Tne1Error> create(std::span<const std::uint8_t> key, std::uint64_t chunk_size,
                                                        std::uint64_t plaintext_size, std::string_view object_id);

  std::array<std::uint8_t, kHeaderSize> header() const;

  // The ciphertext of chunk `index` followed by its tag; BadChunk unless index is below the
  // chunk count and the plaintext is exactly that chunk's length.
  std::expected<Bytes, Tne1Error> encrypt_chunk(std::uint64_t index, std::span<const std::uint8_t> plaintext);
  // The same into a caller's buffer of at least plaintext + 16 bytes; returns the bytes written.
  std::expected<std::size_t, Tne1Error> encrypt_chunk_into(std::uint64_t index, std::span<const std::uint8_t> plaintext,
                                                           std::span<std::uint8_t> out);

  // The same record in steps, so that its first bytes can go out before the last are made:
  // begin_chunk checks like encrypt_chunk, update_chunk encrypts the next part of the chunk's
  // plaintext into as many bytes, finish_chunk writes the 16-byte tag.
  std::expected<void, Tne1Error> begin_chunk(std::uint64_t index, std::uint64_t length);
  void update_chunk(std::span<const std::uint8_t> plaintext, std::uint8_t* out);
  void finish_chunk(std::uint8_t* tag);

  std::uint64_t chunk_size() const { return chunk_size_; }
  std::uint64_t chunk_count() const { return chunk_count_; }
  std::uint64_t last_length() const { return last_length_; }
  std::uint64_t chunk_length(std::uint64_t index) const {
    return index + 1 == chunk_count_ ? last_length_ : chunk_size_;
  }
  const Nonce& nonce() const { return nonce_; }

 private:
  Tne1Encryptor(std::span<const std::uint8_t> key, std::uint64_t chunk_size, std::uint64_t count,
                std::uint64_t last_length, std::string_view object_id);

  Gcm cipher_;
  std::uint64_t chunk_size_;
  std::uint64_t chunk_count_;
  std::uint64_t last_length_;
  std::string object_id_;
  Nonce nonce_{};
};

}  // namespace tn::tne1
