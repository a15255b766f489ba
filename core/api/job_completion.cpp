/*
 * Builds the completion body by hand and posts it with the bearer header to the job's complete
 * path. The reply is read as a CompleteResult.
 */
#include "core/api/job_completion.hpp"

#include <fmt/format.h>

#include "core/api/json_text.hpp"
#include "core/runtime/try.hpp"

namespace tn::api {

// For example, done {idx 3, etag "e"} with no failures gives {"done":[{"etag":"e","idx":3}]}. An
// empty etag is still written as "".
std::string completion_body(std::span<const DoneFile> done, std::span<const FailedFile> failed) {
  // Keys in byte order: "done" before "failed", "etag" before "idx" before "reason".
  std::string out = R"({"done":[)";
  for (std::size_t i = 0; i < done.size(); ++i) {
    if (i > 0) out += ',';
    out += R"({"etag":)";
    append_json_string(out, done[i].etag);
    // Inside the format string "}}" is one literal brace, so this closes the done entry.
    out += fmt::format(R"(,"idx":{}}})", done[i].idx);
  }
  out += ']';
  // "done" is always written but "failed" only when non-empty, so both lists empty give
  // {"done":[]}.
  if (!failed.empty()) {
    out += R"(,"failed":[)";
    for (std::size_t i = 0; i < failed.size(); ++i) {
      if (i > 0) out += ',';
      out += fmt::format(R"({{"idx":{},"reason":)", failed[i].idx);
      append_json_string(out, failed[i].reason);
      out += '}';
    }
    out += ']';
  }
  out += '}';
  return out;
}

std::expected<CompleteResult, ApiError> complete_job(const ApiConnection& api, std::string_view server_job_id,
                                                     std::span<const DoneFile> done, std::span<const FailedFile> failed,
                                                     std::stop_token stop) {
  auto request = TN_TRY(api.authorized_request(http::HttpRequest::post(
      api.api_url(job_path(server_job_id, "/complete")), "application/json", completion_body(done, failed))));
  const auto reply = TN_TRY(send_mapped(api, std::move(request), std::move(stop)));
  auto result = read_reply<CompleteResult>(reply.body);
  // A 2xx body that does not read as a CompleteResult is BadAnswer.
  if (!result) return std::unexpected(ApiError::bad_answer());
  return std::move(*result);
}

}  // namespace tn::api
