#pragma once
// The download of one encrypted design: a plain GET of the URL the USB file list gave for it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>

#include "core/api/api_error.hpp"
#include "core/http/http_client.hpp"

namespace tn::api {

// One whole object request, its body included.
inline constexpr http::Millis kObjectTimeLimit = std::chrono::seconds(1800);
// Storage may move an object; a few redirects are followed, over HTTPS only.
inline constexpr long kObjectRedirects = 5;

struct ObjectUrlRules {
  // Plain http to a loopback host (test builds only); otherwise HTTPS alone.
  bool allow_loopback_http = false;
};

// Whether a listed URL may be fetched: HTTPS (or loopback http when allowed), without user
// information, so that a listed URL can neither read local files, reach another protocol nor
// carry credentials.
bool object_url_allowed(std::string_view url, const ObjectUrlRules& rules);

struct ObjectReply {
  std::uint16_t status = 0;
  bool body_complete = true;  // false when the body broke off or the sink refused a piece
};

// GETs the URL exactly as listed, with no Authorization or other added header, on the shared
// client's kept connections. The body goes to `sink` piece by piece (with the reply's status).
// Offline when the request fails or the URL is refused; `keep_going` is asked while the request
// runs and ends it (Offline) when it answers false.
std::expected<ObjectReply, ApiError> download_object(const std::shared_ptr<const http::HttpClient>& http,
                                                     std::string_view url,
                                                     std::function<bool(std::uint16_t, std::string_view)> sink,
                                                     const ObjectUrlRules& rules = {},
                                                     std::function<bool()> keep_going = {}, std::stop_token stop = {});

}  // namespace tn::api
