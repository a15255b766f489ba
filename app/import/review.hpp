#pragma once
// The review: the server is asked whether a scanned job fits the user's plan, and the answer
// becomes the import status. A refusal removes the job from this computer.
#include <string>

#include <nlohmann/json.hpp>

#include "app/bridge/dispatcher.hpp"
#include "app/import/import_events.hpp"

namespace tn::app::imports {

// The scan summary the `review` status shows.
nlohmann::ordered_json scan_summary(const std::string& scan_id, std::uint64_t files, std::uint64_t bytes,
                                    const nlohmann::json& skipped);

// Runs on the calling thread until the server has answered. The statuses it sets are `owner`'s
// (the scan's that went on to review, or the review command's): `take` makes the first one take
// the status, else each goes through only while `owner` still holds it.
void review_import(bridge::Services services, StatusOwner owner, bool take, const std::string& scan_id,
                   const std::string& folder, const nlohmann::ordered_json& summary);

bridge::Answer desktop_import_review(const bridge::Call& call, bridge::Services& services);

}  // namespace tn::app::imports
