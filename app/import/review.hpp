#pragma once
// The review: the server is asked whether a scanned job fits the user's plan, and the answer
// becomes the import status. A refusal removes the job from this computer.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bridge/dispatcher.hpp"
#include "app/import/import_events.hpp"
#include "core/scan/skipped.hpp"

namespace tn::app::imports {

// The scan a review is about, as the `review` status shows it.
struct ScanSummary {
  std::string scan_id;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::vector<scan::KindCount> skipped;
};

// {"scanId":..,"jobId":..,"files":..,"bytes":..,"skipped":[..]}, the scan id standing for the job id.
nlohmann::ordered_json scan_summary_json(const ScanSummary& summary);

// Runs on the calling thread until the server has answered. The statuses it sets are `owner`'s
// (the scan's that went on to review, or the review command's): `take` makes the first one take
// the status, else each goes through only while `owner` still holds it.
void review_import(bridge::Services services, StatusOwner owner, bool take, const std::string& folder,
                   const ScanSummary& summary);

bridge::Answer desktop_import_review(const bridge::Call& call, bridge::Services& services);

}  // namespace tn::app::imports
