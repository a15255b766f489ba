/*
 * Checks the counting Semaphore and its move-only Permit: how much forget_permits takes back,
 * waiters served in arrival order, stop tokens, and a permit returning when it is destroyed,
 * released or overwritten. A blocked acquire gives no other sign that it is queued, so tests poll
 * waiters() with eventually before acting.
 */
#include "core/runtime/semaphore.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/runtime/channel.hpp"
#include "core/runtime/task.hpp"
#include "tests/support/wait_for.hpp"

namespace tn::runtime {
namespace {

using tn::test::eventually;

// Each case starts with `start` permits, adds `added`, holds `held` and forgets `forget`, and only
// free permits are taken. For example, 8 + 8 = 16 with 11 held leaves 5 free, so forgetting 8
// takes 5, and returning the 11 held leaves 11 free.
TEST(Semaphore, ForgetTakesAtMostTheFreePermits) {
  struct Case {
    std::size_t start;
    std::size_t held;
    std::size_t added;
    std::size_t forget;
    std::size_t taken;
    std::size_t free_after;
  };
  const Case cases[] = {
      {8, 0, 0, 8, 8, 0},   // all free
      {8, 0, 8, 8, 8, 8},   // boosted: 16 free, 8 taken back
      {8, 4, 8, 8, 8, 4},   // 12 free leaves 4
      {8, 11, 8, 8, 5, 0},  // 5 free leaves 0; held permits are not touched
      {8, 8, 0, 8, 0, 0},   // nothing free
      {0, 0, 3, 0, 0, 3},   // forgetting nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.start << " held " << c.held << " added " << c.added);
    Semaphore sem(c.start);
    sem.add_permits(c.added);
    std::vector<Semaphore::Permit> held;
    // No case holds more than start + added, so each try_acquire here gets a permit.
    for (std::size_t i = 0; i < c.held; ++i) held.push_back(*sem.try_acquire());
    EXPECT_EQ(sem.forget_permits(c.forget), c.taken);
    EXPECT_EQ(sem.available_permits(), c.free_after);
    held.clear();
    EXPECT_EQ(sem.available_permits(), c.free_after + c.held);
  }
}

TEST(Semaphore, NinthAcquireWaitsForAReturnedPermit) {
  Semaphore sem(8);
  std::vector<Semaphore::Permit> held;
  for (int i = 0; i < 8; ++i) {
    auto p = sem.acquire();
    ASSERT_TRUE(p.has_value());
    held.push_back(std::move(*p));
  }
  EXPECT_FALSE(sem.try_acquire().has_value());
  // The ninth acquire blocks; waiters() reaching 1 shows it is queued before any permit comes
  // back.
  auto ninth = spawn([&] { return sem.acquire().has_value(); });
  ASSERT_TRUE(eventually([&] { return sem.waiters() == 1; }));
  EXPECT_FALSE(ninth.is_finished());
  // Dropping one held Permit returns it, which wakes the ninth acquire.
  held.pop_back();
  EXPECT_EQ(ninth.join(), true);
  EXPECT_EQ(sem.available_permits(), 1u);  // the ninth permit went back when its task ended
}

// Each waiter starts only after the one before it shows in waiters(), which fixes the arrival
// order a, b, c. Each added permit must then go to the oldest waiter.
TEST(Semaphore, WaitersAreServedInArrivalOrder) {
  Semaphore sem(0);
  auto [tx, rx] = channel<std::pair<std::string, Semaphore::Permit>>(8);
  std::vector<Task<void>> waiters;
  for (std::string name : {"a", "b", "c"}) {
    const std::size_t before = sem.waiters();
    waiters.push_back(spawn([&sem, tx, name]() mutable {
      auto p = sem.acquire();
      // The permit travels through the channel so that it stays held after the task ends.
      if (p) (void)tx.try_send({name, std::move(*p)});
    }));
    ASSERT_TRUE(eventually([&, before] { return sem.waiters() == before + 1; }));
  }
  std::vector<Semaphore::Permit> granted;  // kept, so that each added permit serves one waiter
  for (const char* expected : {"a", "b", "c"}) {
    sem.add_permits(1);
    auto next = rx.recv();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->first, expected);
    granted.push_back(std::move(next->second));
  }
  // Every added permit is still held by the test, so none is free.
  EXPECT_FALSE(sem.try_acquire().has_value());
}

// A permit added while someone waits must not go to a later try_acquire, so a new caller cannot
// pass the queue.
TEST(Semaphore, TryAcquireDoesNotPassAWaiter) {
  Semaphore sem(0);
  auto waiter = spawn([&] { return sem.acquire(); });  // its result keeps the permit
  ASSERT_TRUE(eventually([&] { return sem.waiters() == 1; }));
  sem.add_permits(1);
  // Either the waiter already took the permit or it is reserved for it.
  EXPECT_FALSE(sem.try_acquire().has_value());
  EXPECT_TRUE(waiter.join().value().has_value());
}

// A stopped acquire returns Stopped and must leave the queue. If it stayed, the single added
// permit could go to it, and the second waiter would never wake.
TEST(Semaphore, StoppedAcquireLeavesTheQueue) {
  Semaphore sem(0);
  std::stop_source stop;
  auto first = spawn([&] { return sem.acquire(stop.get_token()); });
  ASSERT_TRUE(eventually([&] { return sem.waiters() == 1; }));
  auto second = spawn([&] { return sem.acquire().has_value(); });
  ASSERT_TRUE(eventually([&] { return sem.waiters() == 2; }));
  stop.request_stop();
  auto r = first.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error(), WaitError::Stopped);
  sem.add_permits(1);
  EXPECT_TRUE(second.join().value());
  EXPECT_EQ(sem.waiters(), 0u);
}

TEST(Semaphore, PermitOutlivesTheSemaphore) {
  std::optional<Semaphore::Permit> permit;
  {
    // The Semaphore is destroyed at this scope's end while the permit is still held.
    Semaphore sem(1);
    permit = sem.try_acquire();
    ASSERT_TRUE(permit.has_value());
  }
  permit.reset();  // gives back to state that the permit keeps alive
}

// A moved-from Permit holds nothing, and release() gives back once, so a repeated call does
// nothing. Move-assigning over a held permit returns the permit it held before.
TEST(Semaphore, ReleaseAndMoveGiveBackOnce) {
  Semaphore sem(2);
  auto a = *sem.try_acquire();
  auto b = std::move(a);
  EXPECT_FALSE(a.held());
  // After the move only one permit is out, so 1 of the 2 is free.
  EXPECT_EQ(sem.available_permits(), 1u);
  b.release();
  b.release();
  EXPECT_EQ(sem.available_permits(), 2u);
  auto c = *sem.try_acquire();
  auto d = *sem.try_acquire();
  c = std::move(d);  // c's own permit goes back
  EXPECT_EQ(sem.available_permits(), 1u);
}

}  // namespace
}  // namespace tn::runtime
