/*
 * Applies a batch of server verdicts to the job store while holding its lock for the whole batch,
 * grouping the writes into one commit when a group can begin. Each verdict also updates the run's
 * failure record or the queue of files waiting for a fresh ticket.
 */
#include "core/import/verdicts.hpp"

#include "core/runtime/try.hpp"

namespace tn::import {

namespace {

StoreResult<void> apply_each(LockedJobStore& db, std::string_view client_job_id, std::span<const api::Outcome> outcomes,
                             RunFailures& failures, std::deque<std::int64_t>& ticket_queue) {
  for (const auto& outcome : outcomes) {
    const auto idx = outcome.idx;
    // A verified file leaves both the failed set and the codes map.
    if (outcome.result == "verified") {
      failures.failed_set.erase(idx);
      failures.codes.erase(idx);
      if (auto done = db.set_file_state(client_job_id, idx, FileState::verified); !done) {
        return done;
      }
    } else if (outcome.result == "later") {
      continue;
    } else if (outcome.result == "retry") {
      // Once the count that add_try yields reaches kMostTries (5) or more, the file is failed and
      // noted with kLocalTriesUsed instead of being queued again.
      const bool used_up = TN_TRY(db.add_try(client_job_id, idx)) >= kMostTries;
      if (auto done = db.set_file_state(client_job_id, idx, used_up ? FileState::failed : FileState::pending); !done) {
        return done;
      }
      if (used_up) {
        note_failure(failures, idx, kLocalTriesUsed);
      } else {
        ticket_queue.push_back(idx);
      }
    } else {
      // A file the server reports as not_expected is left in its current state. Any other verdict
      // besides verified, later and retry fails the file without a code.
      if (outcome.reason == "not_expected") continue;
      if (auto done = db.set_file_state(client_job_id, idx, FileState::failed); !done) {
        return done;
      }
      failures.failed_set.insert(idx);
    }
  }
  return {};
}

}  // namespace

StoreResult<void> apply_outcomes(const JobStore& store, std::string_view client_job_id,
                                 std::span<const api::Outcome> outcomes, RunFailures& failures,
                                 std::deque<std::int64_t>& ticket_queue) {
  auto db = store.lock();
  // A batch's verdicts are up to fifty writes: one commit for them all, not one each. Should the
  // group not begin, the writes commit one by one as they would anyway.
  const bool grouped = db.begin_write_group().has_value();
  auto applied = apply_each(db, client_job_id, outcomes, failures, ticket_queue);
  // The group is ended even after a failed write, so the verdicts applied before the failure are
  // committed. A write failure is reported ahead of a failure to end the group.
  auto ended = grouped ? db.end_write_group() : StoreResult<void>{};
  if (!applied) return applied;
  return ended;
}

}  // namespace tn::import
