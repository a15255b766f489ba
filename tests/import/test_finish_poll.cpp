/*
 * Pins FinishPollState's answers. It stops when the job is finished or the second count is 0.
 * While that count keeps dropping, it polls again at once, and it gives up after four answers
 * without progress. While the third count is nonzero, it waits 2, 4, 8 and then 15 s, capped by
 * the first constructor argument, until the second argument's time has passed.
 */
#include "core/import/finish_poll.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tn::import {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using Clock = FinishPollState::Clock;

TEST(FinishPoll, FinishedOrNothingToLinkEndsAtOnce) {
  const Clock::time_point now{};
  EXPECT_EQ(FinishPollState(30s, 900s).after_answer(true, 5, 3, now), std::nullopt);
  EXPECT_EQ(FinishPollState(30s, 900s).after_answer(false, 0, 3, now), std::nullopt);
}

TEST(FinishPoll, LinkingThatDoesNotGoDownEndsAtTheFourthPoll) {
  FinishPollState state(30s, 900s);
  const Clock::time_point now{};
  EXPECT_EQ(state.after_answer(false, 5, 0, now), nanoseconds::zero());
  EXPECT_EQ(state.after_answer(false, 5, 0, now), nanoseconds::zero());
  EXPECT_EQ(state.after_answer(false, 5, 0, now), nanoseconds::zero());
  // Three answers with the count unchanged at 5 each get an immediate repoll. The fourth answer
  // without progress ends the poll.
  EXPECT_EQ(state.after_answer(false, 5, 0, now), std::nullopt);
}

TEST(FinishPoll, LinkingThatGoesDownKeepsPolling) {
  FinishPollState state(30s, 900s);
  const Clock::time_point now{};
  for (std::uint64_t to_link = 40; to_link > 0; --to_link) {
    // Each drop in to_link resets the stall count, so pairs of equal answers never reach four.
    ASSERT_EQ(state.after_answer(false, to_link, 0, now), nanoseconds::zero());
    // A stall in between starts the count again when linking moves.
    ASSERT_EQ(state.after_answer(false, to_link, 0, now), nanoseconds::zero());
  }
}

TEST(FinishPoll, CheckingWaitsTwoFourEightThenFifteenUntilTheLimit) {
  FinishPollState state(30s, 900s);
  Clock::time_point now{};
  std::vector<nanoseconds> waits;
  while (auto wait = state.after_answer(false, 10, 3, now)) {
    waits.push_back(*wait);
    // The fake time moves on by each wait, so the 900 s limit is reached in test time without real
    // waiting.
    now += *wait;
  }
  ASSERT_GE(waits.size(), 5u);
  EXPECT_EQ(waits[0], 2s);
  EXPECT_EQ(waits[1], 4s);
  EXPECT_EQ(waits[2], 8s);
  EXPECT_EQ(waits[3], 15s);
  EXPECT_EQ(waits.back(), 15s);
  // 2 + 4 + 8 + 15 * 59 = 899 s; the answer at 914 s ends it.
  EXPECT_EQ(waits.size(), 3u + 59u + 1u);
}

TEST(FinishPoll, CheckingWaitIsCappedByTheRetryCap) {
  FinishPollState state(3s, 900s);
  const Clock::time_point now{};
  // With a 3 s cap, the doubling waits of 2 s and 4 s become 2 s, 3 s, 3 s.
  EXPECT_EQ(state.after_answer(false, 10, 1, now), nanoseconds(2s));
  EXPECT_EQ(state.after_answer(false, 10, 1, now), nanoseconds(3s));
  EXPECT_EQ(state.after_answer(false, 10, 1, now), nanoseconds(3s));
}

}  // namespace
}  // namespace tn::import
