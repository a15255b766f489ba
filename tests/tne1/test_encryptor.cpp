/*
 * Tests Tne1Encryptor, which builds a TNE1 header and seals chunks one at a time by index. Its
 * objects must open with the independent EVP reader and equal the EVP writer's output for the same
 * nonce. The tests also fix the header layout, the empty-file form, and which keys, chunk sizes,
 * counts, indexes and lengths are refused.
 */
#include "core/tne1/encryptor.hpp"

#include <gtest/gtest.h>

#include "tests/support/tne1_reference.hpp"

namespace tn::tne1 {
namespace {

using test::pattern_bytes;
using test::reference_open;
using test::reference_seal;

const Bytes kKey = pattern_bytes(32, 7);
constexpr std::uint64_t kChunk = 1024;

// Writes the header, then each chunk in index order, cutting the plaintext by chunk_length.
// Returns empty after a failed chunk.
Bytes write_object(Tne1Encryptor& writer, std::span<const std::uint8_t> plaintext) {
  const auto header = writer.header();
  Bytes out(header.begin(), header.end());
  std::uint64_t at = 0;
  for (std::uint64_t i = 0; i < writer.chunk_count(); ++i) {
    const auto len = writer.chunk_length(i);
    auto record = writer.encrypt_chunk(i, plaintext.subspan(at, len));
    EXPECT_TRUE(record);
    if (!record) return {};
    EXPECT_EQ(record->size(), len + kTagSize);
    out.insert(out.end(), record->begin(), record->end());
    at += len;
  }
  return out;
}

TEST(Tne1Encryptor, ObjectsMatchAnIndependentEvpReaderAndWriter) {
  // 257 chunks reach chunk 256, whose nonce differs from the base in byte 10.
  for (std::uint64_t size :
       std::initializer_list<std::uint64_t>{0, 1, kChunk - 1, kChunk, kChunk + 1, 3 * kChunk + 5, 257 * kChunk}) {
    SCOPED_TRACE(size);
    const Bytes plaintext = pattern_bytes(size, static_cast<std::uint32_t>(size));
    auto writer = Tne1Encryptor::create(kKey, kChunk, size, "obj/é-1");
    ASSERT_TRUE(writer);
    const Bytes object = write_object(*writer, plaintext);
    EXPECT_EQ(object.size(), encrypted_size(size, kChunk));
    auto opened = reference_open(kKey, "obj/é-1", size, object);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plaintext);
    // Equality at the same nonce shows the output depends only on key, nonce, chunk size, id and
    // plaintext.
    EXPECT_EQ(object, reference_seal(kKey, writer->nonce(), kChunk, "obj/é-1", plaintext));
    EXPECT_FALSE(reference_open(kKey, "obj/é-2", size, object)) << "the object id is bound";
  }
}

TEST(Tne1Encryptor, EmptyFileIsOneTagAfterTheHeader) {
  auto writer = Tne1Encryptor::create(kKey, kChunk, 0, "abc");
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->chunk_count(), 1u);
  EXPECT_EQ(writer->last_length(), 0u);
  const Bytes object = write_object(*writer, {});
  // The 21-byte header plus a 16-byte tag over the empty last chunk.
  EXPECT_EQ(object.size(), 37u);
}

TEST(Tne1Encryptor, HeaderCarriesChunkSizeAndFreshNonce) {
  auto a = Tne1Encryptor::create(kKey, 65536, 10, "abc");
  auto b = Tne1Encryptor::create(kKey, 65536, 10, "abc");
  ASSERT_TRUE(a && b);
  const auto h = a->header();
  // Magic and version 1, then 65536 as four big-endian bytes; the nonce follows at offset 9.
  const Bytes expected_start = {'T', 'N', 'E', '1', 1, 0x00, 0x01, 0x00, 0x00};
  EXPECT_EQ(Bytes(h.begin(), h.begin() + 9), expected_start);
  EXPECT_TRUE(std::equal(a->nonce().begin(), a->nonce().end(), h.begin() + 9));
  EXPECT_NE(a->nonce(), b->nonce());
}

TEST(Tne1Encryptor, RefusesKeysChunkSizesAndCountsItCannotWrite) {
  struct Case {
    const char* what;
    std::size_t key_size;
    std::uint64_t chunk_size;
    std::uint64_t size;
    Tne1Error::Kind kind;
  };
  // 2^32 chunks of 1024 bytes, one more than the largest count accepted below.
  const std::uint64_t too_many = (std::uint64_t{1} << 32) * kChunk;  // 2^32 chunks
  const Case cases[] = {
      {"31-byte key", 31, kChunk, 10, Tne1Error::Kind::BadKey},
      {"33-byte key", 33, kChunk, 10, Tne1Error::Kind::BadKey},
      {"empty key", 0, kChunk, 0, Tne1Error::Kind::BadKey},
      {"chunk size 0", 32, 0, 10, Tne1Error::Kind::BadChunk},
      {"chunk size below the reader's range", 32, 1023, 10, Tne1Error::Kind::BadChunk},
      {"chunk size above the reader's range", 32, 64ull * 1024 * 1024 + 1, 10, Tne1Error::Kind::BadChunk},
      {"chunk size beyond 32 bits", 32, 1ull << 32, 10, Tne1Error::Kind::BadChunk},
      {"chunk count beyond 32 bits, before the key is looked at", 31, kChunk, too_many, Tne1Error::Kind::BadChunk},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const Bytes key = pattern_bytes(k.key_size);
    auto writer = Tne1Encryptor::create(key, k.chunk_size, k.size, "abc");
    ASSERT_FALSE(writer);
    EXPECT_EQ(writer.error().kind, k.kind);
  }
  // The bounds themselves pass: chunk sizes 1024 and 64 MiB, and 2^32 − 1 chunks.
  EXPECT_TRUE(Tne1Encryptor::create(kKey, 1024, 10, "abc"));
  EXPECT_TRUE(Tne1Encryptor::create(kKey, 64ull * 1024 * 1024, 10, "abc"));
  EXPECT_TRUE(Tne1Encryptor::create(kKey, kChunk, ((std::uint64_t{1} << 32) - 1) * kChunk, "abc"));
}

TEST(Tne1Encryptor, RefusesChunksOfTheWrongIndexOrLength) {
  auto writer = Tne1Encryptor::create(kKey, kChunk, kChunk + 1, "abc");
  ASSERT_TRUE(writer);
  const Bytes full(kChunk), one(1), short_by_one(kChunk - 1);
  EXPECT_TRUE(writer->encrypt_chunk(0, full));
  EXPECT_TRUE(writer->encrypt_chunk(1, one));
  // Size kChunk + 1 gives chunks of 1024 and 1 bytes. Index 2 does not exist, and each index takes
  // only its own length.
  EXPECT_EQ(writer->encrypt_chunk(2, one).error().kind, Tne1Error::Kind::BadChunk);
  EXPECT_EQ(writer->encrypt_chunk(0, short_by_one).error().kind, Tne1Error::Kind::BadChunk);
  EXPECT_EQ(writer->encrypt_chunk(1, full).error().kind, Tne1Error::Kind::BadChunk);
  Bytes small_out(kChunk);
  // The output must hold the chunk and its 16-byte tag, so 1024 bytes is too small.
  EXPECT_EQ(writer->encrypt_chunk_into(0, full, small_out).error().kind, Tne1Error::Kind::BadChunk);
}

}  // namespace
}  // namespace tn::tne1
