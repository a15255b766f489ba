/*
 * Builds the API's requests and sends them. Each call reads the base and the token from their
 * shared handles, so a later set_session reaches only later requests. send_checked parses the
 * reply as JSON on top of send_mapped, which adds status and body checks on top of the transport;
 * failures become ApiError values. The client also keeps a locked map from client job id to server
 * job session.
 */
#include "core/api/api_client.hpp"

#include "core/api/records.hpp"
#include "core/runtime/try.hpp"

namespace tn::api {

// Strips every trailing slash, so "base//" gives "base" and "/" gives an empty string.
std::string trim_base(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

// Nothing is inserted between the two parts, so base "b" with path "/x" gives "b/x".
std::string ApiConnection::api_url(std::string_view path) const {
  std::string url = base->get();
  url += path;
  return url;
}

std::expected<http::HttpRequest, ApiError> ApiConnection::authorized_request(http::HttpRequest request) const {
  // The token is checked before request.failed, so a signed-out connection reports SignedOut even
  // for a request that has already failed.
  const std::optional<std::string> current = token->get();
  if (!current) return std::unexpected(ApiError::signed_out());
  if (request.failed) return request;
  request.set_header("authorization", "Bearer " + *current, /*sensitive=*/true);
  request.set_header("accept", "application/json");
  return request;
}

// The token handle starts empty, so each authorized_request returns SignedOut until set_session
// stores a token.
ApiClient::ApiClient(ApiTuning tuning, std::shared_ptr<const http::HttpClient> http, std::string base)
    : tuning_(tuning),
      connection_{std::move(http), std::make_shared<SharedBase>(trim_base(base)), std::make_shared<SharedToken>()} {}

void ApiClient::set_session(std::optional<std::string> token, std::optional<std::string> base) {
  // One lock at a time: the token first, then the base.
  connection_.token->set(std::move(token));
  // The token and the base are set under separate locks, so another task can briefly see the new
  // token with the old base.
  if (base) connection_.base->set(trim_base(*base));
}

std::shared_ptr<const JobSession> ApiClient::job_session(std::string_view client_job_id) const {
  std::lock_guard lock(sessions_mutex_);
  const auto it = sessions_.find(client_job_id);
  // The caller gets its own shared_ptr, which keeps the session alive even if put_job_session
  // later replaces the entry.
  return it == sessions_.end() ? nullptr : it->second;
}

void ApiClient::put_job_session(std::string client_job_id, JobSession session) {
  // The session is allocated before the lock is taken, which keeps the locked section to a single
  // map assignment.
  auto shared = std::make_shared<const JobSession>(std::move(session));
  std::lock_guard lock(sessions_mutex_);
  sessions_[std::move(client_job_id)] = std::move(shared);
}

std::shared_ptr<ApiClient> make_api_client(std::string base, bool loopback_http) {
  const bool plain_loopback = loopback_http || http::is_loopback_http(base);
  return std::make_shared<ApiClient>(ApiTuning{}, http::HttpClient::build_shipped(plain_loopback), std::move(base));
}

ApiError transport_error(const http::TransportFailure& failure) {
  switch (failure.cause) {
    // Only Connect means Offline; Timeout becomes Failed "timeout" with status 599, and every
    // other cause becomes "transfer".
    case http::TransportFailure::Cause::Connect: return ApiError::offline();
    case http::TransportFailure::Cause::Timeout: return ApiError::timeout();
    default: return ApiError::transfer();
  }
}

ApiError error_reply(const http::HttpResponse& response) {
  // A 401 returns before the body is parsed. For other statuses, code and message fall back
  // separately, so a body with only "error" still gets the fallback message.
  if (response.status == 401) return ApiError::signed_out();
  const std::optional<ErrBody> body = ErrBody::from_response(response);
  std::string code(kFallbackCode);
  std::string message(kFallbackMessage);
  if (body && body->error) code = *body->error;
  if (body && body->message) message = *body->message;
  return ApiError::failed(std::move(code), std::move(message), response.status);
}

std::expected<http::HttpResponse, ApiError> send_mapped(const ApiConnection& api, http::HttpRequest request,
                                                        std::stop_token stop) {
  auto reply = TN_TRY_MAP(http::send(api.http, std::move(request), std::move(stop)), transport_error);
  if (!reply.success()) return std::unexpected(error_reply(reply));
  // A successful reply whose body arrived cut off is BadAnswer rather than a partial result.
  if (!reply.body_complete()) return std::unexpected(ApiError::bad_answer());
  return reply;
}

std::expected<nlohmann::json, ApiError> send_checked(const ApiConnection& api, http::HttpRequest request,
                                                     std::stop_token stop) {
  const auto reply = TN_TRY(send_mapped(api, std::move(request), std::move(stop)));
  // Parsing runs without exceptions; a discarded value marks text that is not JSON.
  nlohmann::json value = nlohmann::json::parse(reply.body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(ApiError::bad_answer());
  return value;
}

}  // namespace tn::api
