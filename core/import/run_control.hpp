#pragma once
// The pause and stop flags of one running import job. The bridge sets them from its command
// threads; the runner, its upload tasks and its batch sender read them without locking.
#include <atomic>

namespace tn::import {

struct RunControl {
  std::atomic<bool> pause{false};
  std::atomic<bool> stop{false};

  bool paused() const { return pause.load(); }
  bool stopped() const { return stop.load(); }
};

}  // namespace tn::import
