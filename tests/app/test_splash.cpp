/*
 * Tests how long the splash screen stays up and how it hands over to the main window.
 * remaining_splash_time works out the wait from a start time, the current time and a minimum.
 * SplashHandOff is driven through a Harness whose ports stand in for the clock, the timers,
 * posting to the main thread, and showing or closing windows. Once mark_started and start_fallback
 * have run, either the fallback timer or a finished load of kTrusted schedules the hand-off. The
 * hand-off runs as a posted task, shows and closes once, and does nothing if the loop has ended.
 */
#include "app/splash.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "app/deployment.hpp"

namespace tn::app {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The result is the minimum less the elapsed time, clamped at zero. For example, 1200ms elapsed
// against 5s leaves 3800ms, and 5s + 1ns leaves 0ns. A negative elapsed time gives the whole
// minimum back.
TEST(SplashTime, RemainingIsTheMinimumLessTheElapsedNeverBelowZero) {
  const SplashClock::time_point start{};
  struct Case {
    nanoseconds elapsed;
    nanoseconds remaining;
  };
  const Case cases[] = {
      {0ns, 5s},       {1200ms, 3800ms}, {4999999999ns, 1ns}, {5s, 0ns},
      {5s + 1ns, 0ns}, {7s, 0ns},        {-3s, 5s},  // a clock that reads earlier than the start counts as no time elapsed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elapsed.count());
    EXPECT_EQ(remaining_splash_time(start, start + c.elapsed, 5s), c.remaining);
  }
}

// The hand-off with a clock we move by hand and timers we fire by hand.
struct Harness {
  // Starts at the clock's epoch. Tests move it forward by hand to simulate elapsed time.
  SplashClock::time_point now{};
  struct Timer {
    nanoseconds delay;
    std::function<void()> fire;
  };
  // Timers are kept in the order they were started, with no real waiting. fire_next always takes
  // the oldest.
  std::deque<Timer> timers;
  std::deque<std::function<void()>> posted;
  int shown = 0;
  int closed = 0;
  // When false, post returns false and drops the task, like a main loop that has already quit.
  bool loop_open = true;

  // Each port lambda captures this, so the Harness must outlive the returned hand-off. The default
  // SplashTiming is used, and the tests below expect a 20s fallback and a 5s minimum from it.
  std::shared_ptr<SplashHandOff> make() {
    SplashPorts ports;
    ports.now = [this] { return now; };
    ports.start_timer = [this](nanoseconds d, std::function<void()> f) { timers.push_back({d, std::move(f)}); };
    ports.post = [this](std::function<void()> task) {
      if (!loop_open) return false;
      posted.push_back(std::move(task));
      return true;
    };
    ports.show_and_focus_main = [this] { ++shown; };
    ports.close_splash = [this] { ++closed; };
    return std::make_shared<SplashHandOff>(SplashTiming{}, std::move(ports));
  }
  // Fires the oldest timer and runs what it posted on the "main thread".
  void fire_next() {
    // The timer is moved out and popped before it fires, so any timer it starts goes to the back
    // without disturbing the one running.
    auto timer = std::move(timers.front());
    timers.pop_front();
    timer.fire();
    // Posted tasks run here as if on the main thread. The loop also drains any task that a posted
    // task posts.
    while (!posted.empty()) {
      auto task = std::move(posted.front());
      posted.pop_front();
      task();
    }
  }
};

// kWebOrigin plus a path. Test 100 shows that only a finished https load on a known host counts.
const std::string kTrusted = std::string(kWebOrigin) + "/library";

TEST(SplashHandOff, FallbackStartsWithTwentySecondsAndHandsOffOnce) {
  Harness h;
  auto hand_off = h.make();
  hand_off->mark_started();
  hand_off->start_fallback();
  ASSERT_EQ(h.timers.size(), 1u);
  EXPECT_EQ(h.timers[0].delay, 20s);
  h.fire_next();
  EXPECT_EQ(h.shown, 1);
  EXPECT_EQ(h.closed, 1);
  EXPECT_TRUE(hand_off->handed_off());
}

TEST(SplashHandOff, EarlyTrustedLoadWaitsForTheMinimumLateOneGoesAtOnce) {
  Harness h;
  auto hand_off = h.make();
  hand_off->mark_started();
  hand_off->start_fallback();
  h.now += 1200ms;
  hand_off->on_main_page_load(shell::PageLoad::Finished, kTrusted);
  ASSERT_EQ(h.timers.size(), 2u);
  // The new timer is at index 1 because index 0 is the fallback. 1200ms have passed against the 5s
  // minimum, which leaves 3800ms.
  EXPECT_EQ(h.timers[1].delay, 3800ms);
  h.now += 7s;
  hand_off->on_main_page_load(shell::PageLoad::Finished, kTrusted);
  // About 8.2s have passed by now, which is past the minimum, so this load asks for a zero delay.
  EXPECT_EQ(h.timers[2].delay, 0ns);
}

// start_fallback is not called here, so every timer in the list comes from a page load. A Started
// event, the http scheme, another host and about:blank all start none.
TEST(SplashHandOff, OnlyFinishedTrustedLoadsStartATimer) {
  Harness h;
  auto hand_off = h.make();
  hand_off->mark_started();
  hand_off->on_main_page_load(shell::PageLoad::Started, kTrusted);
  hand_off->on_main_page_load(shell::PageLoad::Finished, "http://app.threadnest.site/");
  hand_off->on_main_page_load(shell::PageLoad::Finished, "https://example.org/");
  hand_off->on_main_page_load(shell::PageLoad::Finished, "about:blank");
  EXPECT_TRUE(h.timers.empty());
  hand_off->on_main_page_load(shell::PageLoad::Finished, "https://api.threadnest.site/");
  EXPECT_EQ(h.timers.size(), 1u);
}

TEST(SplashHandOff, ReloadsAndTheLateFallbackChangeNothingAfterTheFirstHandOff) {
  Harness h;
  auto hand_off = h.make();
  hand_off->mark_started();
  hand_off->start_fallback();
  h.now += 6s;
  for (int i = 0; i < 3; ++i) hand_off->on_main_page_load(shell::PageLoad::Finished, kTrusted);
  // Fire the page-load timers first, then the fallback.
  h.timers.push_back(std::move(h.timers.front()));
  h.timers.pop_front();
  while (!h.timers.empty()) h.fire_next();
  EXPECT_EQ(h.shown, 1);
  EXPECT_EQ(h.closed, 1);
}

TEST(SplashHandOff, ATimerAfterTheLoopEndedIsDroppedQuietly) {
  Harness h;
  auto hand_off = h.make();
  hand_off->mark_started();
  hand_off->start_fallback();
  // The fallback timer fires, but its post is refused, so nothing runs. handed_off stays false,
  // which shows the flag is set by the posted task and not by the timer.
  h.loop_open = false;
  h.fire_next();
  EXPECT_EQ(h.shown, 0);
  EXPECT_FALSE(hand_off->handed_off());
}

}  // namespace
}  // namespace tn::app
