#pragma once
// The TNE1 object layout: a 21-byte header (magic, version, chunk size, base nonce) followed by
// one AES-256-GCM record (ciphertext and 16-byte tag) per chunk of the plaintext.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "core/tne1/tne1_error.hpp"

namespace tn::tne1 {

inline constexpr std::array<std::uint8_t, 4> kMagic = {'T', 'N', 'E', '1'};
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 21;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kKeySize = 32;
// The chunk sizes a reader accepts; the writer keeps to the same range so that every object it
// uploads can be read back.
inline constexpr std::uint64_t kMinChunkSize = 1024;
inline constexpr std::uint64_t kMaxChunkSize = 64ull * 1024 * 1024;

using Nonce = std::array<std::uint8_t, kNonceSize>;
using Bytes = std::vector<std::uint8_t>;

// max(1, ceil(size / chunk_size)). A chunk size of 0 is taken as 1 so that a bad value from the
// server cannot divide by zero; the writer and reader refuse such a chunk size anyway.
std::uint64_t chunk_count(std::uint64_t size, std::uint64_t chunk_size);

// 21 + size + 16 * chunk_count; saturates at the largest u64 instead of wrapping.
std::uint64_t encrypted_size(std::uint64_t size, std::uint64_t chunk_size);

// Plaintext length of chunk `index` (below the chunk count) of an object of `size` bytes.
std::uint64_t chunk_length(std::uint64_t size, std::uint64_t chunk_size, std::uint64_t index);

// "TNE1" + object id + index (32-bit big-endian) + 1 on the last chunk, else 0.
Bytes chunk_aad(std::string_view object_id, std::uint32_t index, bool last);

// The base nonce with its last four bytes XORed with the big-endian index.
Nonce chunk_nonce(const Nonce& base, std::uint32_t index);

struct Header {
  std::uint32_t chunk_size = 0;
  Nonce nonce{};
};

std::array<std::uint8_t, kHeaderSize> write_header(const Header& header);

// Reads the first 21 bytes of an object; BadHeader unless magic, version and chunk size fit.
std::expected<Header, Tne1Error> read_header(std::span<const std::uint8_t, kHeaderSize> bytes);

}  // namespace tn::tne1
