/*
 * Gives every job call a fixed result without sending any request. The body builders return empty
 * text, job creation returns NotFound, and the status, final-status and completion calls return
 * BadAnswer. Every argument is ignored, so a caller of these definitions never reaches the server,
 * the store or the session map, and each check on the result sees a failure.
 */
#include "core/api/job_completion.hpp"
#include "core/api/job_creation.hpp"
#include "core/api/job_status.hpp"

namespace tn::api {

std::string job_ndjson(std::string_view, const import::JobRow&, std::span<const import::FileRow>) {
  return {};
}
std::expected<CreateJobOutcome, ImportError> create_server_job(ApiClient&, std::string_view,
                                                               std::stop_token) {
  return std::unexpected(ImportError::not_found());
}
std::expected<JobStatus, ApiError> get_job_status(const ApiConnection&, std::string_view,
                                                  std::stop_token) {
  return std::unexpected(ApiError::bad_answer());
}
std::expected<JobStatus, ApiError> send_for_job_status(const ApiConnection&, HttpRequest,
                                                       std::stop_token) {
  return std::unexpected(ApiError::bad_answer());
}
std::expected<JobStatus, ApiError> fetch_final_status(const ApiConnection&, std::string_view,
                                                      std::stop_token) {
  return std::unexpected(ApiError::bad_answer());
}
std::string completion_body(std::span<const DoneFile>, std::span<const FailedFile>) { return {}; }
std::expected<CompleteResult, ApiError> complete_job(const ApiConnection&, std::string_view,
                                                     std::span<const DoneFile>,
                                                     std::span<const FailedFile>,
                                                     std::stop_token) {
  return std::unexpected(ApiError::bad_answer());
}

}  // namespace tn::api
