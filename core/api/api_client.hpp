#pragma once
// The one shared client of the maker's API: the HTTP client, the API base and the bearer token
// (each a shared handle, so tasks that run apart from a call see a later `set_session`), the
// server jobs known in this run, and the tuning values the import machinery reads.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/api/api_error.hpp"
#include "core/http/http_client.hpp"

namespace tn::api {

// Handed as one block to upload and batch tasks.
struct ApiTuning {
  http::Millis send_stall_limit{std::chrono::seconds(120)};
  http::Millis reply_stall_limit{std::chrono::seconds(600)};
  http::Millis retry_delay_cap{std::chrono::seconds(30)};
  http::Millis outstanding_pause{std::chrono::seconds(5)};
  http::Millis finish_wait_limit{std::chrono::seconds(900)};
  std::uint32_t retry_limit = 20;

  bool operator==(const ApiTuning&) const = default;
};

// One job's server job, made at job creation and never changed afterwards.
struct JobSession {
  std::string server_job_id;
  std::vector<std::uint8_t> data_key;  // never logged
  std::uint64_t chunk_size = 0;
};

// A text behind a reader-writer lock, shared by every task that holds the handle.
template <class T>
class Shared {
 public:
  explicit Shared(T value = {}) : value_(std::move(value)) {}
  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

using SharedBase = Shared<std::string>;
using SharedToken = Shared<std::optional<std::string>>;

// What every API request is built from; cheap to copy into a task.
struct ApiConnection {
  std::shared_ptr<const http::HttpClient> http;
  std::shared_ptr<SharedBase> base;
  std::shared_ptr<SharedToken> token;

  // The current base immediately followed by the path.
  std::string api_url(std::string_view path) const;
  // Adds "authorization: Bearer <token>" (sensitive) and "accept: application/json";
  // SignedOut when no token is stored. A request already failed passes through unchanged.
  std::expected<http::HttpRequest, ApiError> authorized_request(http::HttpRequest request) const;
};

class ApiClient {
 public:
  ApiClient(ApiTuning tuning, std::shared_ptr<const http::HttpClient> http, std::string base);

  const ApiTuning& tuning() const { return tuning_; }
  const ApiConnection& connection() const { return connection_; }

  std::string api_url(std::string_view path) const { return connection_.api_url(path); }
  std::expected<http::HttpRequest, ApiError> authorized_request(http::HttpRequest request) const {
    return connection_.authorized_request(std::move(request));
  }

  // Replaces the token (none signs out); a given base replaces the base without its trailing
  // slashes. Server jobs and running tasks are untouched.
  void set_session(std::optional<std::string> token, std::optional<std::string> base);

  // The job's server job made in this run, or nullptr.
  std::shared_ptr<const JobSession> job_session(std::string_view client_job_id) const;
  // Records (or replaces) the server job of a client job.
  void put_job_session(std::string client_job_id, JobSession session);

 private:
  ApiTuning tuning_;
  ApiConnection connection_;
  mutable std::mutex sessions_mutex_;
  std::map<std::string, std::shared_ptr<const JobSession>, std::less<>> sessions_;
};

// The one client of the program: shipped tuning, shipped HTTP settings (or the fallback client),
// the given base without trailing slashes, no token. Plain http to a loopback host goes through
// only when `loopback_http` says so (a test build's stand-in cloud) or when the base itself is
// such a host.
std::shared_ptr<ApiClient> make_api_client(std::string base, bool loopback_http = false);

// The base with every trailing "/" removed.
std::string trim_base(std::string_view base);

// The ApiError of a request that got no reply head.
ApiError transport_error(const http::TransportFailure& failure);

// The shared mapping of an error reply: 401 is SignedOut (body unread), any other status the
// body's error and message or their fallbacks.
ApiError error_reply(const http::HttpResponse& response);

// Sends a prepared request with the shared error mapping and reads a 2xx body whole as one JSON
// value of any shape; an unreadable body is BadAnswer.
std::expected<nlohmann::json, ApiError> send_checked(const ApiConnection& api, http::HttpRequest request,
                                                     std::stop_token stop = {});

// Sends a prepared request with the shared error mapping; gives the 2xx reply unread.
std::expected<http::HttpResponse, ApiError> send_mapped(const ApiConnection& api, http::HttpRequest request,
                                                        std::stop_token stop = {});

}  // namespace tn::api
