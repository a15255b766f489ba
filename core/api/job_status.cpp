/*
 * Reads a job's status from the server. For the final status it follows the failure list page by
 * page through the failures_after cursor, joining all pages' failures. Status, counts and summary
 * are taken from the last page accepted.
 */
#include "core/api/job_status.hpp"

#include "core/runtime/try.hpp"

namespace tn::api {

std::expected<JobStatus, ApiError> send_for_job_status(const ApiConnection& api, http::HttpRequest request,
                                                       std::stop_token stop) {
  const auto reply = TN_TRY(send_mapped(api, std::move(request), std::move(stop)));
  // A reply body that does not read as a JobStatus is BadAnswer.
  auto status = read_reply<JobStatus>(reply.body);
  if (!status) return std::unexpected(ApiError::bad_answer());
  return std::move(*status);
}

namespace {

std::expected<JobStatus, ApiError> status_page(const ApiConnection& api, std::string_view server_job_id,
                                               std::optional<std::int64_t> after, std::stop_token stop) {
  // Base and token are read anew for every page.
  auto request =
      TN_TRY(api.authorized_request(http::HttpRequest::get(api.api_url(job_status_path(server_job_id, after)))));
  return send_for_job_status(api, std::move(request), std::move(stop));
}

}  // namespace

std::expected<JobStatus, ApiError> get_job_status(const ApiConnection& api, std::string_view server_job_id,
                                                  std::stop_token stop) {
  return status_page(api, server_job_id, std::nullopt, std::move(stop));
}

std::expected<JobStatus, ApiError> fetch_final_status(const ApiConnection& api, std::string_view server_job_id,
                                                      std::stop_token stop) {
  auto first = get_job_status(api, server_job_id, stop);
  // Only a failure of the first page is returned as an error.
  if (!first) return first;
  JobStatus current = std::move(*first);
  // The failures are moved aside, so each later page's list is appended after them.
  std::vector<Failure> gathered = std::move(current.failures);
  std::size_t pages = 1;
  // The loop ends when a page gives no cursor or the page count reaches kMaxStatusPages; a first
  // page without a cursor means one request.
  while (current.failures_after && pages < kMaxStatusPages) {
    const std::int64_t cursor = *current.failures_after;
    auto page = status_page(api, server_job_id, cursor, stop);
    // A later page that fails or does not move past the cursor ends the read quietly; the
    // cursor left in place tells that the list may be incomplete.
    if (!page) break;
    // With cursor 40, a page starting at idx 40 is dropped whole; an empty page that carries a
    // cursor is still accepted.
    if (!page->failures.empty() && page->failures.front().idx <= cursor) break;
    for (auto& f : page->failures) gathered.push_back(std::move(f));
    current.status = std::move(page->status);
    current.counts = page->counts;
    current.summary = page->summary;
    current.failures_after = page->failures_after;
    ++pages;
  }
  current.failures = std::move(gathered);
  return current;
}

}  // namespace tn::api
