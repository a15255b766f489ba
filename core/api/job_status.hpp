#pragma once
// Reading a server job's state, with its failures paged through the cursor "failuresAfter".
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string_view>

#include "core/api/api_client.hpp"
#include "core/api/paths.hpp"
#include "core/api/records.hpp"

namespace tn::api {

inline constexpr std::size_t kMaxStatusPages = 400;

// The first page.
std::expected<JobStatus, ApiError> get_job_status(const ApiConnection& api, std::string_view server_job_id,
                                                  std::stop_token stop = {});

// Sends a prepared status request and reads its reply as a JobStatus.
std::expected<JobStatus, ApiError> send_for_job_status(const ApiConnection& api, http::HttpRequest request,
                                                       std::stop_token stop = {});

// Every page, at most 400; only the first page can fail. A later page that fails or does not
// move past the cursor ends the read quietly, its cursor left in `failures_after`.
std::expected<JobStatus, ApiError> fetch_final_status(const ApiConnection& api, std::string_view server_job_id,
                                                      std::stop_token stop = {});

}  // namespace tn::api
