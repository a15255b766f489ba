#pragma once
// The final states of a run that reached its end: which files become failed or verified, and
// the job's state word.
#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/import/file_views.hpp"

namespace tn::import {

// Failed files (this run's or the server's) become failed; the others become verified only when
// the server confirmed all of them, else they are left as they are. Sorted by index.
std::vector<std::pair<std::int64_t, FileState>> final_file_states(const FileMap& files,
                                                                  const std::unordered_set<std::int64_t>& run_failed,
                                                                  const std::unordered_set<std::int64_t>& server_failed,
                                                                  bool all_verified);

JobState final_job_state(bool server_finished, std::uint64_t failed);

}  // namespace tn::import
