#pragma once
// Reporting one batch of a job's files to the server: uploaded files with their ETags, files
// that failed on this computer with their codes. The completion poll is the same call with
// both lists empty.
#include <cstdint>
#include <expected>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "core/api/api_client.hpp"
#include "core/api/paths.hpp"
#include "core/api/records.hpp"

namespace tn::api {

struct DoneFile {
  std::int64_t idx = 0;
  std::string etag;  // may be empty
};

struct FailedFile {
  std::int64_t idx = 0;
  std::string reason;
};

// {"done":[{"etag":..,"idx":..}],"failed":[{"idx":..,"reason":..}]}, "failed" only when some.
std::string completion_body(std::span<const DoneFile> done, std::span<const FailedFile> failed);

std::expected<CompleteResult, ApiError> complete_job(const ApiConnection& api, std::string_view server_job_id,
                                                     std::span<const DoneFile> done, std::span<const FailedFile> failed,
                                                     std::stop_token stop = {});

}  // namespace tn::api
