#pragma once
// One PUT of a TNE1 object to its storage URL while the object is still being encrypted, watched
// by a stall watchdog on the upload's progress clock: a transfer can hang without any error from
// the network, and an upload slot must not be held by it for long.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/api/api_client.hpp"
#include "core/api/api_error.hpp"
#include "core/http/http_client.hpp"
#include "core/tne1/progress_clock.hpp"

namespace tn::import {

inline constexpr std::string_view kStalledCode = "stalled";
inline constexpr std::string_view kStalledMessage = "The upload stopped moving.";
inline constexpr std::string_view kStorageCode = "storage";
inline constexpr std::string_view kStorageMessage = "The upload didn't go through.";
inline constexpr http::Millis kWatchdogTick{250};

// Lets the thread that produces the body wake the transfer waiting for it, so that a new piece
// goes out at once rather than at the transfer's next tick. Safe to call from any thread, before,
// during and after the transfer. Only a transfer that found the body empty is woken: while it is
// busy sending it asks for the next piece by itself, and a wake for every piece cost a system
// call on each side.
class TransferWaker {
 public:
  void wake();

 private:
  friend class WakingBody;
  void attach(http::Transfer* transfer);
  void detach();

  std::atomic<bool> waiting_{false};  // the transfer found the body empty and waits for more
  std::mutex mutex_;
  http::Transfer* transfer_ = nullptr;
};

// max(1,800 s, one second per whole 32,768 bytes): a slow but moving upload of a large object
// must not hit the limit.
std::chrono::seconds put_time_limit(std::uint64_t total);

// The watchdog's tick: 250 ms, or a shorter limit.
http::Millis watchdog_tick(http::Millis send_limit, http::Millis reply_limit);

// The ETag of a 2xx reply: the first "etag" header without its leading and trailing double
// quotes, or empty when it is missing or not printable ASCII.
std::string etag_of(const http::HttpResponse& response);

// Sends `total` bytes from `body` with a PUT to `url`. The ETag as described above, or:
// "stalled" (599) when the clock did not move for the send limit (the reply limit once the whole
// body was handed over), Offline when the storage host cannot be reached, "timeout" or "transfer"
// (599) for other broken transfers, "storage" with the status for a non-2xx reply.
std::expected<std::string, api::ApiError> put_object(
    const std::shared_ptr<const http::HttpClient>& client, const std::string& url, http::BodySource& body,
    std::uint64_t total, const std::shared_ptr<tne1::ProgressClock>& clock, http::Millis send_limit,
    http::Millis reply_limit, const std::shared_ptr<TransferWaker>& waker = nullptr, std::stop_token stop = {});

// The same for an object that is whole in memory: a small one leaves in one send with the
// request's head instead of a send of its own. The clock moves as the transfer reports bytes
// sent, looked at on the watchdog's ticks.
std::expected<std::string, api::ApiError> put_object(const std::shared_ptr<const http::HttpClient>& client,
                                                     const std::string& url, std::string object,
                                                     const std::shared_ptr<tne1::ProgressClock>& clock,
                                                     http::Millis send_limit, http::Millis reply_limit,
                                                     std::stop_token stop = {});

}  // namespace tn::import
