/*
 * Returns the one process-wide ManagedState, which is made on first use.
 */
#include "app/bridge/app_state.hpp"

namespace tn::app {

ManagedState& managed_state() {
  static ManagedState registry;
  return registry;
}

}  // namespace tn::app
