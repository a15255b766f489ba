/*
 * Exercises the bounded channel and the oneshot pair with helper tasks from spawn: capacity and
 * FIFO order, blocked sends and receives released by the other side, closing when either side is
 * dropped, stop tokens, and deadlines on a ManualClock. join() waits for each helper's result, so
 * every blocked call must end for its test to finish. A side is closed by reset(), by assigning an
 * empty handle or by moving it into a scope that ends.
 */
#include "core/runtime/channel.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/runtime/clock.hpp"
#include "core/runtime/task.hpp"
#include "tests/support/wait_for.hpp"

namespace tn::runtime {
namespace {

using namespace std::chrono_literals;

// With capacity 4, a fifth try_send fails as Full. Taking one item frees exactly one slot, and the
// items come out in send order, 0 through 4.
TEST(Channel, HoldsCapacityItemsInOrder) {
  auto [tx, rx] = channel<int>(4);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(tx.try_send(i).has_value());
  EXPECT_EQ(tx.try_send(4).error(), SendError::Full);
  EXPECT_EQ(rx.try_recv().value(), 0);
  EXPECT_TRUE(tx.try_send(4).has_value());
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(rx.recv().value(), i);
  EXPECT_EQ(rx.try_recv().error(), WaitError::Empty);
}

TEST(Channel, BlockedSendMovesOnWhenThereIsRoom) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1).has_value());
  // A copy of the sender goes into the task. Its send blocks on the full one-slot channel until
  // the first recv below frees the slot.
  auto sender = spawn([tx = tx]() mutable { return tx.send(2).has_value(); });
  EXPECT_EQ(rx.recv().value(), 1);
  EXPECT_EQ(rx.recv().value(), 2);
  EXPECT_TRUE(sender.join().value());
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("queued").has_value());
  // This send waits for room that never comes; dropping the receiver ends it.
  auto blocked = spawn([tx = tx]() mutable { return tx.send("waiting"); });
  // The receiver still exists here, so the channel is open whether or not the send has started
  // waiting.
  EXPECT_FALSE(tx.is_closed());
  rx.reset();
  auto r = blocked.join().value();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SendError::Closed);
  EXPECT_TRUE(tx.is_closed());
  // Once the channel is closed, try_send and a blocking send both fail at once instead of waiting.
  EXPECT_EQ(tx.try_send("later").error(), SendError::Closed);
  EXPECT_EQ(tx.send("later").error(), SendError::Closed);
}

// The receiver sees Closed only when every sender is gone and the queue is drained. While the copy
// is alive an empty channel reports Empty, and item 8, sent before the copy is dropped, is still
// delivered.
TEST(Channel, ReceiverSeesTheEndAfterTheLastSenderAndTheLastItem) {
  auto [tx, rx] = channel<int>(4);
  auto second = tx;
  ASSERT_TRUE(tx.try_send(7).has_value());
  tx.reset();
  EXPECT_EQ(rx.try_recv().value(), 7);
  EXPECT_EQ(rx.try_recv().error(), WaitError::Empty);  // `second` can still send
  ASSERT_TRUE(second.try_send(8).has_value());
  // Assigning an empty Sender drops the last real sender, just as reset() does.
  second = Sender<int>();
  EXPECT_EQ(rx.recv().value(), 8);
  EXPECT_EQ(rx.recv().error(), WaitError::Closed);
  EXPECT_EQ(rx.try_recv().error(), WaitError::Closed);
}

TEST(Channel, LastSenderLeavingWakesAWaitingReceiver) {
  auto [tx, rx] = channel<int>(4);
  // The receiver is moved into the task, so the test holds only the sender. Resetting it must wake
  // the blocked recv with Closed.
  auto receiver = spawn([rx = std::move(rx)]() mutable { return rx.recv(); });
  tx.reset();
  EXPECT_EQ(receiver.join().value().error(), WaitError::Closed);
}

// One stop source ends a send blocked on a full channel and a recv blocked on an empty one, and
// each returns its own Stopped error. The stop may come before either task starts waiting, so a
// token that is already stopped must also end the call.
TEST(Channel, StopEndsWaitsOnBothSides) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1).has_value());
  std::stop_source stop;
  auto sender = spawn([&, tx = tx]() mutable { return tx.send(2, stop.get_token()); });
  auto [tx2, rx2] = channel<int>(1);
  auto receiver = spawn([&] { return rx2.recv(stop.get_token()); });
  stop.request_stop();
  EXPECT_EQ(sender.join().value().error(), SendError::Stopped);
  EXPECT_EQ(receiver.join().value().error(), WaitError::Stopped);
}

TEST(Channel, ReceiveWithDeadlineOnTheClock) {
  ManualClock clock;
  auto [tx, rx] = channel<int>(4);
  auto waiting = spawn([&] { return rx.recv_until(clock, clock.now() + 120s); });
  // wait_for_sleepers ensures the receive is registered on the clock before time moves; otherwise
  // the advance could come first.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // At 119 s of the 120 s deadline the receiver must still be asleep.
  clock.advance(119s);
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_FALSE(waiting.is_finished());
  clock.advance(1s);
  EXPECT_EQ(waiting.join().value().error(), WaitError::TimedOut);

  // An item before the deadline wins.
  auto second = spawn([&] { return rx.recv_until(clock, clock.now() + 120s); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  ASSERT_TRUE(tx.try_send(5).has_value());
  EXPECT_EQ(second.join().value().value(), 5);
  // A delivered item also takes the receiver off the clock's sleeper list.
  EXPECT_EQ(clock.sleepers(), 0u);

  // A deadline already passed still hands over what is queued.
  ASSERT_TRUE(tx.try_send(6).has_value());
  EXPECT_EQ(rx.recv_until(clock, clock.now() - 1s).value(), 6);
  // With nothing queued, a deadline equal to now times out at once.
  EXPECT_EQ(rx.recv_until(clock, clock.now()).error(), WaitError::TimedOut);
}

// A oneshot carries one value; once it is taken, a second recv reports Closed.
TEST(Oneshot, DeliversOneValue) {
  auto [tx, rx] = oneshot<std::string>();
  EXPECT_FALSE(tx.is_closed());
  EXPECT_TRUE(tx.send("d41d8cd98f00b204e9800998ecf8427e").has_value());
  EXPECT_EQ(rx.recv().value(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(rx.recv().error(), WaitError::Closed);
}

// The three blocks cover a dropped sender waking the receiver, a dropped receiver closing the
// sender, and a deadline on a oneshot receive.
TEST(Oneshot, ReportsTheOtherEndGone) {
  {
    auto [tx, rx] = oneshot<int>();
    auto receiver = spawn([rx = std::move(rx)]() mutable { return rx.recv(); });
    { auto dropped = std::move(tx); }
    EXPECT_EQ(receiver.join().value().error(), WaitError::Closed);
  }
  {
    auto [tx, rx] = oneshot<int>();
    rx.reset();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.send(1).error(), SendError::Closed);
  }
  {
    ManualClock clock;
    auto [tx, rx] = oneshot<int>();
    auto waiting = spawn([&] { return rx.recv_until(clock, clock.now() + 120s); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(120s);
    EXPECT_EQ(waiting.join().value().error(), WaitError::TimedOut);
  }
}

}  // namespace
}  // namespace tn::runtime
