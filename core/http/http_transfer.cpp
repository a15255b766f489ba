// One transfer: a request in a curl multi loop of its own, with its callbacks.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "core/http/http_client.hpp"
#include "core/http/transport_parts.hpp"
#include "core/http/url.hpp"

namespace tn::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kStreamedBodyBuffer = 256 * 1024;

// A Content-Length value; none when it is not one plain decimal number that fits.
std::optional<std::uint64_t> parse_length(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::uint64_t length = 0;
  for (char c : value) {
    if (c < '0' || c > '9' || length > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return length;
}

// What a caught exception says, for a log.
std::string exception_text(std::exception_ptr caught) {
  try {
    std::rethrow_exception(std::move(caught));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

struct Transfer::State {
  std::shared_ptr<const HttpClient> client;
  HttpRequest request;
  BodySource* source = nullptr;
  std::uint64_t length = 0;
  Millis tick{0};
  std::function<bool()> tick_hook;
  std::function<bool(std::uint16_t, std::string_view)> body_sink;
  bool read_limit = true;

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool reused = false;
  bool reusable = true;  // false once curl ended the transfer with an error
  curl_slist* headers = nullptr;
  std::uint64_t body_bytes = 0;

  HttpResponse response;
  bool head_done = false;
  bool connected = false;
  bool paused = false;
  std::optional<TransportFailure> source_failure;
  std::optional<TransportFailure> sink_failure;
  Clock::time_point last_activity;

  ~State() {
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    client->handles_->give_back({multi, easy}, reusable);
    if (headers) curl_slist_free_all(headers);
  }

  // No exception may leave a callback into curl: each one catches, notes why, and ends the transfer.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<State*>(self_ptr);
    try {
      return self->header_line(std::string_view(data, size * count));
    } catch (...) {
      self->sink_failure =
          failure(TransportFailure::Cause::Other, "reply head failed: " + exception_text(std::current_exception()));
      return 0;
    }
  }

  std::size_t header_line(std::string_view line) {
    const std::size_t n = line.size();
    last_activity = Clock::now();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new head: an interim 1xx reply's headers are not kept.
      response.headers.clear();
      return n;
    }
    if (line.empty()) {
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {
        head_done = true;
        response.status = static_cast<std::uint16_t>(code);
        // A body announced beyond the bound is not waited for.
        const auto announced = response.header("content-length");
        const auto length = announced ? parse_length(*announced) : std::nullopt;
        if (request.max_body && length && *length > *request.max_body) {
          sink_failure = failure(TransportFailure::Cause::TooLarge,
                                 fmt::format("the reply announces {} bytes, more than {}", *length, *request.max_body));
          return 0;
        }
      }
      return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    response.headers.push_back({std::string(line.substr(0, colon)), std::string(value), false});
    return n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<State*>(self_ptr);
    try {
      return self->body_piece(std::string_view(data, size * count));
    } catch (...) {
      self->sink_failure =
          failure(TransportFailure::Cause::Other, "reply body failed: " + exception_text(std::current_exception()));
      return 0;
    }
  }

  std::size_t body_piece(std::string_view piece) {
    last_activity = Clock::now();
    if (request.max_body && piece.size() > *request.max_body - body_bytes) {
      sink_failure = failure(TransportFailure::Cause::TooLarge,
                             fmt::format("the reply body is longer than {} bytes", *request.max_body));
      return 0;
    }
    body_bytes += piece.size();
    if (body_sink) {
      if (!body_sink(response.status, piece)) {
        sink_failure = failure(TransportFailure::Cause::Other, "reply body refused");
        return 0;
      }
      return piece.size();
    }
    response.body.append(piece);
    return piece.size();
  }

  static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<State*>(self_ptr);
    BodySource::Piece piece;
    try {
      piece = self->source->read(std::span<char>(buffer, size * count));
    } catch (...) {
      self->source_failure =
          failure(TransportFailure::Cause::Other, "request body failed: " + exception_text(std::current_exception()));
      return CURL_READFUNC_ABORT;
    }
    switch (piece.state) {
      case BodySource::State::Data: self->last_activity = Clock::now(); return piece.size;
      case BodySource::State::End: return 0;
      case BodySource::State::Wait: self->paused = true; return CURL_READFUNC_PAUSE;
      case BodySource::State::Error:
        self->source_failure = failure(TransportFailure::Cause::Other, "request body failed");
        return CURL_READFUNC_ABORT;
    }
    return CURL_READFUNC_ABORT;
  }

  static int on_connected(void* self_ptr, char*, char*, int, int) {
    static_cast<State*>(self_ptr)->connected = true;
    return CURL_PREREQFUNC_OK;
  }

  std::optional<TransportFailure> prepare();
  bool set_options();
  TransportFailure classify(CURLcode code) const;
  std::expected<HttpResponse, TransportFailure> finish(std::optional<TransportFailure> broke);
};

std::optional<TransportFailure> Transfer::State::prepare() {
  using Cause = TransportFailure::Cause;
  if (request.failed) return request.failed;
  const auto url = written_plainly(request.url) ? parse_url(request.url) : std::nullopt;
  if (!url || !url->host || url->host->empty()) return failure(Cause::Refused, "unusable URL");
  const bool https = url->scheme == "https";
  const bool http = url->scheme == "http";
  if (!https && !http) return failure(Cause::Refused, "unsupported scheme");
  // The token and streamed bodies go only over TLS; plain http serves loopback tests alone.
  if (http && client->settings().https_only && !(client->settings().loopback_http && is_loopback_http(*url))) {
    return failure(Cause::Refused, "plain http refused");
  }
  if (!multi || !easy) return failure(Cause::Other, "curl init failed");

  std::vector<std::string> lines;
  for (const auto& h : request.headers) lines.push_back(h.name + ": " + h.value);
  // curl's own additions are left out unless the request asks for them.
  for (std::string_view own : {"accept", "expect", "content-type"}) {
    if (!request.header(own)) lines.push_back(std::string(own) + ":");
  }
  for (const auto& line : lines) {
    curl_slist* next = curl_slist_append(headers, line.c_str());
    if (!next) return failure(Cause::Other, "header list");
    headers = next;
  }

  if (!set_options()) {
    if (!reused) return failure(Cause::Other, "curl refused an option");
    // A kept handle may still refuse what a fresh one takes; this transfer gets a fresh one.
    curl_easy_cleanup(easy);
    easy = curl_easy_init();
    reused = false;
    if (!easy) return failure(Cause::Other, "curl init failed");
    if (!set_options()) return failure(Cause::Other, "curl refused an option");
  }
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return failure(Cause::Other, "curl multi");
  return std::nullopt;
}

bool Transfer::State::set_options() {
  const HttpSettings& settings = client->settings();
  auto set = [&](CURLoption opt, auto value) { return curl_easy_setopt(easy, opt, value) == CURLE_OK; };
  bool ok = set(CURLOPT_URL, request.url.c_str()) && set(CURLOPT_NOSIGNAL, 1L) && set(CURLOPT_FOLLOWLOCATION, 0L) &&
            set(CURLOPT_PROTOCOLS_STR, "http,https") && set(CURLOPT_HEADERFUNCTION, &State::on_header) &&
            set(CURLOPT_HEADERDATA, this) && set(CURLOPT_WRITEFUNCTION, &State::on_body) &&
            set(CURLOPT_WRITEDATA, this) && set(CURLOPT_PREREQFUNCTION, &State::on_connected) &&
            set(CURLOPT_PREREQDATA, this);
  if (client->shared_ && client->shared_->share) ok = ok && set(CURLOPT_SHARE, client->shared_->share);
  if (!settings.user_agent.empty()) ok = ok && set(CURLOPT_USERAGENT, settings.user_agent.c_str());
  if (settings.connect) ok = ok && set(CURLOPT_CONNECTTIMEOUT_MS, long(settings.connect->count()));
  if (request.time_limit) ok = ok && set(CURLOPT_TIMEOUT_MS, long(request.time_limit->count()));
  if (request.path_as_is) ok = ok && set(CURLOPT_PATH_AS_IS, 1L);
  if (request.max_redirects > 0) {
    ok = ok && set(CURLOPT_FOLLOWLOCATION, 1L) && set(CURLOPT_MAXREDIRS, request.max_redirects) &&
         set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  // A streamed body is usually a large one: larger reads mean fewer passes through the loop.
  if (body_sink) ok = ok && set(CURLOPT_BUFFERSIZE, kStreamedBodyBuffer);

  if (source) {
    // A streamed body comes in pieces of up to 64 KiB, several of them ready at a time: a larger
    // buffer than curl's 64 KiB lets one read take them all and one send carry them.
    ok = ok && set(CURLOPT_UPLOAD, 1L) && set(CURLOPT_READFUNCTION, &State::on_read) && set(CURLOPT_READDATA, this) &&
         set(CURLOPT_INFILESIZE_LARGE, curl_off_t(length)) && set(CURLOPT_UPLOAD_BUFFERSIZE, kStreamedBodyBuffer);
    if (request.method != "PUT") ok = ok && set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET" && request.body.empty()) {
    ok = ok && set(CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    ok = ok && set(CURLOPT_NOBODY, 1L);
  } else {
    ok = ok && set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size())) &&
         set(CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST") ok = ok && set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  return ok && set(CURLOPT_HTTPHEADER, headers);
}

TransportFailure Transfer::State::classify(CURLcode code) const {
  using Cause = TransportFailure::Cause;
  std::string detail = curl_easy_strerror(code);
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE: return failure(Cause::Connect, std::move(detail));
    case CURLE_OPERATION_TIMEDOUT:
      // curl reports its connect limit as a timeout too; before the connection stood it is one.
      return failure(connected ? Cause::Timeout : Cause::Connect, std::move(detail));
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return failure(Cause::Refused, std::move(detail));
    default: return failure(Cause::Other, std::move(detail));
  }
}

std::expected<HttpResponse, TransportFailure> Transfer::State::finish(std::optional<TransportFailure> broke) {
  if (!head_done) {
    if (broke) return std::unexpected(*broke);
    return std::unexpected(failure(TransportFailure::Cause::Other, "no reply head"));
  }
  response.body_failure = std::move(broke);
  return std::move(response);
}

Transfer::Transfer(std::shared_ptr<const HttpClient> client, HttpRequest request) : state_(std::make_unique<State>()) {
  state_->client = std::move(client);
  state_->request = std::move(request);
  // Taken here, not when the transfer runs, so that `wake` from another thread always finds the
  // multi handle.
  global_init();
  const auto handles = state_->client->handles_->take();
  state_->multi = handles.multi;
  state_->easy = handles.easy;
  state_->reused = handles.reused;
}

Transfer::~Transfer() = default;

void Transfer::stream_body(BodySource& source, std::uint64_t length) {
  state_->source = &source;
  state_->length = length;
}

void Transfer::on_tick(Millis interval, std::function<bool()> hook) {
  state_->tick = std::max(interval, Millis(1));
  state_->tick_hook = std::move(hook);
}

void Transfer::without_read_limit() { state_->read_limit = false; }

void Transfer::receive_body(std::function<bool(std::uint16_t status, std::string_view piece)> sink) {
  state_->body_sink = std::move(sink);
}

std::optional<std::uint64_t> Transfer::announced_length() const {
  if (!state_->head_done) return std::nullopt;
  auto value = state_->response.header("content-length");
  if (!value) return std::nullopt;
  return parse_length(*value);
}

std::uint64_t Transfer::bytes_sent() const {
  curl_off_t sent = 0;
  if (state_->easy == nullptr || curl_easy_getinfo(state_->easy, CURLINFO_SIZE_UPLOAD_T, &sent) != CURLE_OK) return 0;
  return sent < 0 ? 0 : static_cast<std::uint64_t>(sent);
}

void Transfer::wake() {
  if (state_->multi) curl_multi_wakeup(state_->multi);
}

std::expected<HttpResponse, TransportFailure> Transfer::run(std::stop_token stop) {
  using Cause = TransportFailure::Cause;
  State& s = *state_;
  // A transfer refused before it ran leaves nothing in the handles that a reset does not clear.
  if (auto refused = s.prepare()) return std::unexpected(*refused);

  std::stop_callback wake_on_stop(stop, [this] { wake(); });
  const bool use_read = s.read_limit && s.client->settings().read.has_value();
  const Millis read = s.client->settings().read.value_or(Millis::zero());
  s.last_activity = Clock::now();
  Clock::time_point next_tick = s.last_activity + s.tick;
  // A large request body on a slow link takes long to send: every byte that leaves counts as
  // the connection moving, as every byte that comes does.
  std::uint64_t sent_seen = 0;

  while (true) {
    int running = 0;
    if (curl_multi_perform(s.multi, &running) != CURLM_OK) {
      s.reusable = false;
      return s.finish(failure(Cause::Other, "curl multi failed"));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(s.multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      if (msg->data.result == CURLE_OK) return s.finish(std::nullopt);
      s.reusable = false;
      if (s.source_failure) return s.finish(s.source_failure);
      if (s.sink_failure) return s.finish(s.sink_failure);
      return s.finish(s.classify(msg->data.result));
    }
    if (stop.stop_requested()) return s.finish(failure(Cause::Stopped, "stopped"));

    const auto now = Clock::now();
    if (s.tick_hook && now >= next_tick) {
      if (!s.tick_hook()) return s.finish(failure(Cause::Aborted, "ended by its watchdog"));
      next_tick = now + s.tick;
    }
    if (use_read) {
      if (const std::uint64_t sent = bytes_sent(); sent != sent_seen) {
        sent_seen = sent;
        s.last_activity = now;
      }
      if (now - s.last_activity >= read) return s.finish(failure(Cause::Timeout, "read limit"));
    }
    // Sleep until the socket moves, a wake, the next tick or the read deadline; a paused body
    // is retried at least every 10 ms.
    Millis wait(1000);
    if (s.tick_hook) wait = std::min(wait, std::chrono::ceil<Millis>(next_tick - now));
    if (use_read) wait = std::min(wait, std::chrono::ceil<Millis>(s.last_activity + read - now));
    if (s.paused) wait = std::min(wait, Millis(10));
    wait = std::max(wait, Millis(1));
    curl_multi_poll(s.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);

    if (s.paused) {
      // Resumed only after the sleep: curl runs an unpaused transfer at once, so resuming before
      // it would ask an empty source again and again without ever sleeping. A wake that came
      // between the source's Wait and the sleep is not lost: it ends the sleep at once.
      s.paused = false;
      curl_easy_pause(s.easy, CURLPAUSE_CONT);
    }
  }
}

std::expected<HttpResponse, TransportFailure> send(const std::shared_ptr<const HttpClient>& client, HttpRequest request,
                                                   std::stop_token stop) {
  Transfer transfer(client, std::move(request));
  return transfer.run(std::move(stop));
}

}  // namespace tn::http
