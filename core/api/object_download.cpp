#include "core/api/object_download.hpp"

#include <curl/curl.h>

#include <memory>
#include <string>

namespace tn::api {
namespace {

struct UrlParts {
  std::string scheme;
  bool has_user = false;
};

std::optional<UrlParts> url_parts(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), &curl_url_cleanup);
  if (!h) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(h.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  char* scheme = nullptr;
  if (curl_url_get(h.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
  parts.scheme = scheme;
  curl_free(scheme);
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
    char* value = nullptr;
    if (curl_url_get(h.get(), part, &value, 0) == CURLUE_OK) {
      parts.has_user = true;
      curl_free(value);
    }
  }
  return parts;
}

}  // namespace

bool object_url_allowed(std::string_view url, const ObjectUrlRules& rules) {
  const auto parts = url_parts(url);
  if (!parts || parts->has_user) return false;
  if (parts->scheme == "https") return true;
  return rules.allow_loopback_http && is_loopback_http(url);
}

std::expected<ObjectReply, ApiError> download_object(const std::shared_ptr<const HttpClient>& http,
                                                     std::string_view url,
                                                     std::function<bool(std::uint16_t, std::string_view)> sink,
                                                     const ObjectUrlRules& rules, std::function<bool()> keep_going,
                                                     std::stop_token stop) {
  if (!object_url_allowed(url, rules)) return std::unexpected(ApiError::offline());
  HttpRequest request = HttpRequest::get(std::string(url));
  request.time_limit = kObjectTimeLimit;
  request.path_as_is = true;
  request.max_redirects = kObjectRedirects;
  Transfer transfer(http, std::move(request));
  transfer.receive_body(std::move(sink));
  if (keep_going) transfer.on_tick(std::chrono::milliseconds(200), std::move(keep_going));
  auto reply = transfer.run(std::move(stop));
  if (!reply) return std::unexpected(ApiError::offline());
  return ObjectReply{reply->status, reply->body_complete()};
}

}  // namespace tn::api
