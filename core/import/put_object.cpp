/*
 * Uploads one object with a PUT to its storage URL, either streamed from a BodySource or whole
 * from a string. Both paths build the same request and end in run_put. There a watchdog tick
 * compares the progress clock's idle time against the send limit, or against the reply limit once
 * everything is sent. Reaching that limit aborts the transfer, which is then reported as
 * "stalled". For streamed bodies, WakingBody gives a TransferWaker its transfer, so the body's
 * producer can wake the transfer only after it found the body empty.
 */
#include "core/import/put_object.hpp"

#include <algorithm>
#include <functional>

namespace tn::import {

void TransferWaker::wake() {
  // The exchange clears the flag, so only the first wake after an empty read reaches the transfer.
  // Later wakes return without taking the mutex until WakingBody sets the flag again.
  if (!waiting_.exchange(false)) return;
  std::lock_guard lock(mutex_);
  // The transfer is null before the first body read and after detach; a wake in those times is
  // dropped.
  if (transfer_) transfer_->wake();
}

void TransferWaker::attach(http::Transfer* transfer) {
  std::lock_guard lock(mutex_);
  transfer_ = transfer;
}

void TransferWaker::detach() { attach(nullptr); }

// Hands the waker its transfer from the transfer's own thread at the first read of the body,
// when the transfer is fully set up, and takes it back when the transfer is over.
class WakingBody final : public http::BodySource {
 public:
  WakingBody(http::BodySource& inner, http::Transfer& transfer, std::shared_ptr<TransferWaker> waker)
      : inner_(inner), transfer_(transfer), waker_(std::move(waker)) {}
  // In put_object, `waking` is declared after `transfer`, so it is destroyed first and detaches
  // the waker before the transfer ends.
  ~WakingBody() override {
    if (waker_) waker_->detach();
  }
  Piece read(std::span<char> buffer) override {
    // Attaches only at the first read, from the transfer's own thread; later reads skip this.
    if (waker_ && !attached_) {
      waker_->attach(&transfer_);
      attached_ = true;
    }
    const Piece piece = inner_.read(buffer);
    // Without a waker, or when data or the end came back, the piece passes through unchanged.
    if (!waker_ || piece.state != State::Wait) return piece;
    // From now on the producer's next item wakes the transfer; an item that came before it could
    // see this is taken here.
    waker_->waiting_.store(true);
    return inner_.read(buffer);
  }

 private:
  http::BodySource& inner_;
  http::Transfer& transfer_;
  std::shared_ptr<TransferWaker> waker_;
  bool attached_ = false;
};

std::chrono::seconds put_time_limit(std::uint64_t total) {
  // Example: 104,857,600 bytes / 32,768 gives 3,200 s, above the 1,800 s floor; a 10,000,000-byte
  // object gives 305, so the limit is 1,800 s.
  return std::chrono::seconds(std::max<std::uint64_t>(1800, total / 32768));
}

http::Millis watchdog_tick(http::Millis send_limit, http::Millis reply_limit) {
  return std::min({kWatchdogTick, send_limit, reply_limit});
}

std::string etag_of(const http::HttpResponse& response) {
  const auto value = response.header("etag");
  if (!value) return {};
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 32 || c > 126)) return {};
  }
  std::string_view text = *value;
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

namespace {

http::HttpRequest put_request(const std::string& url, std::uint64_t total) {
  http::HttpRequest request;
  request.method = "PUT";
  request.url = url;
  request.path_as_is = true;
  request.set_header("content-type", "application/octet-stream");
  request.time_limit = put_time_limit(total);
  return request;
}

// Runs the PUT under the watchdog; `on_tick` is called first at every tick.
std::expected<std::string, api::ApiError> run_put(http::Transfer& transfer,
                                                  const std::shared_ptr<tne1::ProgressClock>& clock,
                                                  http::Millis send_limit, http::Millis reply_limit,
                                                  const std::function<void()>& on_tick, std::stop_token stop) {
  // The watchdog below guards every wait of this request, also the one for the reply.
  transfer.without_read_limit();
  // Set by the watchdog, so a failed run can be told apart as a stall rather than a transport
  // error.
  bool stalled = false;
  transfer.on_tick(watchdog_tick(send_limit, reply_limit), [&] {
    if (on_tick) on_tick();
    // The send limit applies until the clock is told the whole body was sent; after that, the wait
    // for the reply is timed against reply_limit.
    const http::Millis limit = clock->all_sent() ? reply_limit : send_limit;
    stalled = clock->idle() >= limit;
    // Once idle time reaches the limit, this returns false, and `stalled` stays true for the check
    // after the run.
    return !stalled;
  });

  auto reply = transfer.run(std::move(stop));
  if (!reply) {
    if (stalled) {
      return std::unexpected(
          api::ApiError::failed(std::string(kStalledCode), std::string(kStalledMessage), api::kNoStatus));
    }
    return std::unexpected(api::transport_error(reply.error()));
  }
  // A reply that arrived but isn't a success becomes a "storage" error carrying its status.
  if (!reply->success()) {
    return std::unexpected(
        api::ApiError::failed(std::string(kStorageCode), std::string(kStorageMessage), reply->status));
  }
  return etag_of(*reply);
}

}  // namespace

std::expected<std::string, api::ApiError> put_object(
    const std::shared_ptr<const http::HttpClient>& client, const std::string& url, http::BodySource& body,
    std::uint64_t total, const std::shared_ptr<tne1::ProgressClock>& clock, http::Millis send_limit,
    http::Millis reply_limit, const std::shared_ptr<TransferWaker>& waker, std::stop_token stop) {
  http::Transfer transfer(client, put_request(url, total));
  // The waker may be null; WakingBody then only forwards reads.
  WakingBody waking(body, transfer, waker);
  transfer.stream_body(waking, total);
  // No tick hook here: the caller's clock is moved by whatever feeds the streamed body, not by
  // this function.
  return run_put(transfer, clock, send_limit, reply_limit, nullptr, std::move(stop));
}

std::expected<std::string, api::ApiError> put_object(const std::shared_ptr<const http::HttpClient>& client,
                                                     const std::string& url, std::string object,
                                                     const std::shared_ptr<tne1::ProgressClock>& clock,
                                                     http::Millis send_limit, http::Millis reply_limit,
                                                     std::stop_token stop) {
  const std::uint64_t total = object.size();
  auto request = put_request(url, total);
  request.body = std::move(object);
  http::Transfer transfer(client, std::move(request));
  std::uint64_t seen = 0;
  // Runs at every watchdog tick before the limit check. It stamps the clock only when the byte
  // count changed, so idle time measures time since the last progress. It marks all sent once
  // bytes_sent reaches the object's size.
  const auto follow_sent = [&] {
    const std::uint64_t sent = transfer.bytes_sent();
    if (sent != seen) clock->stamp();
    seen = sent;
    if (sent >= total) clock->set_all_sent();
  };
  return run_put(transfer, clock, send_limit, reply_limit, follow_sent, std::move(stop));
}

}  // namespace tn::import
