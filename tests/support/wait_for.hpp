#pragma once
// Waits (yielding, at most ten seconds of real time unless told otherwise) until a condition that
// another thread makes true holds. Used only where no clock or channel can tell the test that the
// moment has come.
#include <chrono>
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

}  // namespace tn::test
