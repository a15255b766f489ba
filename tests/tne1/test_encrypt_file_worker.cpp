/*
 * Tests encrypt_file_worker, which sends an object's pieces through a bounded channel as
 * PieceItems and then puts the MD5 or the error into a oneshot. On failure the last item is a
 * PieceFailure with the error text. Workers run on a test thread or on the shared encrypt pool,
 * and each channel is read to its end and checked with the EVP reader. Dropping the receiver must
 * stop a worker with Stopped, and on the pool a stopped worker must free its thread for the next.
 */
#include "core/tne1/encrypt_file_worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/sandbox.hpp"
#include "tests/support/tne1_reference.hpp"

namespace tn::tne1 {
namespace {

using test::md5_hex;
using test::pattern_bytes;
using test::reference_open;
using test::sha256_hex;

const Bytes kKey = pattern_bytes(32, 13);

// Every item until the channel ends.
std::vector<PieceItem> drain(runtime::Receiver<PieceItem>& rx) {
  std::vector<PieceItem> items;
  while (auto item = rx.recv()) items.push_back(std::move(*item));
  return items;
}

struct EncryptFileWorker : testing::Test {
  test::Sandbox sandbox;
  Bytes content = pattern_bytes(200000, 21);
  // 200000 bytes in 65536-byte chunks: three full chunks and a last one of 3392.
  EncryptInput input{sandbox.write("a.pes", std::string(content.begin(), content.end())),
                     kKey,
                     "job/7",
                     sha256_hex(content),
                     content.size(),
                     65536};

  // Starts the worker on its own thread; `receiver` gets the channel's receiving side.
  std::thread start(const EncryptInput& in, runtime::Receiver<PieceItem>& receiver,
                    runtime::OneshotReceiver<WorkerResult>& result, std::atomic<int>& wakes) {
    // The worker's thread takes the senders, and the test gets the receivers through the
    // out-parameters. The callback holds `wakes` by reference, so each test joins the thread
    // before `wakes` ends.
    auto [tx, rx] = runtime::channel<PieceItem>(kPieceChannelCapacity);
    auto [result_tx, result_rx] = runtime::oneshot<WorkerResult>();
    receiver = std::move(rx);
    result = std::move(result_rx);
    return std::thread(encrypt_file_worker, EncryptJob{in, std::move(tx), [&wakes] { ++wakes; },
                                                       std::make_shared<ProgressClock>(), std::move(result_tx)});
  }
};

TEST_F(EncryptFileWorker, SendsTheObjectThroughTheChannelAndReportsItsMd5) {
  runtime::Receiver<PieceItem> rx;
  runtime::OneshotReceiver<WorkerResult> result;
  std::atomic<int> wakes{0};
  std::thread worker = start(input, rx, result, wakes);
  Bytes object;
  std::size_t pieces = 0;
  while (auto item = rx.recv()) {
    ASSERT_TRUE(std::holds_alternative<Bytes>(*item));
    const Bytes& piece = std::get<Bytes>(*item);
    EXPECT_LE(piece.size(), kMaxPiece);
    object.insert(object.end(), piece.begin(), piece.end());
    ++pieces;
  }
  worker.join();
  // After join the result has already been sent, so try_recv is enough. The outer check is that a
  // result came, and the inner one that it is an MD5.
  auto md5 = result.try_recv();
  ASSERT_TRUE(md5 && *md5);
  EXPECT_EQ(**md5, md5_hex(object));
  auto opened = reference_open(kKey, "job/7", content.size(), object);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, content);
  EXPECT_GE(wakes.load(), static_cast<int>(pieces)) << "every item wakes the reader";
}

TEST_F(EncryptFileWorker, FailureGoesIntoTheChannelBeforeTheResult) {
  EncryptInput changed = input;
  // Only the recorded digest differs, so the whole file is sent before the mismatch is found.
  changed.sha256 = sha256_hex(pattern_bytes(200000, 22));
  runtime::Receiver<PieceItem> rx;
  runtime::OneshotReceiver<WorkerResult> result;
  std::atomic<int> wakes{0};
  std::thread worker = start(changed, rx, result, wakes);
  const auto items = drain(rx);
  worker.join();
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back(), PieceItem(PieceFailure{"changed"}));
  auto got = result.try_recv();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), (WorkerError{WorkerError::Kind::Changed, "changed"}));
}

TEST_F(EncryptFileWorker, ReceiverDroppedMidwayStopsTheWorker) {
  // Many more chunks than the channel holds, so that the worker cannot finish into the channel
  // before the receiver goes.
  const Bytes large = pattern_bytes(16 * 65536, 23);
  EncryptInput big = input;
  big.path = sandbox.write("large.pes", std::string(large.begin(), large.end()));
  big.sha256 = sha256_hex(large);
  big.size = large.size();
  static_assert(16 > kPieceChannelCapacity + 1);
  runtime::Receiver<PieceItem> rx;
  runtime::OneshotReceiver<WorkerResult> result;
  std::atomic<int> wakes{0};
  std::thread worker = start(big, rx, result, wakes);
  ASSERT_TRUE(rx.recv());  // the header
  // With the receiving end dropped, the worker's next send fails and it finishes with Stopped
  // instead of waiting on a full channel.
  rx.reset();
  worker.join();
  auto got = result.try_recv();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), (WorkerError{WorkerError::Kind::Stopped, "stopped"}));
}

TEST_F(EncryptFileWorker, MissingFileFailsWithoutObjectBytes) {
  EncryptInput missing = input;
  missing.path = sandbox.path("nothing.pes");
  runtime::Receiver<PieceItem> rx;
  runtime::OneshotReceiver<WorkerResult> result;
  std::atomic<int> wakes{0};
  std::thread worker = start(missing, rx, result, wakes);
  const auto items = drain(rx);
  worker.join();
  // A missing file fails before the header, so the failure is the only item.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], PieceItem(PieceFailure{"No such file or directory"}));
  auto got = result.try_recv();
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().kind, WorkerError::Kind::NotFound);
}

// The object of one worker started on the encrypt pool, read to its end, and its result.
struct PoolRun {
  Bytes content;
  EncryptInput input;
  runtime::Receiver<PieceItem> pieces;
  runtime::OneshotReceiver<WorkerResult> result;
};

// Chunks of this size; pieces go out in slices of up to kMaxPiece.
constexpr std::size_t kPoolChunk = 8192;

// Run n has its own file, object id, seed and size + 977·n bytes, and no wake callback. For 30000
// bytes and n = 2 that is 31954 bytes: three 8192-byte chunks and one of 7378.
PoolRun start_on_pool(test::Sandbox& sandbox, int n, std::size_t size = 30000) {
  PoolRun run;
  run.content = pattern_bytes(size + 977 * static_cast<std::size_t>(n), static_cast<std::uint32_t>(100 + n));
  run.input =
      EncryptInput{sandbox.write("f" + std::to_string(n) + ".pes", std::string(run.content.begin(), run.content.end())),
                   kKey,
                   "job/" + std::to_string(n),
                   sha256_hex(run.content),
                   run.content.size(),
                   kPoolChunk};
  auto [tx, rx] = runtime::channel<PieceItem>(kPieceChannelCapacity);
  auto [result_tx, result_rx] = runtime::oneshot<WorkerResult>();
  run.pieces = std::move(rx);
  run.result = std::move(result_rx);
  // Returns at once; the worker runs on a pool thread and blocks on its channel until read.
  start_encrypt_file_worker(
      EncryptJob{run.input, std::move(tx), {}, std::make_shared<ProgressClock>(), std::move(result_tx)});
  return run;
}

TEST_F(EncryptFileWorker, ManyWorkersOnThePoolEachDeliverTheirOwnObject) {
  constexpr int kWorkers = 40;
  std::vector<PoolRun> runs;
  for (int n = 0; n < kWorkers; ++n) {
    runs.push_back(start_on_pool(sandbox, n, 30000 + 977 * static_cast<std::size_t>(n)));
  }
  // Read in the order started: a worker blocks only on its own channel, never on another's.
  for (int n = 0; n < kWorkers; ++n) {
    PoolRun& run = runs[static_cast<std::size_t>(n)];
    Bytes object;
    for (const PieceItem& item : drain(run.pieces)) {
      ASSERT_TRUE(std::holds_alternative<Bytes>(item));
      const Bytes& piece = std::get<Bytes>(item);
      object.insert(object.end(), piece.begin(), piece.end());
    }
    auto md5 = run.result.recv();
    ASSERT_TRUE(md5 && *md5) << "worker " << n;
    EXPECT_EQ(**md5, md5_hex(object));
    auto opened = reference_open(kKey, run.input.object_id, run.content.size(), object);
    ASSERT_TRUE(opened) << "worker " << n;
    EXPECT_EQ(*opened, run.content);
  }
  // Forty workers share at most kEncryptThreads threads, so later ones run as earlier ones finish;
  // reading in start order lets them.
  EXPECT_LE(encrypt_pool().threads(), kEncryptThreads);
}

TEST_F(EncryptFileWorker, AWorkerLeftMidwayOnThePoolStopsAndTheNextOneRuns) {
  // More pieces than the channel holds, so that each worker is still sending when it is left.
  const std::size_t size = (kPieceChannelCapacity + 2) * kMaxPiece;
  for (int n = 0; n < 3; ++n) {
    PoolRun left = start_on_pool(sandbox, n, size);
    ASSERT_TRUE(left.pieces.recv());  // the header
    left.pieces.reset();
    // Waits until the left worker notices and returns Stopped.
    auto got = left.result.recv();
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error(), (WorkerError{WorkerError::Kind::Stopped, "stopped"}));
  }
  // This run must finish, which shows the stopped workers left no pool thread held.
  PoolRun whole = start_on_pool(sandbox, 3, size);
  Bytes object;
  for (const PieceItem& item : drain(whole.pieces)) {
    const Bytes& piece = std::get<Bytes>(item);
    object.insert(object.end(), piece.begin(), piece.end());
  }
  auto md5 = whole.result.recv();
  ASSERT_TRUE(md5 && *md5);
  EXPECT_EQ(**md5, md5_hex(object));
}

}  // namespace
}  // namespace tn::tne1
