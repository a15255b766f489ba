/*
 * Builds the shared HTTP client. `build` checks the user agent, creates a curl share handle whose
 * connection, DNS and TLS session caches are guarded by the `Shared` lock callbacks, and wraps it
 * with the settings and an empty handle pool. `build_shipped` tries the shipped settings, then the
 * fallback ones, then a client with no share handle at all. `global_init` runs curl's process-wide
 * setup once, before any share handle exists; the `Transfer` constructor calls it too.
 */
#include "core/http/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "core/http/transport_parts.hpp"

namespace tn::http {

// An empty value passes. Bytes below 32 other than tab, and 127, fail, while bytes from 128 up
// pass: "a\tb" is valid, "a\nb" is not.
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 32 && b != '\t') || b == 127;
  });
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpClient::HttpClient(HttpSettings settings, std::unique_ptr<Shared> shared)
    : settings_(std::move(settings)), shared_(std::move(shared)), handles_(std::make_unique<HandlePool>()) {}

std::size_t HttpClient::idle_handles() const {
  std::lock_guard lock(handles_->mutex);
  return handles_->idle.size();
}

HttpClient::~HttpClient() = default;

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::build(HttpSettings settings) {
  global_init();
  if (!valid_header_value(settings.user_agent)) return std::unexpected("invalid user agent");
  auto shared = std::make_unique<Shared>();
  shared->share = curl_share_init();
  if (!shared->share) return std::unexpected("curl_share_init failed");
  bool ok = curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock) == CURLSHE_OK &&
            curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock) == CURLSHE_OK &&
            curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get()) == CURLSHE_OK;
  // `ok` short-circuits, so after the first refusal no further option is set on the share handle.
  for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    ok = ok && curl_share_setopt(shared->share, CURLSHOPT_SHARE, data) == CURLSHE_OK;
  }
  if (!ok) return std::unexpected("curl share options refused");
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(settings), std::move(shared)));
}

std::shared_ptr<HttpClient> HttpClient::build_shipped(bool loopback_http) {
  HttpSettings shipped = HttpSettings::shipped();
  HttpSettings fallback = HttpSettings::fallback();
  // Both settings get the same loopback rule before either is tried, so falling back never changes
  // which plain-http hosts are reachable.
  shipped.loopback_http = fallback.loopback_http = loopback_http;
  if (auto client = build(shipped)) return *client;
  // The fallback has an empty user agent, which always passes the check, so it fails only when
  // curl refuses the share handle or its options.
  if (auto client = build(fallback)) return *client;
  // Without a share handle at all: still a working client, only without connection reuse.
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(fallback), nullptr));
}

}  // namespace tn::http
