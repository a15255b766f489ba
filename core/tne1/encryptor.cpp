/*
 * Creates the writer of one TNE1 object once the chunk size, chunk count and key pass their
 * checks, then seals each chunk as an AES-GCM record, either in one call or in begin, update and
 * finish steps. Each record's nonce is the random base nonce combined with the chunk index. Its
 * AAD carries the object id, the index and whether the chunk is the last one.
 */
#include "core/tne1/encryptor.hpp"

#include <openssl/rand.h>

#include <limits>
#include <stdexcept>

#include "core/runtime/try.hpp"

namespace tn::tne1 {

std::expected<Tne1Encryptor, Tne1Error> Tne1Encryptor::create(std::span<const std::uint8_t> key,
                                                              std::uint64_t chunk_size, std::uint64_t plaintext_size,
                                                              std::string_view object_id) {
  // A chunk size the reader would refuse must never become an uploaded object, and a huge one
  // would make every upload allocate that much.
  if (chunk_size < kMinChunkSize || chunk_size > kMaxChunkSize) {
    return std::unexpected(Tne1Error{Tne1Error::Kind::BadChunk});
  }
  const std::uint64_t n = tne1::chunk_count(plaintext_size, chunk_size);
  // The index goes into the nonce and the AAD as 32 bits, so a larger count would repeat indices.
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(Tne1Error{Tne1Error::Kind::BadChunk});
  }
  if (key.size() != kKeySize) return std::unexpected(Tne1Error{Tne1Error::Kind::BadKey});
  // The last chunk holds what the full ones leave. With 2500 bytes and a chunk size of 1024, n = 3
  // and the last length is 2500 - 2048 = 452. An empty plaintext gives one chunk of 0 bytes.
  return Tne1Encryptor(key, chunk_size, n, plaintext_size - (n - 1) * chunk_size, object_id);
}

Tne1Encryptor::Tne1Encryptor(std::span<const std::uint8_t> key, std::uint64_t chunk_size, std::uint64_t count,
                             std::uint64_t last_length, std::string_view object_id)
    : cipher_(key, Gcm::Direction::Seal),
      chunk_size_(chunk_size),
      chunk_count_(count),
      last_length_(last_length),
      object_id_(object_id) {
  // Chunk nonces differ only by index, so each encryptor draws its own base nonce; sharing a base
  // under one key would give two objects the same nonce for the same index.
  if (RAND_bytes(nonce_.data(), static_cast<int>(nonce_.size())) != 1) {
    throw std::runtime_error("the system's random generator failed");
  }
}

std::array<std::uint8_t, kHeaderSize> Tne1Encryptor::header() const {
  return write_header(Header{static_cast<std::uint32_t>(chunk_size_), nonce_});
}

std::expected<Bytes, Tne1Error> Tne1Encryptor::encrypt_chunk(std::uint64_t index,
                                                             std::span<const std::uint8_t> plaintext) {
  Bytes out(plaintext.size() + kTagSize);
  TN_TRY(encrypt_chunk_into(index, plaintext, out));
  return out;
}

std::expected<std::size_t, Tne1Error> Tne1Encryptor::encrypt_chunk_into(std::uint64_t index,
                                                                        std::span<const std::uint8_t> plaintext,
                                                                        std::span<std::uint8_t> out) {
  // All checks come before sealing, so a refused call writes nothing to out.
  if (index >= chunk_count_ || plaintext.size() != chunk_length(index) || out.size() < plaintext.size() + kTagSize) {
    return std::unexpected(Tne1Error{Tne1Error::Kind::BadChunk});
  }
  const auto i = static_cast<std::uint32_t>(index);
  const Bytes aad = chunk_aad(object_id_, i, index + 1 == chunk_count_);
  cipher_.seal(chunk_nonce(nonce_, i), aad, plaintext, out.data());
  return plaintext.size() + kTagSize;
}

std::expected<void, Tne1Error> Tne1Encryptor::begin_chunk(std::uint64_t index, std::uint64_t length) {
  if (index >= chunk_count_ || length != chunk_length(index)) {
    return std::unexpected(Tne1Error{Tne1Error::Kind::BadChunk});
  }
  const auto i = static_cast<std::uint32_t>(index);
  // The nonce and AAD are the same as in encrypt_chunk, so both ways give the same record for a
  // given base nonce.
  cipher_.begin_seal(chunk_nonce(nonce_, i), chunk_aad(object_id_, i, index + 1 == chunk_count_));
  return {};
}

// Nothing here counts bytes. The parts fed between begin_chunk and finish_chunk must add up to the
// length that begin_chunk checked.
void Tne1Encryptor::update_chunk(std::span<const std::uint8_t> plaintext, std::uint8_t* out) {
  cipher_.update_seal(plaintext, out);
}

void Tne1Encryptor::finish_chunk(std::uint8_t* tag) { cipher_.finish_seal(tag); }

}  // namespace tn::tne1
