/*
 * Seals and opens objects in a chunked AES-256-GCM format. The 21-byte header holds the bytes
 * "TNE1", a byte 1, a big-endian chunk size and a 12-byte nonce. After it, each chunk's ciphertext
 * is followed by its 16-byte tag. Each chunk's IV is the nonce with the chunk index mixed in, and
 * its additional data binds the object id, the index and a last-chunk flag, so reordered,
 * truncated or swapped chunks fail their tag. The file also has hex digests and test data helpers.
 */
#include "tests/support/tne1_reference.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace tn::test {
namespace {

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The layout is "TNE1", the id, the big-endian index and the last flag, so 9 bytes plus the id.
// For id "ab", index 2 and last, it gives TNE1 a b 00 00 00 02 01, 11 bytes in all.
Bytes aad_of(std::string_view object_id, std::uint32_t index, bool last) {
  Bytes aad(9 + object_id.size());
  std::memcpy(aad.data(), "TNE1", 4);
  std::memcpy(aad.data() + 4, object_id.data(), object_id.size());
  std::uint8_t* tail = aad.data() + 4 + object_id.size();
  tail[0] = static_cast<std::uint8_t>(index >> 24);
  tail[1] = static_cast<std::uint8_t>(index >> 16);
  tail[2] = static_cast<std::uint8_t>(index >> 8);
  tail[3] = static_cast<std::uint8_t>(index);
  tail[4] = last ? 1 : 0;
  return aad;
}

// XORs the big-endian index into the last four bytes. Index 0 keeps the nonce as it is, and index
// 1 flips the lowest bit of byte 11.
std::array<std::uint8_t, 12> nonce_of(std::array<std::uint8_t, 12> nonce, std::uint32_t index) {
  nonce[8] ^= static_cast<std::uint8_t>(index >> 24);
  nonce[9] ^= static_cast<std::uint8_t>(index >> 16);
  nonce[10] ^= static_cast<std::uint8_t>(index >> 8);
  nonce[11] ^= static_cast<std::uint8_t>(index);
  return nonce;
}

// Rounds up, so size 2500 with c = 1024 gives 3 chunks of 1024, 1024 and 452 bytes. Size 0 still
// gives one empty chunk, so an empty object carries one tag.
std::uint64_t count_of(std::uint64_t size, std::uint64_t c) { return size == 0 ? 1 : (size + c - 1) / c; }

}  // namespace

Bytes reference_seal(std::span<const std::uint8_t> key, const std::array<std::uint8_t, 12>& nonce,
                     std::uint32_t chunk_size, std::string_view object_id, std::span<const std::uint8_t> plaintext) {
  Bytes out = {'T', 'N', 'E', '1', 1};
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(chunk_size >> shift));
  out.insert(out.end(), nonce.begin(), nonce.end());
  // The output ends up 21 + size + 16 * n bytes; empty plaintext gives 37 bytes.
  const std::uint64_t n = count_of(plaintext.size(), chunk_size);
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto part =
        plaintext.subspan(i * chunk_size, std::min<std::uint64_t>(chunk_size, plaintext.size() - i * chunk_size));
    const auto iv = nonce_of(nonce, static_cast<std::uint32_t>(i));
    const Bytes aad = aad_of(object_id, static_cast<std::uint32_t>(i), i + 1 == n);
    Ctx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv.data());
    EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    const std::size_t at = out.size();
    // The space for the ciphertext and its tag is reserved first. GCM ciphertext is as long as the
    // plaintext, so Final writes nothing and the tag goes right after the chunk.
    out.resize(at + part.size() + 16);
    EVP_EncryptUpdate(ctx.get(), out.data() + at, &len, part.data(), static_cast<int>(part.size()));
    EVP_EncryptFinal_ex(ctx.get(), out.data() + at + part.size(), &len);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + at + part.size());
  }
  return out;
}

std::optional<Bytes> reference_open(std::span<const std::uint8_t> key, std::string_view object_id,
                                    std::uint64_t plaintext_size, std::span<const std::uint8_t> object) {
  // Anything shorter than the 21-byte header, or a key that is not 32 bytes, is rejected before
  // any parsing.
  if (key.size() != 32 || object.size() < 21) return std::nullopt;
  if (object[0] != 'T' || object[1] != 'N' || object[2] != 'E' || object[3] != '1' || object[4] != 1) {
    return std::nullopt;
  }
  const std::uint32_t c =
      (std::uint32_t{object[5]} << 24) | (std::uint32_t{object[6]} << 16) | (std::uint32_t{object[7]} << 8) | object[8];
  // Open accepts only chunk sizes from 1024 bytes to 64 MiB.
  if (c < 1024 || c > 64u * 1024 * 1024) return std::nullopt;
  std::array<std::uint8_t, 12> nonce{};
  std::copy(object.begin() + 9, object.begin() + 21, nonce.begin());
  // The header does not hold the plaintext length, so the caller supplies it and the total size
  // must match exactly. For 2500 bytes with c = 1024 the object must be 21 + 2500 + 48 = 2569
  // bytes.
  const std::uint64_t n = count_of(plaintext_size, c);
  if (object.size() != 21 + plaintext_size + 16 * n) return std::nullopt;
  Bytes plain(plaintext_size);
  std::size_t at = 21;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t len = std::min<std::uint64_t>(c, plaintext_size - i * c);
    const auto iv = nonce_of(nonce, static_cast<std::uint32_t>(i));
    const Bytes aad = aad_of(object_id, static_cast<std::uint32_t>(i), i + 1 == n);
    Ctx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int out_len = 0;
    EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv.data());
    EVP_DecryptUpdate(ctx.get(), nullptr, &out_len, aad.data(), static_cast<int>(aad.size()));
    EVP_DecryptUpdate(ctx.get(), plain.data() + i * c, &out_len, object.data() + at, static_cast<int>(len));
    Bytes tag(object.begin() + at + len, object.begin() + at + len + 16);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    // The tag must be set before Final, which returns 1 only when it matches. One bad chunk
    // discards the whole result.
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + i * c + len, &out_len) != 1) return std::nullopt;
    at += len + 16;
  }
  return plain;
}

// Writes lowercase hex, high nibble first, two characters per byte of the digest.
static std::string digest_hex(const EVP_MD* md, std::span<const std::uint8_t> bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &length, md, nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back("0123456789abcdef"[out[i] >> 4]);
    hex.push_back("0123456789abcdef"[out[i] & 15]);
  }
  return hex;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return digest_hex(EVP_sha256(), bytes); }
std::string md5_hex(std::span<const std::uint8_t> bytes) { return digest_hex(EVP_md5(), bytes); }

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Gives the same bytes for the same size and seed by taking the low byte of each xorshift step.
// The + 1 makes seed 0 start from 1 rather than from 0, a state that xorshift never leaves.
Bytes pattern_bytes(std::size_t size, std::uint32_t seed) {
  Bytes out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

}  // namespace tn::test
