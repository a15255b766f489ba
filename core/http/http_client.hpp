#pragma once
// Our HTTP layer on libcurl. One shared `HttpClient` carries the settings every request gets
// (user agent, connect and read limits, HTTPS only), a share handle through which the
// connection cache, DNS cache and TLS sessions are reused by every thread, and the curl handles
// that finished transfers left for the next ones. A `Transfer` runs one request in a curl multi
// loop of its own: it wakes at least once per tick to check the stop token, the read limit and the
// caller's watchdog, and streams a request body on demand. API calls use `send`; the object PUT
// builds a `Transfer` with a body source and a tick.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/url.hpp"

namespace tn::http {

using Millis = std::chrono::milliseconds;

struct HttpSettings {
  std::string user_agent;         // empty: no User-Agent header
  std::optional<Millis> connect;  // connection and TLS handshake; none: curl's default
  // How long a request may go with nothing moving either way: no request body byte sent, no
  // reply byte received (the wait for the reply head included).
  std::optional<Millis> read;
  // Plain http is refused before anything is sent, by the fallback client too ...
  bool https_only = true;
  // ... except to a loopback host ("127.0.0.1", "localhost", "[::1]"): for the stand-in servers
  // of the test build, or a program whose own default base is such a host. Never in the shipped
  // program, where a URL handed out by a server could otherwise reach a local service.
  bool loopback_http = false;

  // User agent "Threadnest-Desktop/<version>", connect 20 s, read 120 s, no plain http.
  static HttpSettings shipped();
  // No user agent, no timeouts; still HTTPS only.
  static HttpSettings fallback();
};

struct HttpHeader {
  std::string name;
  std::string value;
  bool sensitive = false;  // kept out of every log and debug output

  bool operator==(const HttpHeader&) const = default;
};

// Why a request produced no reply head, or why its body stopped.
struct TransportFailure {
  enum class Cause {
    Connect,   // the connection could not be opened (refused, unresolved, TLS, connect limit)
    Timeout,   // the read limit or the request's own time limit ran out
    Refused,   // refused before sending: bad URL, non-HTTPS scheme, invalid header value
    Stopped,   // the stop token was set
    Aborted,   // the caller's tick asked to end the transfer
    TooLarge,  // the reply body is, or is announced to be, larger than the request allows
    Other,     // any other broken transfer
  };
  Cause cause = Cause::Other;
  std::string detail;  // for logs; never holds URLs with secrets or header values

  bool operator==(const TransportFailure&) const = default;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;                        // sent whole unless a body source is given
  std::optional<Millis> time_limit;        // the whole request; none: no limit
  std::optional<TransportFailure> failed;  // a request already known to be unsendable
  // The URL's path goes out byte for byte, "." and ".." segments and all: storage URLs are
  // signed exactly as handed out, and a tidied path is another object.
  bool path_as_is = false;
  long max_redirects = 0;  // 0: a redirect is the reply; else at most this many, to HTTPS only
  // The most reply body bytes taken: a longer body, or a head announcing one, ends the transfer
  // (Cause::TooLarge as the body's failure) without reading further. None: no bound.
  std::optional<std::uint64_t> max_body;

  static HttpRequest get(std::string url);
  static HttpRequest post(std::string url, std::string content_type, std::string body);

  // Replaces a header of that name (case-insensitive); a value with a control byte (below 32
  // other than tab, or 127) puts the request in the failed state instead.
  HttpRequest& set_header(std::string name, std::string value, bool sensitive = false);
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;  // of the final reply, in arrival order, names as sent
  std::string body;
  // Set when the body broke off after the head had come; the body is then partial.
  std::optional<TransportFailure> body_failure;

  bool success() const { return status >= 200 && status <= 299; }
  bool body_complete() const { return !body_failure; }
  // The first header of that name (case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

class HttpClient {
 public:
  // Builds a client with these settings, or says why it cannot.
  static std::expected<std::shared_ptr<HttpClient>, std::string> build(HttpSettings settings);
  // The shipped settings, or the fallback client when those cannot be applied; both with the
  // given plain-http rule for loopback hosts.
  static std::shared_ptr<HttpClient> build_shipped(bool loopback_http = false);

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpSettings& settings() const { return settings_; }

  struct Shared;      // the curl share handle and its locks
  struct HandlePool;  // idle curl handles, each a multi handle with its easy handle

  // How many connections the client keeps open at most, busy and idle together: room for every
  // upload and batch of a run at its most, so that a busy run does not close connections it is
  // about to use again.
  static constexpr long kKeptConnections = 32;
  // How many idle handles are kept for later transfers.
  static constexpr std::size_t kIdleHandles = 32;

  // How many handles wait in the pool now (for tests).
  std::size_t idle_handles() const;

 private:
  HttpClient(HttpSettings settings, std::unique_ptr<Shared> shared);
  friend class Transfer;

  HttpSettings settings_;
  std::unique_ptr<Shared> shared_;
  // After `shared_`, so that it goes first: its easy handles still use the share handle.
  std::unique_ptr<HandlePool> handles_;
};

// A request body handed over piece by piece while the transfer runs.
class BodySource {
 public:
  enum class State { Data, End, Wait, Error };
  struct Piece {
    State state = State::End;
    std::size_t size = 0;  // bytes written into the buffer, for Data
  };
  virtual ~BodySource() = default;
  // Called on the transfer's thread; must not block. Wait pauses the upload until the next
  // tick or `Transfer::wake`; Error (or an exception) breaks the transfer as "transfer".
  virtual Piece read(std::span<char> buffer) = 0;
};

class Transfer {
 public:
  Transfer(std::shared_ptr<const HttpClient> client, HttpRequest request);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Streams the body from the source instead of `request.body`; `length` goes out as the
  // content length. The source must outlive `run`.
  void stream_body(BodySource& source, std::uint64_t length);
  // Calls `on_tick` at least once per `interval` while the request is open; returning false
  // ends the transfer with Cause::Aborted.
  void on_tick(Millis interval, std::function<bool()> on_tick);
  // Hands the reply body to `sink` piece by piece instead of keeping it (with the status of the
  // reply it belongs to); returning false, or throwing, ends the transfer as a broken body.
  void receive_body(std::function<bool(std::uint16_t status, std::string_view piece)> sink);
  // Leaves the read limit out: for a request whose own watchdog guards the wait.
  void without_read_limit();
  // Thread-safe: the body source has more bytes; the loop resumes without waiting for a tick.
  void wake();
  // The body length the final reply's head announced (Content-Length); none before the head, or
  // when it announced none. Meant to be read from the body sink.
  std::optional<std::uint64_t> announced_length() const;
  // The request body bytes sent so far. Meant to be read from the tick hook.
  std::uint64_t bytes_sent() const;

  // Runs the request to its end on the calling thread. An error means no reply head came.
  std::expected<HttpResponse, TransportFailure> run(std::stop_token stop = {});

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Sends a request with the client's settings and reads the reply whole.
std::expected<HttpResponse, TransportFailure> send(const std::shared_ptr<const HttpClient>& client, HttpRequest request,
                                                   std::stop_token stop = {});

// The URL as a log may show it: scheme, host, port and path; the query and fragment (where a
// presigned URL keeps its signature) and any user information are left out.
std::string loggable_url(std::string_view url);

// The text as one URL path segment: letters, digits, "-", "_", "." and "~" stay, every other
// byte becomes %XX.
std::string path_segment(std::string_view text);

}  // namespace tn::http
