#pragma once
// The review: the server is asked whether a scanned job fits the user's plan, and the answer
// becomes the import status. A refusal removes the job from this computer.
#include <string>

#include <nlohmann/json.hpp>

#include "app/bridge/dispatcher.hpp"

namespace tn::app::imports {

// The scan summary the `review` status shows.
nlohmann::ordered_json scan_summary(const std::string& scan_id, std::uint64_t files, std::uint64_t bytes,
                                    const nlohmann::json& skipped);

// Runs on the calling thread until the server has answered.
void review_import(bridge::Services services, const std::string& scan_id, const std::string& folder,
                   const nlohmann::ordered_json& summary);

bridge::Answer desktop_import_review(const bridge::Call& call, bridge::Services& services);

}  // namespace tn::app::imports
