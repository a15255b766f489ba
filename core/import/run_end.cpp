/*
 * Turns the failure sets of a run that reached its end, and the server's verdict, into the file
 * states to write and the job's final state.
 */
#include "core/import/run_end.hpp"

#include <algorithm>

namespace tn::import {

std::vector<std::pair<std::int64_t, FileState>> final_file_states(const FileMap& files,
                                                                  const std::unordered_set<std::int64_t>& run_failed,
                                                                  const std::unordered_set<std::int64_t>& server_failed,
                                                                  bool all_verified) {
  std::vector<std::pair<std::int64_t, FileState>> states;
  states.reserve(files.size());
  for (const auto& [idx, row] : files) {
    // Failure wins: a file in either set is failed even when all_verified is true, and files in
    // neither set are left out when it is false.
    if (run_failed.contains(idx) || server_failed.contains(idx)) {
      states.emplace_back(idx, FileState::failed);
    } else if (all_verified) {
      states.emplace_back(idx, FileState::verified);
    }
  }
  std::sort(states.begin(), states.end());
  return states;
}

JobState final_job_state(bool server_finished, std::uint64_t failed) {
  // A server that has not finished leaves the job paused whatever the count: (false, 0) gives
  // paused, (true, 3) gives needs_retry and (true, 0) gives finished.
  if (!server_finished) return JobState::paused;
  return failed > 0 ? JobState::needs_retry : JobState::finished;
}

}  // namespace tn::import
