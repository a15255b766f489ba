/*
 * Builds API paths by joining kImportJobsPath, the percent-encoded job id and a tail.
 */
#include "core/api/paths.hpp"

#include <fmt/format.h>

#include "core/http/http_client.hpp"

namespace tn::api {

std::string job_path(std::string_view server_job_id, std::string_view tail) {
  return fmt::format("{}/{}{}", kImportJobsPath, http::path_segment(server_job_id), tail);
}

std::string job_status_path(std::string_view server_job_id, std::optional<std::int64_t> after) {
  if (!after) return job_path(server_job_id);
  // The cursor is written in decimal with fmt, so a cursor of -5 gives "?after=-5".
  return job_path(server_job_id, fmt::format("?after={}", *after));
}

}  // namespace tn::api
