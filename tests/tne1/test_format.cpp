/*
 * Checks the TNE1 layout helpers against worked numbers: chunk counts and sizes, chunk lengths,
 * additional data, nonces, header encoding and error texts. An object is a 21-byte header, then
 * the plaintext plus one 16-byte tag per chunk. So each expected size is 21 + size + 16 × count:
 * for example, 5 × 1024 + 3 bytes makes 6 chunks and 96 tag bytes.
 */
#include "core/tne1/format.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tn::tne1 {
namespace {

// One row of expected results: for a plaintext of `size` split by `chunk_size`, the number of
// chunks and the total encrypted bytes.
struct SizeCase {
  std::uint64_t size;
  std::uint64_t chunk_size;
  std::uint64_t count;
  std::uint64_t encrypted;
};

TEST(Tne1Format, ChunkCountAndEncryptedSize) {
  constexpr std::uint64_t c = 1024;
  const SizeCase cases[] = {
      {0, c, 1, 37},  // an empty file is the header and one tag
      {1, c, 1, 21 + 1 + 16},
      {c, c, 1, 21 + c + 16},
      {c + 1, c, 2, 21 + (c + 1) + 32},
      {2 * c, c, 2, 21 + 2 * c + 32},
      {5 * c + 3, c, 6, 21 + 5 * c + 3 + 96},
      {10, 0, 10, 21 + 10 + 160},  // a chunk size of 0 counts as 1 rather than dividing by zero
      {std::numeric_limits<std::uint64_t>::max(), 1, std::numeric_limits<std::uint64_t>::max(),
       std::numeric_limits<std::uint64_t>::max()},  // saturates instead of wrapping
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << "size " << k.size << " chunk " << k.chunk_size);
    EXPECT_EQ(chunk_count(k.size, k.chunk_size), k.count);
    EXPECT_EQ(encrypted_size(k.size, k.chunk_size), k.encrypted);
  }
}

TEST(Tne1Format, ChunkLengthOfLastChunkIsTheRest) {
  EXPECT_EQ(chunk_length(0, 1024, 0), 0u);
  EXPECT_EQ(chunk_length(1025, 1024, 0), 1024u);
  // With 1024-byte chunks, chunk 1 of a 1025-byte object holds only the 1 byte that remains.
  EXPECT_EQ(chunk_length(1025, 1024, 1), 1u);
  EXPECT_EQ(chunk_length(2048, 1024, 1), 1024u);
}

TEST(Tne1Format, AdditionalDataOfAbcSingleChunk) {
  // The expected layout is the four magic bytes, then the name's bytes, then the index as four
  // big-endian bytes, then 1 because this is the last chunk.
  const Bytes expected = {'T', 'N', 'E', '1', 0x61, 0x62, 0x63, 0, 0, 0, 0, 1};
  EXPECT_EQ(chunk_aad("abc", 0, true), expected);
}

TEST(Tne1Format, AdditionalDataCarriesIndexBigEndianAndLastFlag) {
  const Bytes expected = {'T', 'N', 'E', '1', 'x', 0x01, 0x02, 0x03, 0x04, 0};
  EXPECT_EQ(chunk_aad("x", 0x01020304, false), expected);
  // An empty name leaves 4 magic + 4 index + 1 flag = 9 bytes.
  EXPECT_EQ(chunk_aad("", 7, false).size(), 9u);
}

TEST(Tne1Format, ChunkNonceXorsOnlyTheLastFourBytes) {
  Nonce base;
  for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<std::uint8_t>(0xA0 + i);
  // Index 0 leaves the base nonce unchanged. Other indices are XORed big-endian into bytes 8 to
  // 11, so 256 flips the low bit of byte 10.
  EXPECT_EQ(chunk_nonce(base, 0), base);

  Nonce one = base;
  one[11] ^= 0x01;
  EXPECT_EQ(chunk_nonce(base, 1), one);

  Nonce n256 = base;
  n256[10] ^= 0x01;
  EXPECT_EQ(chunk_nonce(base, 256), n256);

  Nonce high = base;
  high[8] ^= 0x12;
  high[9] ^= 0x34;
  high[10] ^= 0x56;
  high[11] ^= 0x78;
  EXPECT_EQ(chunk_nonce(base, 0x12345678), high);
}

TEST(Tne1Format, HeaderRoundTripAndRefusals) {
  Header header{65536, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
  const auto bytes = write_header(header);
  // Byte 4 is version 1. Bytes 5 to 8 hold the chunk size big-endian, so 65536 is 00 01 00 00.
  EXPECT_EQ(bytes[0], 'T');
  EXPECT_EQ(bytes[4], 1);
  EXPECT_EQ(bytes[5], 0);
  EXPECT_EQ(bytes[6], 1);
  EXPECT_EQ(bytes[7], 0);
  EXPECT_EQ(bytes[8], 0);
  auto read = read_header(bytes);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->chunk_size, 65536u);
  EXPECT_EQ(read->nonce, header.nonce);

  struct Bad {
    const char* what;
    std::size_t at;
    std::uint8_t value;
  };
  // Each row corrupts one header byte. A wrong magic, or any version other than 1, must be
  // refused.
  const Bad bad[] = {{"magic", 0, 'X'}, {"magic end", 3, '2'}, {"version 0", 4, 0}, {"version 2", 4, 2}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    auto changed = bytes;
    changed[b.at] = b.value;
    EXPECT_EQ(read_header(changed).error().kind, Tne1Error::Kind::BadHeader);
  }

  // Chunk sizes below 1024 or above 64 MiB are refused. The next loop shows that both ends of that
  // range are accepted.
  for (std::uint32_t c : {0u, 1023u, 64u * 1024 * 1024 + 1, 0xFFFFFFFFu}) {
    SCOPED_TRACE(c);
    EXPECT_EQ(read_header(write_header({c, {}})).error().kind, Tne1Error::Kind::BadHeader);
  }
  for (std::uint32_t c : {1024u, 64u * 1024 * 1024}) {
    EXPECT_TRUE(read_header(write_header({c, {}})));
  }
}

TEST(Tne1Format, ErrorTexts) {
  EXPECT_EQ(Tne1Error{Tne1Error::Kind::BadKey}.text(), "the data key must be 32 bytes");
  EXPECT_EQ(Tne1Error{Tne1Error::Kind::BadHeader}.text(), "not a Threadnest encrypted object");
  EXPECT_EQ(Tne1Error{Tne1Error::Kind::BadChunk}.text(), "a chunk has the wrong size");
  EXPECT_EQ(Tne1Error{Tne1Error::Kind::Authentication}.text(), "encrypted data failed authentication");
}

}  // namespace
}  // namespace tn::tne1
