/*
 * Checks spawned tasks and their handles: join results and TaskError kinds, abort before and
 * during a run, waits with stop tokens and clock deadlines, a pool that keeps up when tasks block,
 * TaskSet and start_thread. An exception escaping a task body comes back from join and also
 * reaches the unexpected-failure handler, which FailureCapture records. Timing between tasks is
 * set by oneshots, latches and ManualClock instead of real sleeps.
 */
#include "core/runtime/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/runtime/channel.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/failure_hook.hpp"
#include "tests/runtime/failure_capture.hpp"
#include "tests/support/wait_for.hpp"

namespace tn::runtime {
namespace {

using namespace std::chrono_literals;

// spawn and spawn_blocking both give a Task whose join returns an expected value; a void body
// gives an empty success.
TEST(Task, JoinGivesTheResult) {
  auto number = spawn([] { return 42; });
  auto text = spawn_blocking([](std::stop_token) { return std::string("done"); });
  auto nothing = spawn([] {});
  EXPECT_EQ(number.join().value(), 42);
  EXPECT_EQ(text.join().value(), "done");
  EXPECT_TRUE(nothing.join().has_value());
  EXPECT_TRUE(number.is_finished());
}

// An exception from the body becomes a Failed TaskError carrying its what() text and is reported
// once to the failure handler. The pool still runs the next task.
TEST(Task, AnEscapingExceptionEndsOnlyTheTask) {
  FailureCapture failures;
  auto failing = spawn([]() -> int { throw std::runtime_error("disk on fire"); });
  auto r = failing.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TaskError::Kind::Failed);
  EXPECT_EQ(r.error().text, "disk on fire");
  EXPECT_EQ(failures.texts(), std::vector<std::string>{"disk on fire"});
  EXPECT_EQ(spawn([] { return 1; }).join().value(), 1);  // the pool goes on
}

TEST(Task, AbortBeforeStartNeverRunsTheBody) {
  // The single pool thread is held by a task waiting on a oneshot, so `queued` has not started
  // when abort is called. Once the thread is freed it finds the task cancelled and never runs the
  // body.
  ThreadPool pool("tn-test", 1);
  auto [release_tx, release_rx] = oneshot<int>();
  auto blocker = spawn_on(pool, [rx = std::move(release_rx)]() mutable { (void)rx.recv(); });
  std::atomic<bool> ran = false;
  auto queued = spawn_on(pool, [&] { ran = true; });
  queued.abort();
  (void)release_tx.send(1);
  auto r = queued.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TaskError::Kind::Cancelled);
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(blocker.join().has_value());
}

TEST(Task, AbortReachesARunningTaskThroughItsStopToken) {
  ManualClock clock;
  auto sleeping = spawn(
      [&](std::stop_token stop) { return clock.sleep_until(Clock::time_point::max(), stop) ? "woke" : "stopped"; });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  sleeping.abort();
  EXPECT_STREQ(sleeping.join().value(), "stopped");
  sleeping.abort();  // after the end: nothing happens
}

// wait_until reports TimedOut each time 250 ms pass on the clock without the task ending, and
// succeeds once it ends. Three advances give three ticks; the value is sent only after the fourth
// wait is registered, so that wait ends because the task ends.
TEST(Task, WaitUntilRacesTheTaskAgainstTheClock) {
  ManualClock clock;
  auto [tx, rx] = oneshot<int>();
  auto request = spawn([rx = std::move(rx)]() mutable { return rx.recv().value_or(-1); });
  // A watchdog-style loop: tick every 250 ms until the task ends.
  auto watchdog = spawn([&] {
    // Real time bounds the loop only so that a wait that stops waiting fails the test instead of
    // spinning for ever.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    int ticks = 0;
    while (std::chrono::steady_clock::now() < limit) {
      auto r = request.wait_until(clock, clock.now() + 250ms);
      if (r) return ticks;
      // Any error other than a timeout is reported as -1, and -2 below means the real-time bound
      // ran out.
      if (r.error() != WaitError::TimedOut) return -1;
      ++ticks;
    }
    return -2;
  });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(250ms);
  }
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  (void)tx.send(9);
  EXPECT_EQ(watchdog.join().value(), 3);
  EXPECT_EQ(request.join().value(), 9);
}

// A wait with an already stopped token returns Stopped while the task still runs. A later wait
// without a token succeeds once the value arrives.
TEST(Task, WaitCanBeStopped) {
  auto [tx, rx] = oneshot<int>();
  auto pending = spawn([rx = std::move(rx)]() mutable { (void)rx.recv(); });
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(pending.wait(stop.get_token()).error(), WaitError::Stopped);
  (void)tx.send(1);
  EXPECT_TRUE(pending.wait().has_value());
}

TEST(Task, BlockedTasksDoNotStarveTheOthers) {
  // Every task waits until all of them run at once: a pool of fixed size would hang here.
  constexpr int kTasks = 40;
  // The latch opens only when all 40 tasks have arrived, so the joins succeed only if all 40 ran
  // at the same time.
  std::latch all_running(kTasks);
  std::vector<Task<void>> tasks;
  for (int i = 0; i < kTasks; ++i) tasks.push_back(spawn([&] { all_running.arrive_and_wait(); }));
  for (auto& t : tasks) EXPECT_TRUE(t.join().has_value());
}

// Tasks are released in the order 2, 0, 1, and join_next must return them in that order with their
// ids and results, removing each from the set. With tasks still running try_join_next reports
// Empty, and join_next on an empty set reports Empty instead of blocking.
TEST(TaskSet, GivesTasksBackInTheOrderTheyEnd) {
  TaskSet<int> set;
  std::vector<OneshotSender<int>> release;
  std::vector<TaskId> ids;
  for (int i = 0; i < 3; ++i) {
    auto [tx, rx] = oneshot<int>();
    release.push_back(std::move(tx));
    ids.push_back(set.spawn([rx = std::move(rx)]() mutable { return rx.recv().value_or(-1); }));
  }
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(set.try_join_next().error(), WaitError::Empty);
  for (int i : {2, 0, 1}) {
    (void)release[i].send(i * 10);
    auto ended = set.join_next();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->id, ids[i]);
    EXPECT_EQ(ended->result.value(), i * 10);
    EXPECT_FALSE(set.contains(ids[i]));
  }
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(set.join_next().error(), WaitError::Empty);
}

// join_next_until times out after 250 ms on the clock, yet the task stays in the set, so a later
// call still gets its result.
TEST(TaskSet, JoinNextWithATickOnTheClock) {
  ManualClock clock;
  TaskSet<std::string> set;
  auto [tx, rx] = oneshot<std::string>();
  set.spawn([rx = std::move(rx)]() mutable { return rx.recv().value_or(""); });
  auto waiting = spawn([&] { return set.join_next_until(clock, clock.now() + 250ms); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(250ms);
  EXPECT_EQ(waiting.join().value().error(), WaitError::TimedOut);
  (void)tx.send("reply");
  auto ended = set.join_next_until(clock, clock.now() + 250ms);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->result.value(), "reply");
}

// The failed task comes back as Failed from join_next and is reported once to the handler. The two
// tasks still sleeping when the set goes out of scope are stopped through their tokens and each
// sends "stopped".
TEST(TaskSet, ReportsFailedTasksAndDroppingTheSetAbortsTheRest) {
  FailureCapture failures;
  ManualClock clock;
  auto [tx, rx] = channel<std::string>(4);
  {
    TaskSet<int> set;
    set.spawn([]() -> int { throw std::runtime_error("bad reply"); });
    auto ended = set.join_next();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->result.error().kind, TaskError::Kind::Failed);
    for (int i = 0; i < 2; ++i) {
      set.spawn([&clock, tx = tx](std::stop_token stop) mutable {
        const bool woke = clock.sleep_until(Clock::time_point::max(), stop);
        (void)tx.try_send(woke ? "woke" : "stopped");
        return 0;
      });
    }
    ASSERT_TRUE(clock.wait_for_sleepers(2));
  }
  // Dropping the test's own sender leaves only the task copies, so Closed shows that both tasks
  // ended and dropped theirs.
  tx.reset();
  EXPECT_EQ(rx.recv().value(), "stopped");
  EXPECT_EQ(rx.recv().value(), "stopped");
  EXPECT_EQ(rx.recv().error(), WaitError::Closed);
  EXPECT_EQ(failures.texts(), std::vector<std::string>{"bad reply"});
}

TEST(StartThread, RunsGuarded) {
  FailureCapture failures;
  auto [tx, rx] = oneshot<int>();
  ASSERT_TRUE(start_thread("tn-encrypt", [tx = std::make_shared<OneshotSender<int>>(std::move(tx))] {
                (void)tx->send(1);
                throw std::runtime_error("read failed");
              }).has_value());
  EXPECT_EQ(rx.recv().value(), 1);
  // The failure is reported from the other thread after the send, so the test polls until it
  // arrives.
  ASSERT_TRUE(tn::test::eventually([&] { return failures.texts().size() == 1; }));
  EXPECT_EQ(failures.texts()[0], "read failed");
}

}  // namespace
}  // namespace tn::runtime
