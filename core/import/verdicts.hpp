#pragma once
// The server's verdicts on one batch of reported files, applied to the job store and to the
// run's failure record.
#include <deque>
#include <span>
#include <string_view>

#include "core/api/records.hpp"
#include "core/import/job_store.hpp"
#include "core/import/run_failures.hpp"

namespace tn::import {

// A file is sent again on a "retry" verdict until this many tries are counted against it.
inline constexpr std::uint32_t kMostTries = 5;

// Takes the store's lock for the whole list. The first store failure stops the loop; the
// verdicts before it stay applied.
StoreResult<void> apply_outcomes(const JobStore& store, std::string_view client_job_id,
                                 std::span<const api::Outcome> outcomes, RunFailures& failures,
                                 std::deque<std::int64_t>& ticket_queue);

}  // namespace tn::import
