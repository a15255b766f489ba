/*
 * Checks a listed object URL against the scheme rules, then runs one GET through an http::Transfer
 * that streams the body into the caller's sink. The URL check comes first, so a refused URL never
 * reaches the client. A refusal and a failed transfer both come back as ApiError::offline().
 */
#include "core/api/object_download.hpp"

#include "core/http/url.hpp"

namespace tn::api {
bool object_url_allowed(std::string_view url, const ObjectUrlRules& rules) {
  // When written_plainly answers false nothing is parsed, so parsed stays empty and the next line
  // refuses the URL.
  const auto parsed = http::written_plainly(url) ? http::parse_url(url) : std::nullopt;
  if (!parsed || !parsed->host || parsed->has_credentials()) return false;
  if (parsed->scheme == "https") return true;
  return rules.allow_loopback_http && http::is_loopback_http(*parsed);
}

std::expected<ObjectReply, ApiError> download_object(const std::shared_ptr<const http::HttpClient>& http,
                                                     std::string_view url,
                                                     std::function<bool(std::uint16_t, std::string_view)> sink,
                                                     const ObjectUrlRules& rules, std::function<bool()> keep_going,
                                                     std::stop_token stop) {
  if (!object_url_allowed(url, rules)) return std::unexpected(ApiError::offline());
  http::HttpRequest request = http::HttpRequest::get(std::string(url));
  request.time_limit = kObjectTimeLimit;
  request.path_as_is = true;
  request.max_redirects = kObjectRedirects;
  http::Transfer transfer(http, std::move(request));
  transfer.receive_body(std::move(sink));
  // The tick is set only when keep_going was given, and it asks every 200 ms.
  if (keep_going) transfer.on_tick(std::chrono::milliseconds(200), std::move(keep_going));
  auto reply = transfer.run(std::move(stop));
  if (!reply) return std::unexpected(ApiError::offline());
  return ObjectReply{reply->status, reply->body_complete()};
}

}  // namespace tn::api
