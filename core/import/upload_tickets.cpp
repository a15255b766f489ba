/*
 * Builds a JSON body naming the files that need a fresh ticket and POSTs it, with authorization,
 * to the job's "/urls" path. An incomplete body or an unreadable reply becomes a bad-answer error.
 */
#include "core/import/upload_tickets.hpp"

#include <fmt/format.h>

#include "core/api/paths.hpp"
#include "core/runtime/try.hpp"

namespace tn::import {

std::string ticket_request_body(std::span<const std::int64_t> named) {
  if (named.empty()) return "{}";
  // For named {3, 7} this gives {"idx":[3,7]}; the doubled braces are fmt's escape for literal
  // braces.
  return fmt::format(R"({{"idx":[{}]}})", fmt::join(named, ","));
}

std::expected<api::R, api::ApiError> request_tickets(const api::ApiConnection& api, std::string_view server_job_id,
                                                     std::span<const std::int64_t> named, std::stop_token stop) {
  auto request = TN_TRY(api.authorized_request(http::HttpRequest::post(
      api.api_url(api::job_path(server_job_id, "/urls")), "application/json", ticket_request_body(named))));
  const auto response = TN_TRY(api::send_mapped(api, std::move(request), stop));
  if (!response.body_complete()) return std::unexpected(api::ApiError::bad_answer());
  auto reply = api::read_reply<api::R>(response.body);
  if (!reply) return std::unexpected(api::ApiError::bad_answer());
  return *std::move(reply);
}

}  // namespace tn::import
