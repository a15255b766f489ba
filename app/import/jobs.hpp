#pragma once
// The imports kept on this computer that reached the server, and the retry of a job's failed files.
#include "app/bridge/dispatcher.hpp"

namespace tn::app::imports {

bridge::Answer desktop_import_jobs(bridge::Services& services);
bridge::Answer desktop_import_retry(const bridge::Call& call, bridge::Services& services);

}  // namespace tn::app::imports
