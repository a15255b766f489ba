#pragma once
// What the transport's own files share (http_client.cpp, http_request.cpp, http_transfer.cpp):
// the curl handles a client keeps and the small checks both requests and clients make. No file
// outside core/http includes it.
#include <curl/curl.h>

#include <array>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/http_client.hpp"

namespace tn::http {

// Header names and values carry no control byte but the tab: a line break would end the header.
bool valid_header_value(std::string_view value);

// libcurl's process-wide setup, once, before the first handle is made.
void global_init();

inline TransportFailure failure(TransportFailure::Cause cause, std::string detail) {
  return {cause, std::move(detail)};
}

struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ~Shared() {
    if (share) curl_share_cleanup(share);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

// Each transfer runs its own multi loop, but making a multi handle (with the socket pair that
// wakes it) and an easy handle for every request costs more than the request itself on a
// connection that is kept alive; so a finished transfer leaves them here for the next one.
struct HttpClient::HandlePool {
  struct Handles {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    bool reused = false;  // it ran a transfer before
  };

  std::mutex mutex;
  std::vector<Handles> idle;

  ~HandlePool() {
    for (const Handles& h : idle) close(h);
  }

  static void close(const Handles& h) {
    if (h.easy) curl_easy_cleanup(h.easy);
    if (h.multi) curl_multi_cleanup(h.multi);
  }

  Handles take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        Handles h = idle.back();
        idle.pop_back();
        h.reused = true;
        return h;
      }
    }
    Handles h{curl_multi_init(), curl_easy_init()};
    // A multi handle that runs one transfer would otherwise keep only four connections of the
    // shared cache and close the oldest idle one whenever more than that are open.
    if (h.multi) curl_multi_setopt(h.multi, CURLMOPT_MAXCONNECTS, kKeptConnections);
    return h;
  }

  // The easy handle must no longer be part of the multi handle. Handles of a transfer that curl
  // ended with an error are closed rather than kept: curl leaves things of a failed transfer in
  // the easy handle that a reset does not clear (after a host that did not resolve, its receive
  // buffer, on which it refuses the next transfer's buffer size).
  void give_back(const Handles& h, bool reusable) {
    if (reusable && h.multi && h.easy) {
      // Back to default options; its connection stays in the shared cache.
      curl_easy_reset(h.easy);
      std::lock_guard lock(mutex);
      if (idle.size() < kIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    close(h);
  }
};

}  // namespace tn::http
