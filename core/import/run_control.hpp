#pragma once
// The pause flag of one running import job. The bridge sets it from its command threads; the
// runner reads it without locking. A run is stopped through the stop token it is given.
#include <atomic>

namespace tn::import {

struct RunControl {
  std::atomic<bool> pause{false};

  bool paused() const { return pause.load(); }
};

}  // namespace tn::import
