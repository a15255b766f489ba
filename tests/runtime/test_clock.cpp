/*
 * Checks ManualClock, the system sleeper, Interval and run_after. ManualClock time moves only
 * through advance(), and each test first calls wait_for_sleepers so that the sleeping task is
 * registered before time moves. Sleep calls return true when the deadline is reached and false
 * when a stop token ends them. Tasks take a stop_token parameter so that abort() can reach them.
 */
#include "core/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "core/runtime/channel.hpp"
#include "core/runtime/task.hpp"

namespace tn::runtime {
namespace {

using namespace std::chrono_literals;

// Advancing 999 ms leaves both sleepers asleep, and the next 1 ms reaches the 1 s deadline. The
// total elapsed is 1 s plus 5 s, which is 6 s.
TEST(ManualClock, SleepersWakeOnlyWhenTheirDeadlineIsReached) {
  ManualClock clock;
  const auto start = clock.now();
  auto short_sleep = spawn([&](std::stop_token stop) { return clock.sleep_for(1s, stop); });
  auto long_sleep = spawn([&](std::stop_token stop) { return clock.sleep_for(3s, stop); });
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  clock.advance(999ms);
  EXPECT_EQ(clock.sleepers(), 2u);
  clock.advance(1ms);
  EXPECT_EQ(clock.sleepers(), 1u);  // counted off by advance itself, not when the thread wakes
  EXPECT_TRUE(short_sleep.join().value());
  clock.advance(5s);
  EXPECT_TRUE(long_sleep.join().value());
  EXPECT_EQ(clock.now() - start, 6s);
}

TEST(ManualClock, StopEndsASleepEarly) {
  ManualClock clock;
  // A deadline of time_point::max() never comes, so only the stop from abort() can end the sleep.
  // The sleep then returns false and leaves the sleeper list.
  auto sleeping = spawn([&](std::stop_token stop) { return clock.sleep_until(Clock::time_point::max(), stop); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  sleeping.abort();
  EXPECT_FALSE(sleeping.join().value());
  EXPECT_EQ(clock.sleepers(), 0u);
}

// A deadline at or before now returns true without waiting, and an already stopped token returns
// false even for a future deadline. wait_for_sleepers gives up after its 1 ms timeout when nobody
// sleeps.
TEST(ManualClock, PastDeadlineAndEarlierStop) {
  ManualClock clock;
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_TRUE(clock.sleep_until(clock.now(), {}));
  EXPECT_TRUE(clock.sleep_for(-1s, {}));
  EXPECT_FALSE(clock.sleep_for(1s, stopped.get_token()));
  EXPECT_FALSE(clock.wait_for_sleepers(1, 1ms));
}

TEST(SystemSleeper, StopEndsAnEndlessSleep) {
  std::stop_source stop;
  // The system sleeper also wakes on stop, even if the stop is requested before the task starts
  // sleeping.
  auto sleeping = spawn([&] { return system_sleeper().sleep_until(Clock::time_point::max(), stop.get_token()); });
  stop.request_stop();
  EXPECT_FALSE(sleeping.join().value());
  EXPECT_TRUE(system_sleeper().sleep_for(0s, {}));
}

// The first ticks come at 250 and 500 ms. The third is due at 750 ms, but the clock jumps to 1500
// ms: the tick fires once there and the next is set for 1750 ms, so missed periods are not
// replayed.
TEST(Interval, TicksEveryPeriodAndRestartsAfterALateTick) {
  ManualClock clock;
  const auto start = clock.now();
  auto [tx, rx] = channel<Clock::duration>(16);
  auto ticking = spawn([&, tx = tx](std::stop_token stop) mutable {
    Interval tick(clock, 250ms);
    while (tick.tick(stop)) (void)tx.try_send(clock.now() - start);
  });
  for (auto step : {250ms, 250ms}) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(step);
  }
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(1000ms);  // late: one tick, then the next a period later
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(249ms);
  // At 1749 ms the fourth tick is still pending.
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(1ms);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // abort stops the loop through its token, tick returns false and the body ends normally, so join
  // has a value.
  ticking.abort();
  EXPECT_TRUE(ticking.join().has_value());
  std::vector<Clock::duration> ticks;
  while (auto t = rx.try_recv()) ticks.push_back(*t);
  EXPECT_EQ(ticks, (std::vector<Clock::duration>{250ms, 500ms, 1500ms, 1750ms}));
}

// The callback has not run at 4 s and runs once at 5 s. An aborted timer never runs it, even after
// the clock passes its deadline.
TEST(RunAfter, RunsOnlyAfterTheDelayAndNotWhenAborted) {
  ManualClock clock;
  std::atomic<int> runs = 0;
  auto timer = run_after(clock, 5s, [&] { ++runs; });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(4s);
  EXPECT_EQ(runs.load(), 0);
  clock.advance(1s);
  ASSERT_TRUE(timer.join().has_value());
  EXPECT_EQ(runs.load(), 1);

  auto cancelled = run_after(clock, 5s, [&] { ++runs; });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  cancelled.abort();
  (void)cancelled.join();
  clock.advance(10s);
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace tn::runtime
