/*
 * Tests encrypt_file, which reads a file, checks it against the given size and SHA-256, sends a
 * TNE1 object to a sink in pieces and returns the MD5 of every byte sent. The fixture writes the
 * file into a sandbox, collects the pieces and stamps the clock's last progress at each send.
 * Tests read objects back with the EVP reader, check piece layout and fresh nonces, and cover
 * failures before sending, after a whole object, midway and from a refusing sink.
 */
#include "core/tne1/encrypt_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>

#include "tests/support/sandbox.hpp"
#include "tests/support/tne1_reference.hpp"

namespace tn::tne1 {
namespace {

using test::md5_hex;
using test::pattern_bytes;
using test::reference_open;
using test::sha256_hex;

const Bytes kKey = pattern_bytes(32, 11);

// A clock that moves one millisecond every time it is read, so that every stamp is visible.
ProgressClock ticking_clock() {
  auto ticks = std::make_shared<std::atomic<int>>(0);
  // Each read gives 1000 ms plus the number of earlier reads, shared through the pointer by every
  // copy of the function.
  return ProgressClock(
      [ticks] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(1000 + (*ticks)++)); });
}

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

struct Fixture : testing::Test {
  test::Sandbox sandbox;
  std::vector<Bytes> pieces;
  std::vector<std::uint64_t> progress_at_send;

  EncryptInput input_for(const Bytes& content, std::uint64_t chunk_size) {
    return EncryptInput{
        sandbox.write("design.pes", as_text(content)), kKey, "obj-1", sha256_hex(content), content.size(), chunk_size};
  }
  // The stamp is taken before the piece is stored, so progress_at_send[i] is the clock's value as
  // piece i leaves. This sink never refuses.
  PieceSink collect(ProgressClock& clock) {
    return [this, &clock](Bytes&& piece) {
      progress_at_send.push_back(clock.last_progress_ms());
      pieces.push_back(std::move(piece));
      return true;
    };
  }
  Bytes object() const {
    Bytes all;
    for (const auto& p : pieces) all.insert(all.end(), p.begin(), p.end());
    return all;
  }
};

using EncryptFile = Fixture;

TEST_F(EncryptFile, ObjectsReadBackAndMd5CoversEveryByteSent) {
  struct Case {
    std::uint64_t size;
    std::uint64_t chunk_size;
  };
  // Cases cover empty, one byte, one chunk and one over, many chunks, and chunks larger than a
  // piece. They also include a chunk whose record of 65520 + 16 bytes is exactly 64 KiB, and one
  // just over.
  const Case cases[] = {{0, 1024},
                        {1, 1024},
                        {1024, 1024},
                        {1025, 1024},
                        {10 * 1024 + 7, 1024},
                        {450000, 200000},
                        {65536 - 16, 65536 - 16},
                        {200000, 65530}};
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << "size " << k.size << " chunk " << k.chunk_size);
    pieces.clear();
    progress_at_send.clear();
    const Bytes content = pattern_bytes(k.size, 5);
    auto clock = ticking_clock();
    auto md5 = encrypt_file(input_for(content, k.chunk_size), clock, collect(clock));
    ASSERT_TRUE(md5) << md5.error().text;
    const Bytes all = object();
    EXPECT_EQ(*md5, md5_hex(all));
    // The header plus each chunk with its 16-byte tag. For 1025 bytes in 1024-byte chunks: 21 +
    // 1040 + 17 = 1078.
    EXPECT_EQ(all.size(), encrypted_size(k.size, k.chunk_size));
    auto opened = reference_open(kKey, "obj-1", k.size, all);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, content);

    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(pieces.front().size(), kHeaderSize) << "the header is one piece of its own";
    // The records leave as one stream of 64 KiB pieces and a shorter rest, whatever the chunk size.
    std::uint64_t left = all.size() - kHeaderSize;
    for (std::size_t at = 1; at < pieces.size(); ++at) {
      // Example: 450000 bytes in 200000-byte chunks give 450048 record bytes. That is six
      // 65536-byte pieces and a last one of 56832.
      EXPECT_EQ(pieces[at].size(), std::min<std::uint64_t>(left, kMaxPiece));
      left -= pieces[at].size();
    }
    EXPECT_EQ(left, 0u);
    // The header does not count as progress; every piece of chunk data does.
    ASSERT_GE(progress_at_send.size(), 2u);
    // Piece 1 is stamped 0 because progress for a data piece is marked only after it is handed
    // over.
    EXPECT_EQ(progress_at_send[1], 0u);
    EXPECT_GT(clock.last_progress_ms(), 0u);
  }
}

// Each run draws a fresh nonce, so both object and MD5 differ for the same file and key.
TEST_F(EncryptFile, TwoRunsOfOneFileGiveDifferentObjects) {
  const Bytes content = pattern_bytes(3000, 1);
  auto clock = ticking_clock();
  auto first = encrypt_file(input_for(content, 1024), clock, collect(clock));
  const Bytes first_object = object();
  pieces.clear();
  auto second = encrypt_file(input_for(content, 1024), clock, collect(clock));
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_NE(first_object, object());
}

TEST_F(EncryptFile, FailuresBeforeAnythingIsSent) {
  const Bytes content = pattern_bytes(3000, 2);
  struct Case {
    const char* what;
    std::function<void(EncryptInput&)> change;
    WorkerError expected;
  };
  // Each case breaks one input and must fail before the sink is ever called. A missing file
  // reports the system's message.
  const Case cases[] = {
      {"missing file",
       [&](EncryptInput& in) { in.path = sandbox.path("gone.pes"); },
       {WorkerError::Kind::NotFound, "No such file or directory"}},
      {"size on disk grew", [](EncryptInput& in) { in.size -= 1; }, {WorkerError::Kind::Changed, "changed"}},
      {"size on disk shrank", [](EncryptInput& in) { in.size += 1; }, {WorkerError::Kind::Changed, "changed"}},
      {"31-byte key",
       [](EncryptInput& in) { in.key.pop_back(); },
       {WorkerError::Kind::Other, "the data key must be 32 bytes"}},
      {"33-byte key",
       [](EncryptInput& in) { in.key.push_back(0); },
       {WorkerError::Kind::Other, "the data key must be 32 bytes"}},
      {"chunk size a reader refuses",
       [](EncryptInput& in) { in.chunk_size = 1023; },
       {WorkerError::Kind::Other, "a chunk has the wrong size"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    pieces.clear();
    EncryptInput input = input_for(content, 1024);
    k.change(input);
    auto clock = ticking_clock();
    auto md5 = encrypt_file(input, clock, collect(clock));
    ASSERT_FALSE(md5);
    EXPECT_EQ(md5.error(), k.expected);
    EXPECT_TRUE(pieces.empty());
  }
}

TEST_F(EncryptFile, ContentChangedAtTheSameSizeIsSentWholeThenFails) {
  const Bytes content = pattern_bytes(5000, 3);
  EncryptInput input = input_for(content, 1024);
  // The size still matches, so the mismatch shows only in the digest once the whole object has
  // gone out.
  sandbox.write("design.pes", as_text(pattern_bytes(5000, 4)));
  auto clock = ticking_clock();
  auto md5 = encrypt_file(input, clock, collect(clock));
  ASSERT_FALSE(md5);
  EXPECT_EQ(md5.error(), (WorkerError{WorkerError::Kind::Changed, "changed"}));
  EXPECT_EQ(object().size(), encrypted_size(5000, 1024));
}

// Files of several pieces: records of 1 KiB chunks share pieces of 64 KiB.
constexpr std::size_t kSeveralPieces = 300000;

TEST_F(EncryptFile, FileShorterWhileReadIsUnexpectedEnd) {
  const Bytes content = pattern_bytes(kSeveralPieces, 3);
  EncryptInput input = input_for(content, 1024);
  auto clock = ticking_clock();
  auto md5 = encrypt_file(input, clock, [&](Bytes&& piece) {
    // Once the first piece of records goes, cut the file inside the chunks of the second.
    if (pieces.size() == 1) std::filesystem::resize_file(input.path, kMaxPiece + 5000);
    pieces.push_back(std::move(piece));
    return true;
  });
  ASSERT_FALSE(md5);
  EXPECT_EQ(md5.error().kind, WorkerError::Kind::UnexpectedEnd);
  // The header and the first record piece went out. The read for the second ran into the cut and
  // ended the run.
  EXPECT_EQ(pieces.size(), 2u);
}

TEST_F(EncryptFile, ReceiverGoneIsStopped) {
  const Bytes content = pattern_bytes(kSeveralPieces, 3);
  for (std::size_t accepted : {0u, 1u, 3u}) {
    SCOPED_TRACE(accepted);
    std::size_t calls = 0;
    auto clock = ticking_clock();
    // The sink takes `accepted` pieces and refuses the next. With 0, even the header is refused.
    auto md5 = encrypt_file(input_for(content, 1024), clock, [&](Bytes&&) { return calls++ < accepted; });
    ASSERT_FALSE(md5);
    EXPECT_EQ(md5.error(), (WorkerError{WorkerError::Kind::Stopped, "stopped"}));
    EXPECT_EQ(calls, accepted + 1) << "nothing more is tried once the receiver is gone";
  }
}

TEST_F(EncryptFile, UnreadablePathIsTheSystemsError) {
  EncryptInput input = input_for(pattern_bytes(10, 1), 1024);
  input.path = sandbox.root();
  struct stat info {};  // the size check must pass so that the read itself fails
  ::stat(sandbox.root().c_str(), &info);
  input.size = static_cast<std::uint64_t>(info.st_size);
  auto clock = ticking_clock();
  auto md5 = encrypt_file(input, clock, collect(clock));
  ASSERT_FALSE(md5);
  EXPECT_EQ(md5.error(), (WorkerError{WorkerError::Kind::Os, "Is a directory"}));
}

}  // namespace
}  // namespace tn::tne1
