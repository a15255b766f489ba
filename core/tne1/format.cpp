/*
 * Derives the layout of a TNE1 object from its plaintext size and chunk size, and builds each
 * chunk's AAD and nonce and the 21-byte header. The header holds the magic, a version byte, the
 * chunk size as 32-bit big-endian and the 12-byte base nonce. read_header parses the same layout
 * and refuses a wrong magic, a wrong version or an out-of-range chunk size.
 */
#include "core/tne1/format.hpp"

#include <algorithm>
#include <limits>

namespace tn::tne1 {

std::uint64_t chunk_count(std::uint64_t size, std::uint64_t chunk_size) {
  const std::uint64_t c = std::max<std::uint64_t>(chunk_size, 1);
  // Ceiling division with at least one chunk: 2048 over 1024 gives 2, 2049 gives 3, and 0 gives 1.
  return std::max<std::uint64_t>(1, size / c + (size % c != 0 ? 1 : 0));
}

std::uint64_t encrypted_size(std::uint64_t size, std::uint64_t chunk_size) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t n = chunk_count(size, chunk_size);
  // This is checked before multiplying so that 16 * n cannot wrap; any overflow saturates at the
  // largest u64.
  if (n > (kMax - kHeaderSize) / kTagSize) return kMax;
  const std::uint64_t fixed = kHeaderSize + kTagSize * n;
  if (size > kMax - fixed) return kMax;
  return fixed + size;
}

std::uint64_t chunk_length(std::uint64_t size, std::uint64_t chunk_size, std::uint64_t index) {
  const std::uint64_t c = std::max<std::uint64_t>(chunk_size, 1);
  const std::uint64_t n = chunk_count(size, c);
  if (index + 1 < n) return c;
  // The last chunk takes the remainder: a size of 2049 with a chunk size of 1024 gives 2049 - 2048
  // = 1.
  return size - (n - 1) * c;
}

Bytes chunk_aad(std::string_view object_id, std::uint32_t index, bool last) {
  // The 9 bytes are 4 for the magic, 4 for the index and 1 for the last-chunk flag.
  Bytes aad(9 + object_id.size());
  auto at = std::copy(kMagic.begin(), kMagic.end(), aad.begin());
  at = std::copy(object_id.begin(), object_id.end(), at);
  for (int shift = 24; shift >= 0; shift -= 8) *at++ = static_cast<std::uint8_t>(index >> shift);
  *at = last ? 1 : 0;
  return aad;
}

Nonce chunk_nonce(const Nonce& base, std::uint32_t index) {
  Nonce nonce = base;
  // Only the last four bytes take the index, so the first eight bytes of the base nonce are the
  // same in every chunk.
  nonce[8] ^= static_cast<std::uint8_t>(index >> 24);
  nonce[9] ^= static_cast<std::uint8_t>(index >> 16);
  nonce[10] ^= static_cast<std::uint8_t>(index >> 8);
  nonce[11] ^= static_cast<std::uint8_t>(index);
  return nonce;
}

std::array<std::uint8_t, kHeaderSize> write_header(const Header& header) {
  std::array<std::uint8_t, kHeaderSize> out{};
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  out[4] = kVersion;
  out[5] = static_cast<std::uint8_t>(header.chunk_size >> 24);
  out[6] = static_cast<std::uint8_t>(header.chunk_size >> 16);
  out[7] = static_cast<std::uint8_t>(header.chunk_size >> 8);
  out[8] = static_cast<std::uint8_t>(header.chunk_size);
  std::copy(header.nonce.begin(), header.nonce.end(), out.begin() + 9);
  return out;
}

std::expected<Header, Tne1Error> read_header(std::span<const std::uint8_t, kHeaderSize> bytes) {
  if (!std::equal(kMagic.begin(), kMagic.end(), bytes.begin()) || bytes[4] != kVersion) {
    return std::unexpected(Tne1Error{Tne1Error::Kind::BadHeader});
  }
  Header header;
  header.chunk_size = (std::uint32_t{bytes[5]} << 24) | (std::uint32_t{bytes[6]} << 16) |
                      (std::uint32_t{bytes[7]} << 8) | std::uint32_t{bytes[8]};
  if (header.chunk_size < kMinChunkSize || header.chunk_size > kMaxChunkSize) {
    return std::unexpected(Tne1Error{Tne1Error::Kind::BadHeader});
  }
  std::copy(bytes.begin() + 9, bytes.end(), header.nonce.begin());
  return header;
}

}  // namespace tn::tne1
