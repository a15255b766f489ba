/*
 * Tests Tne1Decoder and decrypt_object against objects from the independent EVP writer. Objects
 * are fed in pieces of many sizes through both feed overloads, one appending to a vector and one
 * handing plaintext to a callback, and both must agree. A table of damaged or misread objects
 * fixes the error kind of each fault. Two further tests check that only verified chunks reach the
 * caller and that a failed decoder keeps failing.
 */
#include "core/tne1/decoder.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "tests/support/tne1_reference.hpp"

namespace tn::tne1 {
namespace {

using test::pattern_bytes;
using test::reference_seal;

const Bytes kKey = pattern_bytes(32, 9);
const Nonce kNonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0xFF, 0xFE};
constexpr std::uint32_t kChunk = 1024;
constexpr std::string_view kId = "abc";

// The plaintext is pattern seed 3, so tests compare the result with pattern_bytes(size, 3).
Bytes sealed(std::uint64_t size, std::uint32_t chunk = kChunk) {
  return reference_seal(kKey, kNonce, chunk, kId, pattern_bytes(size, 3));
}

// Feeds the object in pieces of `piece` bytes and returns the plaintext or the first error; both
// ways of taking the plaintext must give the same.
std::expected<Bytes, Tne1Error> decode_in_pieces(std::span<const std::uint8_t> object, std::uint64_t size,
                                                 std::size_t piece, std::string_view id = kId) {
  // The second pass is compared with the first, so any difference between the two overloads fails
  // the calling test.
  std::optional<std::expected<Bytes, Tne1Error>> first;
  for (const bool handed : {false, true}) {
    auto decoded = [&]() -> std::expected<Bytes, Tne1Error> {
      auto decoder = Tne1Decoder::create(kKey, size, id);
      if (!decoder) return std::unexpected(decoder.error());
      Bytes plaintext;
      Bytes scratch;
      const auto take = [&](std::span<const std::uint8_t> plain) {
        plaintext.insert(plaintext.end(), plain.begin(), plain.end());
      };
      for (std::size_t at = 0; at < object.size(); at += piece) {
        const auto bytes = object.subspan(at, std::min(piece, object.size() - at));
        auto fed = handed ? decoder->feed(bytes, scratch, take) : decoder->feed(bytes, plaintext);
        if (!fed) return std::unexpected(fed.error());
      }
      // finish is needed after the last feed, because an object that stops short leaves feed
      // nothing to refuse.
      if (auto done = decoder->finish(); !done) return std::unexpected(done.error());
      return plaintext;
    }();
    if (first) {
      EXPECT_EQ(decoded, *first);
    } else {
      first = decoded;
    }
  }
  return *first;
}

TEST(Tne1Decoder, ReadsObjectsOfAnEvpWriterInPiecesOfAnySize) {
  // 0 is one empty chunk. 1023, 1024 and 1025 give a short, exact and one-over last chunk. 257
  // chunks reach index 256, which needs more than one byte of the nonce.
  for (std::uint64_t size : std::initializer_list<std::uint64_t>{0, 1, 1023, 1024, 1025, 5000, 257 * kChunk}) {
    // A record is 1024 bytes plus a 16-byte tag, so 1040 is exactly one record and 1041 one byte
    // more. 1 << 30 hands the whole object over in one call.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{21}, std::size_t{1040}, std::size_t{1041},
                              std::size_t{65536}, std::size_t{1} << 30}) {
      SCOPED_TRACE(testing::Message() << "size " << size << " piece " << piece);
      auto plaintext = decode_in_pieces(sealed(size), size, piece);
      ASSERT_TRUE(plaintext) << plaintext.error().text();
      EXPECT_EQ(*plaintext, pattern_bytes(size, 3));
    }
  }
}

TEST(Tne1Decoder, DecryptWholeObject) {
  auto plaintext = decrypt_object(kKey, kId, 3000, sealed(3000));
  ASSERT_TRUE(plaintext);
  EXPECT_EQ(*plaintext, pattern_bytes(3000, 3));
  EXPECT_EQ(decrypt_object(pattern_bytes(31), kId, 3000, sealed(3000)).error().kind, Tne1Error::Kind::BadKey);
  EXPECT_EQ(decrypt_object(pattern_bytes(33), kId, 3000, sealed(3000)).error().kind, Tne1Error::Kind::BadKey);
}

TEST(Tne1Decoder, RefusesDamagedOrMisreadObjects) {
  // Records are 1040, 1040 and 26 bytes after the 21-byte header.
  constexpr std::uint64_t size = 2 * kChunk + 10;  // three chunks
  const Bytes good = sealed(size);
  struct Case {
    const char* what;
    Bytes object;
    std::uint64_t size;
    std::string_view id;
    Tne1Error::Kind kind;
  };
  auto flipped = [&](std::size_t at) {
    Bytes b = good;
    b[at] ^= 0x01;
    return b;
  };
  auto swapped_first_chunks = [&] {
    Bytes b = good;
    // The header is 4 bytes of magic, 1 of version, 4 of chunk size and 12 of nonce. This swaps
    // records 0 and 1, each valid but sealed for the other index.
    std::swap_ranges(b.begin() + 21, b.begin() + 21 + kChunk + 16, b.begin() + 21 + kChunk + 16);
    return b;
  };
  const Bytes two_chunks = sealed(2 * kChunk);
  // Header faults give BadHeader, and anything the tags cover gives Authentication. A plaintext
  // size the records cannot match gives BadChunk. With size - 1, the last record is taken one byte
  // short, so its tag fails before the extra byte counts.
  const Case cases[] = {
      {"magic", flipped(0), size, kId, Tne1Error::Kind::BadHeader},
      {"version", flipped(4), size, kId, Tne1Error::Kind::BadHeader},
      {"chunk size below 1,024", sealed(size, 1023), size, kId, Tne1Error::Kind::BadHeader},
      {"chunk size above 64 MiB", reference_seal(kKey, kNonce, 64u * 1024 * 1024 + 1, kId, {}), 0, kId,
       Tne1Error::Kind::BadHeader},
      {"shorter than a header", Bytes(good.begin(), good.begin() + 20), size, kId, Tne1Error::Kind::BadHeader},
      {"nonce", flipped(20), size, kId, Tne1Error::Kind::Authentication},
      {"ciphertext of chunk 0", flipped(21), size, kId, Tne1Error::Kind::Authentication},
      {"tag of the last chunk", flipped(good.size() - 1), size, kId, Tne1Error::Kind::Authentication},
      {"chunks in the wrong order", swapped_first_chunks(), size, kId, Tne1Error::Kind::Authentication},
      {"another object id", good, size, "abd", Tne1Error::Kind::Authentication},
      {"cut after a whole chunk, so the last flag is wrong",
       Bytes(two_chunks.begin(), two_chunks.begin() + 21 + kChunk + 16), kChunk, kId, Tne1Error::Kind::Authentication},
      {"one byte missing", Bytes(good.begin(), good.end() - 1), size, kId, Tne1Error::Kind::BadChunk},
      {"one byte too many",
       [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }(),
       size, kId, Tne1Error::Kind::BadChunk},
      {"plaintext size larger than the object", good, size + 1, kId, Tne1Error::Kind::BadChunk},
      {"plaintext size smaller than the object", good, size - 1, kId, Tne1Error::Kind::Authentication},
      {"chunk count beyond 32 bits", good, (std::uint64_t{1} << 32) * kChunk + 1, kId, Tne1Error::Kind::BadChunk},
  };
  for (const auto& k : cases) {
    // Pieces of 1 and 100 split the header and records. object.size() + 1 feeds everything at
    // once.
    for (std::size_t piece : {std::size_t{1}, std::size_t{100}, k.object.size() + 1}) {
      SCOPED_TRACE(testing::Message() << k.what << ", piece " << piece);
      auto plaintext = decode_in_pieces(k.object, k.size, piece, k.id);
      ASSERT_FALSE(plaintext);
      EXPECT_EQ(plaintext.error().kind, k.kind);
    }
  }
}

TEST(Tne1Decoder, HandsOutOnlyVerifiedChunksAndStaysFailed) {
  Bytes object = sealed(2 * kChunk);
  // Offset 21 + 1040 + 5 lies in chunk 1's ciphertext. Chunk 0 still verifies and is appended
  // before the failure.
  object[21 + kChunk + 16 + 5] ^= 0x80;  // damage chunk 1
  auto decoder = Tne1Decoder::create(kKey, 2 * kChunk, kId);
  ASSERT_TRUE(decoder);
  Bytes plaintext;
  auto fed = decoder->feed(object, plaintext);
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().kind, Tne1Error::Kind::Authentication);
  const Bytes expected = pattern_bytes(2 * kChunk, 3);
  EXPECT_EQ(plaintext, Bytes(expected.begin(), expected.begin() + kChunk));
  // After a failure, every later feed and finish repeats the Authentication error.
  EXPECT_EQ(decoder->feed(Bytes{1}, plaintext).error().kind, Tne1Error::Kind::Authentication);
  EXPECT_EQ(decoder->finish().error().kind, Tne1Error::Kind::Authentication);
  EXPECT_FALSE(decoder->complete());
}

TEST(Tne1Decoder, ChunkOpenedWhereItWasCollectedIsHandedOutOnlyWhenVerified) {
  Bytes object = sealed(3 * kChunk);
  object[21 + 2 * (kChunk + 16) + 5] ^= 0x80;  // damage chunk 2
  auto decoder = Tne1Decoder::create(kKey, 3 * kChunk, kId);
  ASSERT_TRUE(decoder);
  Bytes scratch;
  std::vector<std::size_t> handed;
  std::expected<void, Tne1Error> fed;
  // `fed` starts as success, and the loop stops at the first failed feed.
  for (std::size_t at = 0; at < object.size() && fed; at += 100) {
    fed = decoder->feed(std::span(object).subspan(at, std::min<std::size_t>(100, object.size() - at)), scratch,
                        [&](std::span<const std::uint8_t> plain) { handed.push_back(plain.size()); });
  }
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().kind, Tne1Error::Kind::Authentication);
  EXPECT_EQ(handed, (std::vector<std::size_t>{kChunk, kChunk}));
  EXPECT_TRUE(decoder->take_buffer().empty());  // the unverified bytes are gone
}

}  // namespace
}  // namespace tn::tne1
