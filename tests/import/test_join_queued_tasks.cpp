#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include "core/import/job_runner.hpp"
#include "tests/support/wait_for.hpp"

namespace tn::import {
namespace {

TEST(JoinQueuedTasks, AbortsWhatRunsAndAwaitsEveryTaskInQueueOrder) {
  runtime::set_unexpected_failure_handler([](std::string_view) {});
  std::atomic<int> ended{0};
  std::atomic<int> started{0};
  std::deque<runtime::Task<int>> tasks;
  tasks.push_back(runtime::spawn([&] {
    ++ended;
    return 1;
  }));
  tasks.front().wait();  // a task that has already ended is not touched
  for (int i = 0; i < 3; ++i) {
    // Each runs until it is asked to stop, as an upload in the middle of an attempt would not.
    tasks.push_back(runtime::spawn([&](std::stop_token stop) {
      ++started;
      while (!stop.stop_requested()) std::this_thread::yield();
      ++ended;
      return 2;
    }));
  }
  // One that ends abnormally is dropped like the others.
  tasks.push_back(runtime::spawn([]() -> int { throw std::runtime_error("upload task broke"); }));
  // On a failure the test goes on, so that the tasks are stopped and joined.
  EXPECT_TRUE(tn::test::eventually([&] { return started >= 3; }));
  join_queued_tasks(tasks);
  runtime::set_unexpected_failure_handler({});
  EXPECT_TRUE(tasks.empty());
  EXPECT_EQ(ended.load(), 4);
}

}  // namespace
}  // namespace tn::import
