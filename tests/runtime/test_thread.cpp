/*
 * Checks the Thread wrapper by reading the thread's own name and stack size back with pthread
 * calls from inside the body. Destroying or assigning over a joinable Thread requests stop on the
 * body's stop_token and waits for it to end, while detach lets the body run on without its handle.
 * Exceptions escaping the body go to the failure handler.
 */
#include "core/runtime/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/runtime/channel.hpp"
#include "tests/runtime/failure_capture.hpp"

namespace tn::runtime {
namespace {

// Reads the calling thread's name into 16 bytes: 15 characters plus the terminator, the Linux
// limit.
std::string own_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// pthread_getattr_np describes the running thread, including its real stack size; the attributes
// must be destroyed after use.
std::size_t own_stack_size() {
  pthread_attr_t attributes;
  pthread_getattr_np(pthread_self(), &attributes);
  std::size_t size = 0;
  pthread_attr_getstacksize(&attributes, &size);
  pthread_attr_destroy(&attributes);
  return size;
}

TEST(Thread, IsNamedAndHasTheStackAskedFor) {
  struct Case {
    const char* name;
    std::size_t stack;
    const char* seen_name;
  };
  constexpr std::size_t kMiB = 1024 * 1024;
  for (const Case& c : {Case{"tn-store-write", 0, "tn-store-write"}, Case{"tn-scan", 2 * kMiB, "tn-scan"},
                        Case{"tn-a-name-longer-than-fifteen", 16 * kMiB, "tn-a-name-longe"}}) {
    SCOPED_TRACE(c.name);
    std::string name;
    std::size_t stack = 0;
    Thread(c.name, c.stack, [&] {
      name = own_name();
      stack = own_stack_size();
    }).join();
    EXPECT_EQ(name, c.seen_name);
    // The C library may hand over a larger stack that an ended thread left behind; 16 MiB is more
    // than its default.
    EXPECT_GE(stack, c.stack);
  }
}

TEST(Thread, GoingAwayAsksTheBodyToStopAndWaitsForIt) {
  std::atomic<bool> ended{false};
  {
    Thread watch("tn-watch", [&](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any never;
      std::unique_lock lock(mutex);
      // The predicate never becomes true, so only a stop request can end this wait.
      never.wait(lock, stop, [] { return false; });
      ended = true;
    });
    EXPECT_TRUE(watch.joinable());
  }
  EXPECT_TRUE(ended);

  // Taking another thread's handle stops and waits for the one held before.
  std::atomic<int> stopped{0};
  auto until_stopped = [&](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait(lock, stop, [] { return false; });
    ++stopped;
  };
  Thread held("tn-first", until_stopped);
  // Assigning over `held` stops and joins tn-first before taking tn-second, so `stopped` is
  // already 1.
  held = Thread("tn-second", until_stopped);
  EXPECT_EQ(stopped, 1);
  EXPECT_TRUE(held.request_stop());
  held.join();
  EXPECT_EQ(stopped, 2);
  EXPECT_FALSE(held.joinable());
}

TEST(Thread, AnEscapingExceptionIsReportedAndEndsOnlyThatThread) {
  FailureCapture failures;
  Thread failing("tn-failing", [] { throw std::runtime_error("disk on fire"); });
  failing.join();
  EXPECT_EQ(failures.texts(), std::vector<std::string>{"disk on fire"});
}

TEST(Thread, ADetachedThreadRunsToItsEnd) {
  auto [tx, rx] = oneshot<int>();
  {
    // After detach the handle is not joinable and its scope may end while the body still runs; the
    // value 7 arrives anyway.
    Thread left("tn-left", [tx = std::move(tx)]() mutable { (void)tx.send(7); });
    left.detach();
    EXPECT_FALSE(left.joinable());
  }
  EXPECT_EQ(rx.recv().value(), 7);
}

}  // namespace
}  // namespace tn::runtime
