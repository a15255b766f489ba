/*
 * A loopback HTTP/1.1 server that plays the import and storage service for tests. An acceptor
 * thread gives each connection its own thread, which parses requests and takes the next scripted
 * Fault for the endpoint. It does slow work (a PUT's MD5, opening reported objects) before taking
 * `mutex`, then logs and handles the request under that lock. The reply is written as the fault
 * shapes it. Jobs, stored objects, the request log and scripted faults, verdicts and counts live
 * in Impl under `mutex`, which every public setter and reader also takes. stop wakes pauses, shuts
 * every socket and joins all threads.
 */
#include "tests/support/stand_in_cloud.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/crypto/digest.hpp"
#include "core/http/http_client.hpp"
#include "core/text/base64.hpp"
#include "core/tne1/decoder.hpp"
#include "core/tne1/encryptor.hpp"
#include "core/tne1/format.hpp"

namespace tn::test {
namespace {

using nlohmann::json;

// Sizes are compared first; each byte pair is lowered through unsigned char so bytes above 127
// stay in range for tolower.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A '%' followed by two hex digits becomes one byte ("a%2Fb" gives "a/b"); any other '%',
// including one too near the end, is copied as is.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const std::string hex(s.substr(i + 1, 2));
      if (hex.size() == 2 && std::isxdigit(static_cast<unsigned char>(hex[0])) &&
          std::isxdigit(static_cast<unsigned char>(hex[1]))) {
        out += static_cast<char>(std::stoi(hex, nullptr, 16));
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The first character (the leading '/') is skipped, and parts are decoded after splitting, so an
// encoded slash stays inside its part. "/a/" gives ["a", ""] and "/" gives [""].
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    parts.push_back(percent_decode(path.substr(start, end - start)));
    start = end + 1;
  }
  return parts;
}

std::string md5_hex(std::string_view bytes) {
  auto digest = crypto::Digest::md5();
  digest.update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  return digest.hex();
}

// Maps the counts to the camelCase keys the client reads.
json counts_json(const api::Counts& c) {
  return json{{"total", c.total},       {"toSend", c.to_send}, {"toLink", c.to_link},
              {"verified", c.verified}, {"failed", c.failed},  {"checking", c.checking}};
}

json error_json(std::string_view code, std::string_view message) { return json{{"error", code}, {"message", message}}; }

// A reply carries either `body` or `shared_body`; the send path picks which one to write.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A large body shared with the server's store instead of copied into `body`.
  std::shared_ptr<const std::string> shared_body;

  static Reply json_body(int status, const json& value) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = value.dump();
    return r;
  }
};

// Only the text after the status code; codes not listed get the generic word "Status".
std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

std::string_view endpoint_name(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::CreateJob: return "create";
    case Endpoint::Tickets: return "tickets";
    case Endpoint::Complete: return "complete";
    case Endpoint::Status: return "status";
    case Endpoint::Retry: return "retry";
    case Endpoint::UsbFiles: return "usb";
    case Endpoint::PutObject: return "put";
    case Endpoint::GetObject: return "get";
    case Endpoint::Download: return "download";
    case Endpoint::Other: return "other";
  }
  return "other";
}

namespace {

// A view of the same bytes, with no copy, so `text` must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string sha256_hex(std::string_view bytes) { return crypto::sha256_hex(bytes); }

// Writes the header and then each chunk sealed in index order. Chunk i is the plain bytes from i
// times chunk_size, for the length the encryptor gives, so the last chunk may be short. Throws
// when the encryptor or a seal fails.
std::string tne1_object(std::span<const std::uint8_t> key, std::uint64_t chunk_size, std::string_view object_id,
                        std::string_view plain) {
  auto writer = tne1::Tne1Encryptor::create(key, chunk_size, plain.size(), object_id);
  if (!writer) throw std::runtime_error("stand-in: cannot write a TNE1 object");
  const auto header = writer->header();
  std::string out(header.begin(), header.end());
  for (std::uint64_t i = 0; i < writer->chunk_count(); ++i) {
    const auto chunk = bytes_of(plain.substr(i * chunk_size, writer->chunk_length(i)));
    const auto sealed = writer->encrypt_chunk(i, chunk);
    if (!sealed) throw std::runtime_error("stand-in: cannot seal a chunk");
    out.append(sealed->begin(), sealed->end());
  }
  return out;
}

// The server's own check of a stored object: it opens with the job's key and holds the bytes
// the job listed.
bool object_holds_listed_file(std::span<const std::uint8_t> data_key, const StoredFile& f, std::string_view object) {
  // Decryption is bound to the file's object id and declared size, so an object made for another
  // file or size fails here before any hash is taken.
  const auto plain = tne1::decrypt_object(data_key, f.object_id, f.size, bytes_of(object));
  if (!plain) return false;
  auto digest = crypto::Digest::sha256();
  digest.update(*plain);
  return digest.hex() == f.sha256;
}

using ObjectBytes = std::shared_ptr<const std::string>;

// Work on a request that needs no shared state, done before `mutex` is taken.
struct LookAhead {
  // Left empty for every request that is not a PUT.
  std::string etag;  // a PUT's: the MD5 of its body
  // A completion call's: the result of the server's own check per reported object, valid while
  // the object stored under the file is still that one.
  std::map<std::int64_t, std::pair<ObjectBytes, bool>> checked;
};

// Header names match without regard to case, and the first match wins; a missing header gives
// nullopt.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// The shipped client settings, with plain HTTP to loopback allowed so the client can reach this
// server on 127.0.0.1.
http::HttpSettings stand_in_http_settings() {
  http::HttpSettings settings = http::HttpSettings::shipped();
  settings.loopback_http = true;
  return settings;
}

// The flag is set under the lock and never cleared here, so any later hold on the same Hold
// returns at once.
void Hold::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

// True once some connection has entered hold within `limit`, letting a test know a reply is parked
// before acting.
bool Hold::wait_held(Millis limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return held_; });
}

// held_ is set before waiting and wakes wait_held, so a test can tell when a reply is parked.
void Hold::hold(const std::function<bool()>& keep_waiting) {
  std::unique_lock lock(mutex_);
  held_ = true;
  changed_.notify_all();
  // Looked at in short steps, so that a stopping stand-in lets go without a word from the test.
  while (!released_ && keep_waiting()) changed_.wait_for(lock, std::chrono::milliseconds(20));
}

// Connection bookkeeping is guarded by conn_mutex, the service state by `mutex`, and pauses by
// wait_mutex. No code path here takes `mutex` while holding conn_mutex.
struct StandInCloud::Impl {
  // ---- server
  int listen_fd = -1;
  // The port actually bound; when 0 is asked for, the kernel picks it and start reads it back.
  std::uint16_t port = 0;
  // Read by connection threads without a lock; set under wait_mutex so pause cannot miss it.
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::mutex conn_mutex;
  // `ended` is shared with the connection's thread, so the acceptor can tell which threads have
  // finished and join them.
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  };
  std::vector<Connection> connections;
  // Sockets still open, so stop can shut them and unblock their reads.
  std::set<int> open_fds;
  std::mutex wait_mutex;
  std::condition_variable wait_cv;

  // ---- state, under `mutex`
  mutable std::mutex mutex;
  // Compared with the Authorization header as "Bearer " plus this value.
  std::string token = "test-token";
  std::string job_id_prefix = "job-";
  // Job ids are the prefix plus this counter, which only grows.
  std::uint64_t next_job = 1;
  std::uint64_t chunk_size = 65536;
  // When set, this text is sent as dataKey in place of the job's real key.
  std::optional<std::string> data_key_text;
  std::optional<api::Refused> refusal;
  // When set, a create call with a known clientJobId returns and extends the existing job.
  bool one_job_per_client_id = false;
  // Zero means no limit on the tickets handed out per call.
  std::size_t tickets_per_call = 0;
  std::size_t failure_page_size = 100;
  std::size_t usb_page_size = 100;
  // A test's own check of an object, which replaces the decryption check.
  ObjectCheck object_check;
  // When set, decryption checks are queued and the object is counted good until run_later_checks
  // runs them.
  bool check_later = false;
  // The checks left for later: the job's key, the file as listed and the object reported for it.
  std::vector<std::tuple<std::vector<std::uint8_t>, StoredFile, ObjectBytes>> later_checks;
  SizeRule size_rule = tne1::encrypted_size;
  // Counted under conn_mutex, not `mutex`.
  std::size_t accepted = 0;
  std::map<Endpoint, std::deque<Fault>> faults;
  // Set once anything is scripted: until then a request needs no turn at `mutex` for its fault.
  std::atomic<bool> any_faults{false};
  // Scripted results per file index, for any job, used one per reported entry in order.
  std::map<std::int64_t, std::deque<Verdict>> verdicts;
  // Each pair replaces the counts and the finished flag of one completion reply, first in first
  // out.
  std::deque<std::pair<api::Counts, bool>> complete_counts;
  std::map<std::string, StandInJob> jobs;
  // Object path -> bytes. Shared, so that a completion call can check an object after letting
  // go of `mutex` while a later PUT may replace it, and so that a PUT's object is its logged body.
  std::map<std::string, std::shared_ptr<const std::string>> objects;
  std::map<std::string, std::shared_ptr<const std::string>> downloads;
  std::vector<std::pair<api::UsbItem, std::string>> usb_items;
  std::vector<std::uint8_t> usb_key;
  // Shared with `objects`: a PUT's body is kept once, for the log and as the stored object.
  std::deque<std::shared_ptr<const RecordedRequest>> log;
  // Seeded from random_device, so keys and ticket signatures differ from run to run.
  std::mt19937_64 random{std::random_device{}()};

  // Sleeps, but wakes when the server stops.
  void pause(Millis d) {
    // Returns early for zero or negative times; otherwise sleeps until `d` passes or stop sets
    // `stopping`.
    if (d <= Millis::zero()) return;
    std::unique_lock lock(wait_mutex);
    wait_cv.wait_for(lock, d, [&] { return stopping.load(); });
  }

  void start(std::uint16_t wanted) {
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) throw std::runtime_error("stand-in: socket");
    int one = 1;
    ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Bound to loopback only, so nothing off the machine can reach it.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(wanted);
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd, 64) != 0) {
      ::close(listen_fd);
      throw std::runtime_error("stand-in: bind/listen");
    }
    // Reads back the real port, which matters when `wanted` is 0.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    // The USB key is 32 random bytes, made once per server.
    usb_key.resize(32);
    for (auto& b : usb_key) b = static_cast<std::uint8_t>(random());
    // The acceptor starts last, after the port and key are set.
    acceptor = std::thread([this] { accept_loop(); });
  }

  void stop() {
    {
      std::lock_guard lock(wait_mutex);
      // Set under wait_mutex so a pause that is checking its predicate cannot miss the change and
      // sleep its full time.
      stopping = true;
    }
    wait_cv.notify_all();
    ::shutdown(listen_fd, SHUT_RDWR);
    if (acceptor.joinable()) acceptor.join();
    ::close(listen_fd);
    std::vector<Connection> ending;
    {
      std::lock_guard lock(conn_mutex);
      // Shutting each open socket ends a recv blocked in serve. The threads are then joined
      // outside conn_mutex, because each one takes that lock on its way out.
      for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
      ending.swap(connections);
    }
    for (auto& c : ending) c.thread.join();
  }

  void accept_loop() {
    while (!stopping) {
      // A failure while running is retried; one while stopping ends the loop.
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping) return;
        continue;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(conn_mutex);
      ++accepted;
      // Checked under conn_mutex, so a connection accepted as stop begins is closed here. It
      // cannot slip past the swap in stop.
      if (stopping) {
        ::close(fd);
        return;
      }
      // Threads of closed connections are joined as new ones come, so a long run stays small.
      std::erase_if(connections, [](Connection& c) {
        if (!c.ended->load()) return false;
        c.thread.join();
        return true;
      });
      open_fds.insert(fd);
      Connection connection;
      // The socket is closed under conn_mutex together with its removal from open_fds, so stop
      // never shuts a number that was closed and then reused.
      connection.thread = std::thread([this, fd, ended = connection.ended] {
        try {
          serve(fd);
        } catch (const std::exception&) {
          // A request the stand-in cannot make sense of just ends its connection.
        }
        std::lock_guard inner(conn_mutex);
        open_fds.erase(fd);
        ::close(fd);
        ended->store(true);
      });
      connections.push_back(std::move(connection));
    }
  }

  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; partial
      // sends are resumed, and zero or an error gives false.
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads into `buffer` until it holds at least `size` bytes; false at end of stream. Reads go
  // straight into `buffer`, which a body sent with its head then leaves only once, for the body.
  static bool fill(int fd, std::string& buffer, std::size_t size) {
    // Each read asks for up to 16 KiB, so the buffer may end up holding more than `size`, such as
    // the start of the next request.
    constexpr std::size_t kPiece = 16384;
    while (buffer.size() < size) {
      const std::size_t have = buffer.size();
      ssize_t n = 0;
      // The buffer grows by one piece, recv writes into the tail, and only the bytes actually
      // received are kept.
      buffer.resize_and_overwrite(have + kPiece, [&](char* out, std::size_t) {
        n = ::recv(fd, out + have, kPiece, 0);
        return have + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
      });
      if (n <= 0) return false;
    }
    return true;
  }

  // Has the kernel fill in the fresh pages of a body in one call. Touched one by one, each page
  // of every stored object was a fault of its own, which cost more than the copy that touched it.
  static void populate(char* at, std::size_t size) {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // The start is rounded up and the end rounded down to whole pages inside the body. With
    // 4096-byte pages, at 0x1010 and size 0x3000, this advises 0x2000 to 0x4000, two pages.
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(at) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(at) + size) & ~(page - 1);
    // Where the kernel cannot (before Linux 5.14), the pages are faulted in as before.
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
  }

  // Reads a body of `length` bytes: what `buffer` holds from `from` on, then the rest straight into the
  // body's own storage, sized once. Grown piece by piece as reads come, a large object's string
  // was copied and page-faulted again at every doubling, which cost the stand-in more than all
  // else it does with the object.
  static bool read_body(int fd, std::string& buffer, std::size_t from, std::size_t length, std::string& body) {
    // `have` counts the body bytes that arrived after the head.
    const std::size_t have = buffer.size() - from;
    if (have >= length) {
      // When the buffer is exactly this body, it is moved instead of copied.
      if (from == 0 && have == length) {
        body = std::exchange(buffer, std::string());
      } else {
        // Otherwise the head and this body are erased, keeping any bytes of a next request sent on
        // the same connection.
        body.assign(buffer, from, length);
        buffer.erase(0, from + length);
      }
      return true;
    }
    bool complete = true;
    // The body is sized once to `length`. The buffered part is copied in and the rest is received
    // straight into place.
    body.resize_and_overwrite(length, [&](char* out, std::size_t size) {
      populate(out, size);
      std::memcpy(out, buffer.data() + from, have);
      std::size_t got = have;
      while (got < size) {
        const ssize_t n = ::recv(fd, out + got, size - got, 0);
        // At end of stream the body keeps only what arrived, and the false return makes serve drop
        // the connection.
        if (n <= 0) {
          complete = false;
          return got;
        }
        got += static_cast<std::size_t>(n);
      }
      return size;
    });
    // Everything after `from` was body here, so the buffer holds nothing of the next request.
    buffer.clear();
    return complete;
  }

  // Job routes are matched on decoded parts: "POST /api/import/jobs" creates, "GET
  // /api/import/jobs/{id}" is status, and urls, complete or retry after the id are POSTs. Any
  // other method on /objects/ is Other.
  static Endpoint classify(std::string_view method, std::string_view path) {
    const auto parts = split_path(path);
    if (parts.size() >= 3 && parts[0] == "api" && parts[1] == "import" && parts[2] == "jobs") {
      if (parts.size() == 3 && method == "POST") return Endpoint::CreateJob;
      if (parts.size() == 4 && method == "GET") return Endpoint::Status;
      if (parts.size() == 5 && method == "POST") {
        if (parts[4] == "urls") return Endpoint::Tickets;
        if (parts[4] == "complete") return Endpoint::Complete;
        if (parts[4] == "retry") return Endpoint::Retry;
      }
    }
    if (path == "/api/desktop/usb/files" && method == "POST") return Endpoint::UsbFiles;
    if (path.starts_with("/downloads/") && method == "GET") return Endpoint::Download;
    if (path.starts_with("/objects/")) {
      if (method == "PUT") return Endpoint::PutObject;
      if (method == "GET") return Endpoint::GetObject;
    }
    return Endpoint::Other;
  }

  void serve(int fd) {
    std::string buffer;
    // One request per pass, so a kept-alive connection serves several in turn.
    while (!stopping) {
      // The head.
      std::size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        // Asking for one byte more than is held makes fill read one more piece before the head end
        // is searched again.
        if (!fill(fd, buffer, buffer.size() + 1)) return;
      }
      RecordedRequest request;
      // The head stays in `buffer` until the body is read, so that body bytes that came with it
      // are copied once, into the body.
      const std::size_t body_start = head_end + 4;
      std::string head = buffer.substr(0, body_start);
      std::size_t line_end = head.find("\r\n");
      {
        const std::string line = head.substr(0, line_end);
        const auto sp1 = line.find(' ');
        const auto sp2 = line.rfind(' ');
        // The request line needs two distinct spaces; otherwise the connection ends without a
        // reply.
        if (sp1 == std::string::npos || sp2 == sp1) return;
        request.method = line.substr(0, sp1);
        request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      }
      std::size_t pos = line_end + 2;
      // Lines without a colon are skipped, and leading spaces and tabs are trimmed from values,
      // but trailing ones are kept.
      while (pos < head_end) {
        const std::size_t end = head.find("\r\n", pos);
        const std::string line = head.substr(pos, end - pos);
        pos = end + 2;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        request.headers.emplace_back(line.substr(0, colon), value);
      }
      const std::string path = request.target.substr(0, request.target.find('?'));
      request.endpoint = classify(request.method, path);
      // The fault is taken before the body is read, so its stall and slow settings can shape how
      // the body is received.
      Fault fault = next_fault(request.endpoint);

      // The body, with a stall where the script asks for one.
      std::size_t length = 0;
      // Only Content-Length marks a body: without it the body is empty, and a value stoull cannot
      // parse throws, which ends the connection.
      if (auto cl = request.header("content-length")) length = std::stoull(*cl);
      // Reads the first N body bytes and then pauses, but only when N is less than the declared
      // length.
      if (fault.stall_request_after && *fault.stall_request_after < length) {
        const std::size_t first = *fault.stall_request_after;
        if (buffer.size() < body_start + first && !fill(fd, buffer, body_start + first)) return;
        pause(fault.stall_request);
      }
      // 100 Continue is sent for any Expect header, whatever its value, and only after a request
      // stall.
      if (request.header("expect")) send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
      // With a piece of 1000 and slow_request_bytes 2500, reads end at 1000, 2000 and 2500 body
      // bytes, with a pause after each.
      if (fault.slow_request_piece && *fault.slow_request_piece > 0) {
        // A slow link: the body comes in a piece at a time, as the stand-in takes it.
        const std::size_t slow_end = body_start + std::min(fault.slow_request_bytes, length);
        for (std::size_t want = body_start; want < slow_end;) {
          want = std::min(want + *fault.slow_request_piece, slow_end);
          if (buffer.size() < want && !fill(fd, buffer, want)) return;
          pause(fault.slow_request_pause);
          if (stopping) return;
        }
      }
      if (!read_body(fd, buffer, body_start, length, request.body)) return;
      request.head = std::move(head);

      // What takes time (an object's MD5, opening the objects that a completion call reports)
      // happens before the lock, so that one connection's body does not hold up every other
      // connection.
      const bool handled = !fault.drop && !fault.skip_handler;
      const LookAhead ahead = handled ? look_ahead(request) : LookAhead{};
      const auto logged = std::make_shared<const RecordedRequest>(std::move(request));
      Reply reply;
      {
        std::lock_guard lock(mutex);
        // The log is appended under the same lock the handler takes, so log order matches handling
        // order.
        log.push_back(logged);
        if (handled) reply = handle(logged, fault, ahead);
      }
      // The hook runs outside the lock, after handling and before any reply byte is sent, even
      // when the fault then drops the connection.
      if (fault.before_head) fault.before_head();
      if (fault.drop) return;
      if (fault.status) reply.status = *fault.status;
      if (fault.body) reply.body = *fault.body;
      // A scripted body replaces any shared body, so the scripted text is what gets sent.
      if (fault.body) reply.shared_body.reset();
      // The body's end is marked by closing the connection. The only Content-Length sent is the
      // fault's, which may lie, and the fault's extra headers are not added on this path.
      if (fault.content_length || fault.no_length) {
        // The body as it is, its end marked by closing the connection.
        if (reply.shared_body) reply.body = *reply.shared_body;
        std::string out =
            fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\n", reply.status, reason_phrase(reply.status));
        for (const auto& [n, v] : reply.headers) out += fmt::format("{}: {}\r\n", n, v);
        if (fault.content_length) out += fmt::format("Content-Length: {}\r\n", *fault.content_length);
        out += "\r\n";
        pause(fault.delay_head);
        if (fault.hold) fault.hold->hold([&] { return !stopping.load(); });
        if (stopping || !send_all(fd, out)) return;
        // Without reply_piece, the body goes out in 64 KiB pieces, and the connection closes after
        // it.
        const std::size_t piece = fault.reply_piece.value_or(1 << 16);
        for (std::size_t at = 0; at < reply.body.size(); at += piece) {
          if (stopping || !send_all(fd, std::string_view(reply.body).substr(at, piece))) return;
        }
        return;
      }
      // Appended after the handler's own headers, so a repeated name goes out twice.
      for (auto& h : fault.headers) reply.headers.push_back(h);
      // Shared bodies come only from downloads; reply_piece, stall_reply and drop_after_head do
      // not apply on this path.
      if (reply.shared_body) {
        // Sent as it is: the head, then the stored bytes without a copy.
        std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason_phrase(reply.status));
        for (const auto& [n, v] : reply.headers) out += fmt::format("{}: {}\r\n", n, v);
        out += fmt::format("Content-Length: {}\r\n\r\n", reply.shared_body->size());
        pause(fault.delay_head);
        if (fault.hold) fault.hold->hold([&] { return !stopping.load(); });
        if (stopping || !send_all(fd, out) || !send_all(fd, *reply.shared_body)) return;
        if (auto c = logged->header("connection"); c && iequals(*c, "close")) return;
        // The connection is kept open for the next request unless the client asked to close it.
        continue;
      }
      pause(fault.delay_head);
      if (fault.hold) fault.hold->hold([&] { return !stopping.load(); });
      if (stopping) return;

      std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason_phrase(reply.status));
      for (const auto& [n, v] : reply.headers) out += fmt::format("{}: {}\r\n", n, v);
      out += fmt::format("Content-Length: {}\r\n\r\n", reply.body.size());
      // The head promises the whole body but only half is sent before closing; a 10-byte body
      // sends 5.
      if (fault.drop_after_head) {
        send_all(fd, out + reply.body.substr(0, reply.body.size() / 2));
        return;
      }
      if (fault.reply_piece && *fault.reply_piece > 0) {
        if (!send_all(fd, out)) return;
        for (std::size_t at = 0; at < reply.body.size(); at += *fault.reply_piece) {
          if (stopping || !send_all(fd, std::string_view(reply.body).substr(at, *fault.reply_piece))) return;
        }
      } else if (fault.stall_reply_after && *fault.stall_reply_after < reply.body.size()) {
        // Sends the head and the first N bytes, pauses, then sends the rest; used only when N is
        // less than the body size.
        if (!send_all(fd, out + reply.body.substr(0, *fault.stall_reply_after))) return;
        pause(fault.stall_reply);
        if (stopping || !send_all(fd, std::string_view(reply.body).substr(*fault.stall_reply_after))) return;
      } else if (!send_all(fd, out + reply.body)) {
        return;
      }
      if (auto c = logged->header("connection"); c && iequals(*c, "close")) return;
    }
  }

  Fault next_fault(Endpoint endpoint) {
    // Until script first runs, this skips the lock entirely; after that, each endpoint's queue is
    // used in order, and an empty queue gives a default Fault that changes nothing.
    if (!any_faults.load()) return {};
    std::lock_guard lock(mutex);
    auto& queue = faults[endpoint];
    if (queue.empty()) return {};
    Fault f = std::move(queue.front());
    queue.pop_front();
    return f;
  }

  LookAhead look_ahead(const RecordedRequest& request) {
    LookAhead ahead;
    if (request.endpoint == Endpoint::PutObject) ahead.etag = md5_hex(request.body);
    if (request.endpoint == Endpoint::Complete) ahead.checked = check_reported_objects(request);
    return ahead;
  }

  // The server's own check of each object a completion call reports, on copies of what it needs
  // taken under the lock. A test's own check (`object_check`) still runs under the lock.
  std::map<std::int64_t, std::pair<ObjectBytes, bool>> check_reported_objects(const RecordedRequest& request) {
    // A malformed body gives no results here; complete then rejects it under the lock.
    const json body = json::parse(request.body, nullptr, false);
    if (!valid_completion(body)) return {};
    const auto parts = split_path(request.target.substr(0, request.target.find('?')));
    std::vector<std::uint8_t> data_key;
    std::vector<std::tuple<std::int64_t, StoredFile, ObjectBytes>> reported;
    {
      std::lock_guard lock(mutex);
      const auto job = jobs.find(parts[3]);
      // Returns no results when a test check or deferred checking is set, because those must run
      // under the lock. It does the same for an unknown job.
      if (object_check || check_later || job == jobs.end()) return {};
      data_key = job->second.data_key;
      for (const auto& entry : body["done"]) {
        const std::int64_t idx = entry.value("idx", std::int64_t{-1});
        const auto i = stored_index(job->second, idx);
        if (!i) continue;
        const auto object = objects.find(object_key(job->second, *i));
        if (object == objects.end()) continue;
        // Only in-range indexes whose object is stored are taken. Each keeps a shared pointer, so
        // the bytes stay valid even if a later PUT replaces the entry.
        reported.emplace_back(idx, job->second.files[*i], object->second);
      }
    }
    std::map<std::int64_t, std::pair<ObjectBytes, bool>> checked;
    for (auto& [idx, file, object] : reported) {
      const bool good = object_holds_listed_file(data_key, file, *object);
      // A repeated index keeps the result of its last entry.
      checked.insert_or_assign(idx, std::pair{std::move(object), good});
    }
    return checked;
  }

  // ---- endpoints (under `mutex`)

  Reply handle(const std::shared_ptr<const RecordedRequest>& logged, const Fault& fault, const LookAhead& ahead) {
    // Object, download and unknown paths need no token; every other endpoint needs the exact
    // Bearer header, or it gets 401.
    const RecordedRequest& request = *logged;
    if (request.endpoint == Endpoint::PutObject) return put_object(logged, fault, ahead.etag);
    if (request.endpoint == Endpoint::GetObject) return get_object(request);
    if (request.endpoint == Endpoint::Download) return download(request);
    if (request.endpoint == Endpoint::Other) {
      return Reply::json_body(404, error_json("not_found", "No such endpoint."));
    }
    // A missing header gives nullopt, which never equals the expected text, so it also gets 401.
    if (request.header("authorization") != "Bearer " + token) {
      return Reply::json_body(401, error_json("signed_out", "Please sign in again."));
    }
    const std::string path = request.target.substr(0, request.target.find('?'));
    const auto parts = split_path(path);
    switch (request.endpoint) {
      case Endpoint::CreateJob: return create_job(request);
      case Endpoint::UsbFiles: return usb_files(request);
      default: break;
    }
    // For status, tickets, complete and retry, classify guarantees at least four parts, with the
    // job id in parts[3].
    auto it = jobs.find(parts[3]);
    if (it == jobs.end()) return Reply::json_body(404, error_json("not_found", "No such job."));
    StandInJob& job = it->second;
    switch (request.endpoint) {
      case Endpoint::Tickets:
        // The program sends {} or {"idx":[...]} and nothing else; anything more is its bug.
        if (!valid_ticket_request(request.body)) {
          return Reply::json_body(400, error_json("bad_request", "Expected {} or {\"idx\":[...]}."));
        }
        // The idx list is checked for form only; tickets hands out waiting files regardless of it.
        return tickets(job);
      case Endpoint::Complete: return complete(job, request, ahead);
      case Endpoint::Status: return status(job, request.target);
      case Endpoint::Retry: {
        // Failed files go back to waiting with reason and etag cleared, so the next tickets call
        // includes them again.
        for (auto& f : job.files) {
          if (f.state != "failed") continue;
          f.state = "waiting";
          f.reason.clear();
          f.etag.clear();
        }
        return Reply::json_body(200, json{{"ok", true}});
      }
      default: return Reply::json_body(404, error_json("not_found", "No such endpoint."));
    }
  }

  // The body is NDJSON. The first line carries job settings, and each later line must hold exactly
  // relPath, sha256 and an unsigned size. Every line needs its own line feed, so a body with one
  // job line and one file line ends in "\n" twice.
  Reply create_job(const RecordedRequest& request) {
    StandInJob job;
    job.ndjson = request.body;
    std::size_t start = 0;
    bool first = true;
    while (start < request.body.size()) {
      const std::size_t end = request.body.find('\n', start);
      if (end == std::string::npos) {
        return Reply::json_body(400, error_json("bad_request", "Lines must end with a line feed."));
      }
      const json line = json::parse(request.body.substr(start, end - start), nullptr, false);
      start = end + 1;
      if (!line.is_object()) return Reply::json_body(400, error_json("bad_request", "Bad line."));
      if (first) {
        job.client_job_id = line.value("clientJobId", "");
        job.root_name = line.value("rootName", "");
        job.keep_root = line.value("keepRoot", false);
        first = false;
        continue;
      }
      if (line.size() != 3 || !line.contains("relPath") || !line["relPath"].is_string() || !line.contains("sha256") ||
          !line["sha256"].is_string() || !line.contains("size") || !line["size"].is_number_unsigned()) {
        return Reply::json_body(400, error_json("bad_request", "Bad file line."));
      }
      StoredFile f;
      f.rel_path = line["relPath"];
      f.sha256 = line["sha256"];
      f.size = line["size"];
      // The encrypted size comes from the size rule and the current chunk size, when the job is
      // created.
      f.encrypted_size = size_rule(f.size, chunk_size);
      job.files.push_back(std::move(f));
    }
    if (first) return Reply::json_body(400, error_json("bad_request", "No job line."));
    // A refusal is sent with status 200 and stores no job, and only after the body has passed
    // validation.
    if (refusal) {
      return Reply::json_body(200, json{{"code", refusal->code},
                                        {"needed", refusal->needed},
                                        {"available", refusal->available},
                                        {"plan", refusal->plan},
                                        {"message", refusal->message}});
    }
    if (one_job_per_client_id && !job.client_job_id.empty()) {
      for (auto& [id, known] : jobs) {
        if (known.client_job_id != job.client_job_id) continue;
        // Only files past the known job's count are appended, named under the known id. If the
        // known job has 3 files and this call lists 5, files 3 and 4 are added; earlier lines are
        // not compared.
        for (std::size_t i = known.files.size(); i < job.files.size(); ++i) {
          known.files.push_back(job.files[i]);
          known.files.back().object_id = fmt::format("{}/{}", known.id, i);
        }
        known.ndjson = job.ndjson;
        return created_reply(known);
      }
    }
    // A new job gets the next id, 32 random key bytes and the chunk size at this moment; later
    // set_chunk_size calls do not touch it.
    job.id = job_id_prefix + std::to_string(next_job++);
    job.data_key.resize(32);
    for (auto& b : job.data_key) b = static_cast<std::uint8_t>(random());
    job.chunk_size = chunk_size;
    for (std::size_t i = 0; i < job.files.size(); ++i) {
      job.files[i].object_id = fmt::format("{}/{}", job.id, i);
    }
    // The reply is built before the job is moved into the map.
    Reply reply = created_reply(job);
    jobs[job.id] = std::move(job);
    return reply;
  }

  Reply created_reply(const StandInJob& job) const {
    const std::string key_text = data_key_text ? *data_key_text : text::base64_encode(job.data_key);
    const api::Counts counts = counts_of(job);
    json reply{{"ok", true},          {"jobId", job.id},
               {"plan", "maker"},     {"counts", counts_json(counts)},
               {"dataKey", key_text}, {"chunkSize", job.chunk_size}};
    return Reply::json_body(200, reply);
  }

  // `checking` is never set here, so it stays at its default.
  static api::Counts counts_of(const StandInJob& job) {
    api::Counts c;
    c.total = job.files.size();
    for (const auto& f : job.files) {
      if (f.state == "waiting") ++c.to_send;
      if (f.state == "uploaded") ++c.to_link;
      if (f.state == "verified") ++c.verified;
      if (f.state == "failed") ++c.failed;
    }
    return c;
  }

  // A job with no files counts as finished.
  static bool finished(const StandInJob& job) {
    return std::none_of(job.files.begin(), job.files.end(),
                        [](const StoredFile& f) { return f.state == "waiting" || f.state == "uploaded"; });
  }

  std::string object_key(const StandInJob& job, std::size_t idx) const {
    // The id is escaped as a path segment, the same way the ticket URLs write it, so a PUT's path
    // finds this key.
    return fmt::format("/objects/{}/{}", http::path_segment(job.id), idx);
  }

  // Written out directly rather than as a JSON value per ticket: a job of many files gets all its
  // tickets in one reply, and building 10,000 such values took longer than the client's whole
  // handling of the reply. The keys come in the order the JSON library writes them.
  Reply tickets(StandInJob& job) {
    const std::string url_prefix = fmt::format("http://127.0.0.1:{}/objects/{}/", port, http::path_segment(job.id));
    Reply reply;
    reply.headers.emplace_back("Content-Type", "application/json");
    reply.body = R"({"items":[)";
    std::size_t count = 0;
    for (std::size_t i = 0; i < job.files.size(); ++i) {
      if (job.files[i].state != "waiting") continue;
      // With a limit of N, only the first N waiting files by index get tickets in this call.
      if (tickets_per_call != 0 && count >= tickets_per_call) break;
      if (count++ != 0) reply.body += ',';
      // Each URL carries a random sig query, which put_object strips before storing the object.
      const std::string url = fmt::format("{}{}?sig={:016x}", url_prefix, i, random());
      fmt::format_to(std::back_inserter(reply.body), R"({{"aadObjectId":{},"encryptedSize":{},"idx":{},"putUrl":{}}})",
                     json(job.files[i].object_id).dump(), job.files[i].encrypted_size, i, json(url).dump());
    }
    reply.body += "]}";
    return reply;
  }

  std::optional<std::size_t> stored_index(const StandInJob& job, std::int64_t idx) const {
    // Negative or past-the-end indexes give nullopt.
    if (idx < 0 || static_cast<std::uint64_t>(idx) >= job.files.size()) return std::nullopt;
    return static_cast<std::size_t>(idx);
  }

  static bool valid_ticket_request(const std::string& text) {
    const json body = json::parse(text, nullptr, false);
    if (!body.is_object()) return false;
    // {} is accepted, as is {"idx":[]}; any other key, or a non-integer index, is refused.
    if (body.empty()) return true;
    return body.size() == 1 && body.contains("idx") && body["idx"].is_array() &&
           std::all_of(body["idx"].begin(), body["idx"].end(), [](const json& i) { return i.is_number_integer(); });
  }

  // {"done":[{"etag":text,"idx":int}...]} with an optional "failed":[{"idx":int,"reason":text}...].
  static bool valid_completion(const json& body) {
    // Each entry must be an object of exactly two keys: an integer idx and the named text field.
    auto entries = [](const json& list, const char* key, bool (json::*is_text)() const) {
      return list.is_array() && std::all_of(list.begin(), list.end(), [&](const json& e) {
               return e.is_object() && e.size() == 2 && e.contains("idx") && e["idx"].is_number_integer() &&
                      e.contains(key) && (e[key].*is_text)();
             });
    };
    if (!body.is_object() || !body.contains("done") || !entries(body["done"], "etag", &json::is_string)) {
      return false;
    }
    if (body.size() == 1) return true;
    // A "failed" list must not be empty when present, so {"done":[],"failed":[]} is refused.
    return body.size() == 2 && body.contains("failed") && !body["failed"].empty() &&
           entries(body["failed"], "reason", &json::is_string);
  }

  // Whether the object stored for a file is the one the job listed.
  bool object_good(const StandInJob& job, std::size_t i, const ObjectBytes& object, const LookAhead& ahead) {
    // Size is checked first, then a test's check, then deferred checking, which queues the object
    // and counts it good for now. Next comes the look-ahead result, used only while the same
    // object is still stored. Otherwise the object is decrypted here, under the lock.
    if (object->size() != job.files[i].encrypted_size) return false;
    const auto idx = static_cast<std::int64_t>(i);
    if (object_check) return object_check(job, idx, *object);
    if (check_later) {
      later_checks.emplace_back(job.data_key, job.files[i], object);
      return true;
    }
    if (const auto c = ahead.checked.find(idx); c != ahead.checked.end() && c->second.first == object) {
      return c->second.second;
    }
    return object_holds_listed_file(job.data_key, job.files[i], *object);
  }

  Reply complete(StandInJob& job, const RecordedRequest& request, const LookAhead& ahead) {
    const json body = json::parse(request.body, nullptr, false);
    if (!valid_completion(body)) {
      return Reply::json_body(400, error_json("bad_request", "Expected done and failed entries."));
    }
    json outcomes = json::array();
    auto outcome = [&](std::int64_t idx, std::string_view result, std::optional<std::string> reason) {
      json o{{"idx", idx}, {"result", result}};
      if (reason) o["reason"] = *reason;
      outcomes.push_back(std::move(o));
    };
    for (const auto& entry : body["done"]) {
      const std::int64_t idx = entry.value("idx", std::int64_t{-1});
      // An empty etag skips the comparison with the MD5 recorded at PUT time.
      const std::string etag = entry.value("etag", "");
      const auto i = stored_index(job, idx);
      if (!i) {
        outcome(idx, "failed", "not_expected");
        continue;
      }
      StoredFile& f = job.files[*i];
      Verdict verdict;
      // A scripted verdict wins over every check and is used up once.
      if (auto v = verdicts.find(idx); v != verdicts.end() && !v->second.empty()) {
        verdict = v->second.front();
        v->second.pop_front();
      } else {
        const auto object = objects.find(object_key(job, *i));
        if (object == objects.end()) {
          verdict = {"failed", "missing_object"};
        } else if (!etag.empty() && etag != f.etag) {
          verdict = {"failed", "etag_mismatch"};
        } else if (!object_good(job, *i, object->second, ahead)) {
          verdict = {"failed", "bad_object"};
        } else {
          verdict = {"verified", std::nullopt};
        }
      }
      if (verdict.result == "verified") {
        f.state = "verified";
      } else if (verdict.result == "retry") {
        f.state = "waiting";
      } else if (verdict.result != "later" && verdict.reason != "not_expected") {
        f.state = "failed";
        f.reason = verdict.reason.value_or(verdict.result);
      }
      outcome(idx, verdict.result, verdict.reason);
    }
    if (body.contains("failed") && body["failed"].is_array()) {
      for (const auto& entry : body["failed"]) {
        // Failures reported by the client change state silently, with no outcome entry; unknown
        // indexes are ignored.
        if (auto i = stored_index(job, entry.value("idx", std::int64_t{-1}))) {
          job.files[*i].state = "failed";
          job.files[*i].reason = entry.value("reason", "");
        }
      }
    }
    // A call that reports nothing is a client waiting for the job to finish: like the maker's
    // server, link what storage holds for files that were sent but never reported (a client
    // that died between its PUT and its report).
    if (body["done"].empty() && !body.contains("failed")) {
      for (std::size_t i = 0; i < job.files.size(); ++i) {
        StoredFile& f = job.files[i];
        if (f.state != "uploaded") continue;
        const auto object = objects.find(object_key(job, i));
        if (object == objects.end()) continue;
        // This sweep checks only the size unless a test check is set; it does not decrypt.
        const bool good = object_check ? object_check(job, static_cast<std::int64_t>(i), *object->second)
                                       : object->second->size() == f.encrypted_size;
        f.state = good ? "verified" : "failed";
        if (!good) f.reason = "bad_object";
      }
    }
    api::Counts counts = counts_of(job);
    bool done = finished(job);
    // A scripted pair replaces both the counts and the finished flag for this one reply.
    if (!complete_counts.empty()) {
      std::tie(counts, done) = complete_counts.front();
      complete_counts.pop_front();
    }
    return Reply::json_body(200, json{{"outcomes", outcomes}, {"counts", counts_json(counts)}, {"finished", done}});
  }

  Reply status(const StandInJob& job, const std::string& target) {
    std::optional<std::int64_t> after;
    // `after` is read only when it is the first query parameter; a value stoll cannot parse throws
    // and ends the connection.
    if (const auto q = target.find("?after="); q != std::string::npos) {
      after = std::stoll(target.substr(q + 7));
    }
    json failures = json::array();
    std::optional<std::int64_t> next;
    for (std::size_t i = 0; i < job.files.size(); ++i) {
      const auto& f = job.files[i];
      if (f.state != "failed") continue;
      if (after && static_cast<std::int64_t>(i) <= *after) continue;
      // With a page size of 2 and failures at 1, 4 and 7, the first call lists 1 and 4 with
      // failuresAfter 4; "?after=4" then lists 7 and no marker.
      if (failures.size() == failure_page_size) {
        next = failures.back()["idx"].get<std::int64_t>();
        break;
      }
      failures.push_back(json{{"idx", i}, {"relPath", f.rel_path}, {"reason", f.reason}});
    }
    const api::Counts counts = counts_of(job);
    // Duplicates are always reported as 0.
    json reply{{"status", finished(job) ? "finished" : "running"},
               {"counts", counts_json(counts)},
               {"summary", json{{"added", counts.verified}, {"duplicates", 0}, {"failed", counts.failed}}},
               {"failures", failures}};
    if (next) reply["failuresAfter"] = *next;
    return Reply::json_body(200, reply);
  }

  Reply usb_files(const RecordedRequest& request) {
    const json body = json::parse(request.body, nullptr, false);
    if (!body.is_object()) return Reply::json_body(400, error_json("bad_request", "Expected an object."));
    std::size_t start = 0;
    if (body.contains("after") && body["after"].is_string()) {
      // "after" is a decimal index as text; a non-number makes stoull throw, which ends the
      // connection.
      start = std::stoull(body["after"].get<std::string>());
    }
    json items = json::array();
    std::uint64_t bytes = 0;
    // The totals cover every item, not just this page.
    for (const auto& [item, object] : usb_items) bytes += item.size;
    std::size_t i = start;
    for (; i < usb_items.size() && items.size() < usb_page_size; ++i) {
      const auto& item = usb_items[i].first;
      items.push_back(json{{"fileId", item.file_id},
                           {"name", item.name},
                           {"designer", item.designer},
                           {"project", item.project},
                           {"folder", item.folder},
                           {"size", item.size},
                           {"sha256", item.sha256},
                           {"aadObjectId", item.aad_object_id},
                           {"getUrl", item.get_url}});
    }
    json reply{{"items", items},
               {"total", json{{"files", usb_items.size()}, {"bytes", bytes}}},
               {"dataKey", text::base64_encode(usb_key)}};
    // With 250 items and pages of 100, the first reply lists 0 to 99 with next "100", and the
    // third has no next.
    if (i < usb_items.size()) reply["next"] = std::to_string(i);
    return Reply::json_body(200, reply);
  }

  // `etag` is the MD5 of the body, worked out before the lock.
  Reply put_object(const std::shared_ptr<const RecordedRequest>& logged, const Fault& fault, const std::string& etag) {
    const RecordedRequest& request = *logged;
    const std::string path = request.target.substr(0, request.target.find('?'));
    // The aliasing pointer shares ownership of the logged request but points at its body, so the
    // bytes stay alive after the log is cleared. Any /objects/ path is stored, job or not.
    objects[path] = ObjectBytes(logged, &request.body);
    // A PUT to a job's object marks its file uploaded.
    const auto parts = split_path(path);
    // A job's object path splits into "objects", the job id and the index; strtoull reads a
    // non-number as 0.
    if (parts.size() == 3) {
      if (auto it = jobs.find(parts[1]); it != jobs.end()) {
        const std::size_t idx = std::strtoull(parts[2].c_str(), nullptr, 10);
        if (idx < it->second.files.size()) {
          auto& f = it->second.files[idx];
          f.etag = etag;
          // Every PUT replaces the recorded etag, but only a waiting file moves to uploaded, so
          // re-sending a verified file keeps its state.
          if (f.state == "waiting") f.state = "uploaded";
        }
      }
    }
    Reply reply;
    reply.status = 200;
    // A scripted ETag is sent as given; no_etag leaves the header out; otherwise the MD5 goes out
    // in quotes.
    if (fault.etag) {
      reply.headers.emplace_back("ETag", *fault.etag);
    } else if (!fault.no_etag) {
      reply.headers.emplace_back("ETag", "\"" + etag + "\"");
    }
    return reply;
  }

  Reply download(const RecordedRequest& request) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    const auto it = downloads.find(path);
    // The path is matched without its query, so it must equal the path given to serve_download.
    if (it == downloads.end()) return Reply{404, {}, "no such file", nullptr};
    return Reply{200, {{"Content-Type", "application/octet-stream"}}, {}, it->second};
  }

  Reply get_object(const RecordedRequest& request) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    const auto it = objects.find(path);
    if (it == objects.end()) return Reply{404, {}, "no such object", {}};
    // The bytes are copied into the body, so the piece, stall and half-body faults apply to object
    // reads.
    Reply reply{200, {{"Content-Type", "application/octet-stream"}}, *it->second, {}};
    return reply;
  }
};

// The server is listening when the constructor returns; a bind or listen failure throws from here.
StandInCloud::StandInCloud(std::uint16_t port) : impl_(std::make_unique<Impl>()) { impl_->start(port); }

// Stopping joins the acceptor and every connection thread before Impl is freed.
StandInCloud::~StandInCloud() { impl_->stop(); }

std::uint16_t StandInCloud::port() const { return impl_->port; }
std::string StandInCloud::base() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

// Every setter below takes the same lock as request handling, so a change applies between requests
// and never during one.
#define TN_LOCKED std::lock_guard lock(impl_->mutex)
void StandInCloud::set_token(std::string token) {
  TN_LOCKED;
  impl_->token = std::move(token);
}
void StandInCloud::set_job_id_prefix(std::string prefix) {
  TN_LOCKED;
  impl_->job_id_prefix = std::move(prefix);
}
void StandInCloud::set_chunk_size(std::uint64_t chunk_size) {
  TN_LOCKED;
  impl_->chunk_size = chunk_size;
}
void StandInCloud::set_data_key_base64(std::optional<std::string> text) {
  TN_LOCKED;
  impl_->data_key_text = std::move(text);
}
void StandInCloud::refuse_jobs(std::optional<api::Refused> refused) {
  TN_LOCKED;
  impl_->refusal = std::move(refused);
}
void StandInCloud::set_one_job_per_client_id(bool one) {
  TN_LOCKED;
  impl_->one_job_per_client_id = one;
}
void StandInCloud::set_tickets_per_call(std::size_t n) {
  TN_LOCKED;
  impl_->tickets_per_call = n;
}
void StandInCloud::set_failure_page_size(std::size_t n) {
  TN_LOCKED;
  // Clamped to at least 1, so a page always makes progress.
  impl_->failure_page_size = std::max<std::size_t>(1, n);
}
void StandInCloud::set_usb_page_size(std::size_t n) {
  TN_LOCKED;
  impl_->usb_page_size = std::max<std::size_t>(1, n);
}
void StandInCloud::set_object_check(ObjectCheck check) {
  TN_LOCKED;
  impl_->object_check = std::move(check);
}
void StandInCloud::set_check_later(bool later) {
  TN_LOCKED;
  impl_->check_later = later;
}
void StandInCloud::set_size_rule(SizeRule rule) {
  TN_LOCKED;
  impl_->size_rule = std::move(rule);
}

StandInCloud::LaterChecks StandInCloud::run_later_checks() {
  decltype(impl_->later_checks) checks;
  {
    TN_LOCKED;
    // The queue is swapped out under the lock, so the checks run without it and new completions
    // start a fresh queue.
    checks.swap(impl_->later_checks);
  }
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> bad{0};
  // One worker per hardware thread, at least one, each taking the next index from the shared
  // counter until all checks are taken.
  std::vector<std::thread> threads(std::max(1u, std::thread::hardware_concurrency()));
  for (auto& thread : threads) {
    thread = std::thread([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < checks.size();) {
        const auto& [key, file, object] = checks[i];
        if (!object_holds_listed_file(key, file, *object)) bad.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Returns how many checks ran and how many failed.
  return {checks.size(), bad.load()};
}

void StandInCloud::script(Endpoint endpoint, std::vector<Fault> faults) {
  TN_LOCKED;
  auto& queue = impl_->faults[endpoint];
  for (auto& f : faults) queue.push_back(std::move(f));
  // Set under the lock and never cleared, so from now on next_fault always takes the lock.
  impl_->any_faults = true;
}

void StandInCloud::script_verdicts(std::int64_t idx, std::vector<Verdict> verdicts) {
  TN_LOCKED;
  auto& queue = impl_->verdicts[idx];
  // Keyed by index alone, so the same verdicts apply to that file index in whichever job reports
  // it first.
  for (auto& v : verdicts) queue.push_back(std::move(v));
}

void StandInCloud::script_complete_counts(std::vector<std::pair<api::Counts, bool>> counts) {
  TN_LOCKED;
  for (auto& c : counts) impl_->complete_counts.push_back(c);
}

void StandInCloud::add_usb_item(api::UsbItem item, std::string object) {
  TN_LOCKED;
  const std::string path = fmt::format("/objects/usb/{}", http::path_segment(item.file_id));
  // The object is stored under /objects/usb/{id}, and get_url points there with a fixed sig, so
  // the ordinary GET handler serves it.
  item.get_url = fmt::format("http://127.0.0.1:{}{}?sig=usb", impl_->port, path);
  impl_->objects[path] = std::make_shared<const std::string>(std::move(object));
  impl_->usb_items.emplace_back(std::move(item), std::string());
}

void StandInCloud::serve_download(std::string path, std::string bytes) {
  TN_LOCKED;
  // `path` must be the request path without its query and start with /downloads/ for the request
  // to reach this table.
  impl_->downloads[std::move(path)] = std::make_shared<const std::string>(std::move(bytes));
}

std::vector<std::uint8_t> StandInCloud::usb_data_key() const {
  TN_LOCKED;
  return impl_->usb_key;
}

std::vector<RecordedRequest> StandInCloud::requests() const {
  TN_LOCKED;
  std::vector<RecordedRequest> out;
  out.reserve(impl_->log.size());
  // Each record is copied out, so callers see a snapshot that later requests do not change.
  for (const auto& r : impl_->log) out.push_back(*r);
  return out;
}

std::vector<RecordedRequest> StandInCloud::requests(Endpoint endpoint) const {
  TN_LOCKED;
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log) {
    if (r->endpoint == endpoint) out.push_back(*r);
  }
  return out;
}

std::size_t StandInCloud::count(Endpoint endpoint) const {
  TN_LOCKED;
  return static_cast<std::size_t>(
      std::count_if(impl_->log.begin(), impl_->log.end(), [&](const auto& r) { return r->endpoint == endpoint; }));
}

std::size_t StandInCloud::count() const {
  TN_LOCKED;
  return impl_->log.size();
}

void StandInCloud::clear_requests() {
  TN_LOCKED;
  // Only the log is emptied; stored objects keep their bodies through their own shared pointers.
  impl_->log.clear();
}

std::size_t StandInCloud::connections_accepted() const {
  // Read under conn_mutex, the lock the acceptor holds while counting.
  std::lock_guard lock(impl_->conn_mutex);
  return impl_->accepted;
}

std::optional<StandInJob> StandInCloud::job(std::string_view server_job_id) const {
  TN_LOCKED;
  const auto it = impl_->jobs.find(std::string(server_job_id));
  if (it == impl_->jobs.end()) return std::nullopt;
  return it->second;
}

std::vector<StandInJob> StandInCloud::jobs() const {
  TN_LOCKED;
  std::vector<StandInJob> out;
  for (const auto& [id, job] : impl_->jobs) out.push_back(job);
  return out;
}

std::optional<std::string> StandInCloud::object(std::string_view server_job_id, std::int64_t idx) const {
  TN_LOCKED;
  // Builds the same key as object_key, so it finds what a PUT to the ticket URL stored, and
  // returns a copy of the bytes.
  const auto it = impl_->objects.find(fmt::format("/objects/{}/{}", http::path_segment(server_job_id), idx));
  if (it == impl_->objects.end()) return std::nullopt;
  return *it->second;
}
#undef TN_LOCKED

}  // namespace tn::test
