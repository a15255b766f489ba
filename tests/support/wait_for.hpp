#pragma once
// Waits (yielding, at most ten seconds of real time unless told otherwise) until a condition that
// another thread makes true holds. Used only where no clock or channel can tell the test that the
// moment has come.
#include <sys/syscall.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace tn::test {

template <class Pred>
bool eventually(Pred pred, std::chrono::steady_clock::duration within = std::chrono::seconds(10)) {
  const auto limit = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

// Whether thread `tid` of this process sleeps in the kernel on a futex, as a thread waiting for a
// lock that another holds does. Read from /proc, so that looking changes nothing; a thread that
// runs reads as "running" there and so as not asleep.
inline bool asleep_on_futex(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return static_cast<bool>(in >> number) && number == SYS_futex;
}

}  // namespace tn::test
