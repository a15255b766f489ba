// Settings, requests and replies of the transport, and the URL texts it hands on.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/http/http_client.hpp"
#include "core/http/transport_parts.hpp"
#include "core/text/ascii.hpp"
#include "core/version.hpp"

namespace tn::http {

// Shipped settings use the user agent `kUserAgent`, a 20 s connect limit and a 120 s read limit,
// and plain http is refused.
HttpSettings HttpSettings::shipped() {
  HttpSettings s;
  s.user_agent = std::string(kUserAgent);
  s.connect = std::chrono::seconds(20);
  s.read = std::chrono::seconds(120);
  s.https_only = true;
  return s;
}

// A default-constructed value: no user agent, no timeouts, `https_only` true and `loopback_http`
// false.
HttpSettings HttpSettings::fallback() { return HttpSettings{}; }

HttpRequest HttpRequest::get(std::string url) {
  HttpRequest r;
  r.method = "GET";
  r.url = std::move(url);
  return r;
}

HttpRequest HttpRequest::post(std::string url, std::string content_type, std::string body) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  // An invalid content type leaves the request in the failed state, although the body is still
  // set.
  r.set_header("content-type", std::move(content_type));
  return r;
}

HttpRequest& HttpRequest::set_header(std::string name, std::string value, bool sensitive) {
  // The name is checked too. Only the first failure is kept, so later bad headers do not overwrite
  // the reason.
  if (!valid_header_value(value) || !valid_header_value(name)) {
    // The value itself is never kept: it may be the token.
    if (!failed) failed = failure(TransportFailure::Cause::Refused, "invalid header value: " + name);
    return *this;
  }
  // A replaced header is erased and appended, so it moves to the end of the list.
  std::erase_if(headers, [&](const HttpHeader& h) { return text::equal_ignoring_ascii_case(h.name, name); });
  headers.push_back({std::move(name), std::move(value), sensitive});
  return *this;
}

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (text::equal_ignoring_ascii_case(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (text::equal_ignoring_ascii_case(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// Parsing is left to curl. An unparseable URL gives "(unusable url)", and a failed handle
// allocation gives "(url)". Setting a part to nullptr clears it.
std::string loggable_url(std::string_view url) {
  CURLU* h = curl_url();
  if (!h) return "(url)";
  std::string out = "(unusable url)";
  const std::string text(url);
  if (curl_url_set(h, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    curl_url_set(h, CURLUPART_QUERY, nullptr, 0);
    curl_url_set(h, CURLUPART_FRAGMENT, nullptr, 0);
    curl_url_set(h, CURLUPART_USER, nullptr, 0);
    curl_url_set(h, CURLUPART_PASSWORD, nullptr, 0);
    char* cleaned = nullptr;
    if (curl_url_get(h, CURLUPART_URL, &cleaned, 0) == CURLUE_OK) out = cleaned;
    curl_free(cleaned);
  }
  curl_url_cleanup(h);
  return out;
}

std::string path_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // The byte goes through as unsigned char so that bytes from 128 up are encoded: "a b/é"
    // becomes "a%20b%2F%C3%A9".
    if (std::isalnum(b) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

}  // namespace tn::http
