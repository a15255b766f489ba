#pragma once
// The stand-in for the maker's cloud: one HTTP/1.1 server on 127.0.0.1 that answers every
// endpoint the program uses (import jobs with tickets, completion, status pages and retry; the
// USB file list; PUT and GET of objects at the URLs it hands out), keeps its jobs, keys and
// objects in memory, logs every request with its head as it came, and takes per-endpoint, per-call
// fault scripts. Our own socket server rather than a library one, because most faults (a stall
// while the body comes in, a head that never comes, a dropped connection, a reply cut in the
// middle) need the socket in hand. Delays and stalls are real waits: keep them short in tests.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/api/records.hpp"
#include "core/http/http_client.hpp"

namespace tn::test {

using Millis = std::chrono::milliseconds;

enum class Endpoint {
  CreateJob,  // POST /api/import/jobs
  Tickets,    // POST /api/import/jobs/{id}/urls
  Complete,   // POST /api/import/jobs/{id}/complete
  Status,     // GET  /api/import/jobs/{id}[?after=N]
  Retry,      // POST /api/import/jobs/{id}/retry
  UsbFiles,   // POST /api/desktop/usb/files
  PutObject,  // PUT  /objects/...
  GetObject,  // GET  /objects/...
  Download,   // GET  /downloads/... (release manifests and packages)
  Other,
};
std::string_view endpoint_name(Endpoint endpoint);

// A reply the stand-in holds back until the test lets it go. The request has been handled (a job
// created, a status read) by the time it is held; a stopping stand-in lets every hold go.
class Hold {
 public:
  void release();
  // Waits until a request is held here; false when none came within `limit`.
  bool wait_held(Millis limit = std::chrono::seconds(30));

  // The stand-in's side: notes the request and waits for the release while `keep_waiting` holds.
  void hold(const std::function<bool()>& keep_waiting);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

// What to do to one call of an endpoint. Fields left at their defaults change nothing.
struct Fault {
  std::optional<int> status;                                 // answer with this status instead ...
  std::optional<std::string> body;                           // ... and/or this body (malformed, duplicate keys, ...)
  std::vector<std::pair<std::string, std::string>> headers;  // extra reply headers
  Millis delay_head{0};                                      // wait this long before the reply head
  std::optional<std::size_t> stall_request_after;            // stop reading the request body after n bytes
  Millis stall_request{0};                                   // ... for this long
  std::optional<std::size_t> stall_reply_after;              // send n body bytes, then wait ...
  Millis stall_reply{0};                                     // ... this long before the rest
  bool drop = false;                                         // close the connection without any answer
  bool drop_after_head = false;                              // send the head and half the body, then close
  std::optional<std::size_t> reply_piece;                    // send the body in pieces of this many bytes
  std::optional<std::string> content_length;                 // announce this length, send the body, close
  bool no_length = false;                                    // send the body without a length, then close
  std::optional<std::string> etag;                           // PUT: this ETag header instead of the real one
  bool no_etag = false;                                      // PUT: no ETag header at all
  bool skip_handler = false;                                 // answer without touching the stand-in's state
  std::function<void()> before_head;                         // run on the server's thread before the reply head
  std::shared_ptr<Hold> hold;                                // hold the reply until the test releases it
  std::optional<std::size_t> slow_request_piece;             // read the body this many bytes at a time ...
  Millis slow_request_pause{0};                              // ... with this pause after each piece ...
  std::size_t slow_request_bytes = 0;                        // ... for its first n bytes; the rest at once

  static Fault answer(int status, std::optional<std::string> body = std::nullopt) {
    Fault f;
    f.status = status;
    f.body = std::move(body);
    return f;
  }
  static Fault reply_body(std::string body) {
    Fault f;
    f.body = std::move(body);
    return f;
  }
  static Fault delayed(Millis delay) {
    Fault f;
    f.delay_head = delay;
    return f;
  }
  static Fault dropped() {
    Fault f;
    f.drop = true;
    return f;
  }
};

struct RecordedRequest {
  Endpoint endpoint = Endpoint::Other;
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string head;  // the head as it came, up to and including the blank line

  std::optional<std::string> header(std::string_view name) const;
  // The bytes as they came: head and body.
  std::string raw() const { return head + body; }
};

// A verdict the server gives a reported file.
struct Verdict {
  std::string result;  // "verified", "later", "retry", or a failure word
  std::optional<std::string> reason;
};

struct StoredFile {
  std::string rel_path;
  std::string sha256;
  std::uint64_t size = 0;
  std::string state = "waiting";  // waiting, uploaded, verified, failed
  std::string reason;             // for failed
  std::string etag;               // of the stored object
  std::string object_id;          // the ticket's aadObjectId
  std::uint64_t encrypted_size = 0;
};

struct StandInJob {
  std::string id;
  std::string client_job_id;
  std::string root_name;
  bool keep_root = false;
  std::vector<StoredFile> files;
  std::vector<std::uint8_t> data_key;
  std::uint64_t chunk_size = 0;
  std::string ndjson;  // the creation body as it came
};

class StandInCloud {
 public:
  // Starts listening on 127.0.0.1 at `port` (0: any free port).
  explicit StandInCloud(std::uint16_t port = 0);
  ~StandInCloud();
  StandInCloud(const StandInCloud&) = delete;
  StandInCloud& operator=(const StandInCloud&) = delete;

  std::uint16_t port() const;
  std::string base() const;  // "http://127.0.0.1:<port>"

  // ---- settings (set before the calls they affect)
  void set_token(std::string token);           // the bearer token the API accepts
  void set_job_id_prefix(std::string prefix);  // server job ids are prefix + counter
  void set_chunk_size(std::uint64_t chunk_size);
  void set_data_key_base64(std::optional<std::string> text);  // what "dataKey" says
  void refuse_jobs(std::optional<api::Refused> refused);      // creation answers a refusal
  // As the maker's server does: a creation with a client job id it knows answers that job (its
  // id, key and files; files beyond those it has are added). Off by default: every creation
  // makes a new job.
  void set_one_job_per_client_id(bool one);
  void set_tickets_per_call(std::size_t n);  // 0: all waiting files
  void set_failure_page_size(std::size_t n);
  void set_usb_page_size(std::size_t n);
  // How the server checks a stored object; by default it decrypts it with the job's key and
  // compares the plain bytes' SHA-256 with the one the job listed.
  using ObjectCheck = std::function<bool(const StandInJob&, std::int64_t idx, std::string_view object)>;
  void set_object_check(ObjectCheck check);
  // Leaves the server's own check of reported objects (decrypting each and comparing its SHA-256)
  // for `run_later_checks`: a completion call then takes an object of the right size whose
  // ETag matches as verified. For benchmarks, whose other side sends plain objects that nobody
  // decrypts, so that the check runs after the clock has stopped rather than inside our time.
  void set_check_later(bool later);
  struct LaterChecks {
    std::size_t checked = 0;
    std::size_t bad = 0;  // objects that fail the check
  };
  // Runs the checks left for later on every core, and forgets them.
  LaterChecks run_later_checks();
  // The object size the server expects for a plain size and chunk size (the object format's).
  using SizeRule = std::function<std::uint64_t(std::uint64_t size, std::uint64_t chunk_size)>;
  void set_size_rule(SizeRule rule);

  // ---- scripts: consumed one entry per call, in order
  void script(Endpoint endpoint, std::vector<Fault> faults);
  void script_verdicts(std::int64_t idx, std::vector<Verdict> verdicts);
  // Completion replies with these counts (and `finished`) instead of the real ones.
  void script_complete_counts(std::vector<std::pair<api::Counts, bool>> counts);

  // ---- USB file list
  void add_usb_item(api::UsbItem item, std::string object);  // getUrl is filled in
  std::vector<std::uint8_t> usb_data_key() const;

  // ---- the download site: `path` ("/downloads/linux/latest.json") answers these bytes
  void serve_download(std::string path, std::string bytes);

  // ---- what happened
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(Endpoint endpoint) const;
  std::size_t count(Endpoint endpoint) const;
  std::size_t count() const;  // every request
  void clear_requests();
  std::size_t connections_accepted() const;
  std::optional<StandInJob> job(std::string_view server_job_id) const;
  std::vector<StandInJob> jobs() const;
  std::optional<std::string> object(std::string_view server_job_id, std::int64_t idx) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The shipped HTTP settings, with plain http to the stand-in's loopback host let through.
http::HttpSettings stand_in_http_settings();

// A whole TNE1 object of the plain bytes, as the program's upload would write it.
std::string tne1_object(std::span<const std::uint8_t> key, std::uint64_t chunk_size, std::string_view object_id,
                        std::string_view plain);
// The lower-case hex SHA-256 of the bytes, as the scan lists it.
std::string sha256_hex(std::string_view bytes);

}  // namespace tn::test
