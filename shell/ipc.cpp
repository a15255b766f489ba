#include "shell/ipc.hpp"

#include <errno.h>
#include <gio/gunixinputstream.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime/thread.hpp"
#include "shell/failure.hpp"
#include "shell/gobject_ref.hpp"
#include "shell/ipc_address.hpp"

namespace tn::shell {
namespace {

constexpr const char* kChannelKey = "threadnest-ipc-channel";
constexpr std::string_view kMorePrefix = "threadnest-ipc://more/";
constexpr std::string_view kPartPrefix = "threadnest-ipc://part/";
constexpr std::string_view kLastPrefix = "threadnest-ipc://last/";
constexpr std::string_view kDropPrefix = "threadnest-ipc://drop/";
// A file reply goes in replies of this size at most.
constexpr std::uint64_t kReplyPiece = std::uint64_t{8} << 20;
constexpr std::size_t kMaxTransfers = 8;
// A document listens for a few events of ours; more names than this are no page of ours.
constexpr std::size_t kMaxListened = 64;
constexpr std::size_t kTicketText = 32;
constexpr std::size_t kBodyPiece = std::size_t{1} << 20;
constexpr std::size_t kFilePiece = std::size_t{256} << 10;

// The page interface. Each call is a POST to our scheme: the command and the call's headers in the
// address, the payload (JSON text, or the raw bytes as they are) in the body. The reply's type
// tells JSON from bytes, its status success from refusal. Nothing here depends on DOM events or
// the document, so document.open() on the page leaves the interface working.
constexpr std::string_view kPageScript = R"JS((() => {
  if (window.__THREADNEST_IPC__) return;
  // Taken before any script of the page runs: what the interface decides (whether a call
  // succeeded, what it answered) and what it hands out rests on these alone, so that no script
  // can change either by replacing a built-in (Response.prototype.ok, JSON.parse,
  // Function.prototype.call, Promise.prototype.then, Map.prototype.get, ...).
  const create = Object.create;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const apply = Reflect.apply;
  const entries = Object.entries;
  const isView = ArrayBuffer.isView;
  const encode = encodeURIComponent;
  const text = String;
  const number = Number;
  const smallest = Math.min;
  const Bytes = Uint8Array;
  const Buffer = ArrayBuffer;
  const report = console.error;
  const consoleObject = console;
  const startsWith = String.prototype.startsWith;
  const getter = (prototype, name) => Object.getOwnPropertyDescriptor(prototype, name).get;
  const fetchIn = window.fetch;
  const okOf = getter(Response.prototype, 'ok');
  const headersOf = getter(Response.prototype, 'headers');
  const bodyOf = getter(Response.prototype, 'body');
  const textOf = Response.prototype.text;
  const headerIn = Headers.prototype.get;
  const readerOf = ReadableStream.prototype.getReader;
  const readIn = ReadableStreamDefaultReader.prototype.read;
  const cancelIn = ReadableStream.prototype.cancel;
  const subarrayOf = Bytes.prototype.subarray;
  const then = Promise.prototype.then;
  const on = (promise, done, failed) => apply(then, promise, [done, failed]);
  const ok = (response) => apply(okOf, response, []);
  const header = (response, name) => apply(headerIn, apply(headersOf, response, []), [name]);
  const cancel = (response) => apply(cancelIn, apply(bodyOf, response, []), []);
  const piece = (bytes, from, to) => apply(subarrayOf, bytes, [from, to]);
  const post = (url, body) => apply(fetchIn, window, [url,
      { body, method: 'POST', mode: 'cors', credentials: 'omit', cache: 'no-store' }]);
  // Event name -> { count, 0: handler, 1: ... }, all without prototypes.
  const handlers = create(null);
  // Given by the program with the first listen it admits for this document; events come with it.
  let secret = null;
  const PIECE = 8 << 20;
  // Bytes come piece by piece into one array of the announced length; a long reply comes in
  // several replies. The next is asked for as soon as one begins to arrive, so that its way here
  // overlaps the reading of this one: no more than two pieces are ever on their way, and neither
  // the engine nor the program gathers more than that. A reply given up is said to be, so that
  // the program lets go of what it holds for it whatever piece the engine has taken.
  const bytesOf = (first) => {
    const total = number(header(first, 'x-tn-length'));
    const out = new Bytes(total);
    let at = 0;
    const drain = (response) => {
      const reader = apply(readerOf, apply(bodyOf, response, []), []);
      const next = () => on(apply(readIn, reader, []), ({ done, value }) => {
        if (done) return;
        if (at + value.length > total) throw 'The reply was longer than announced.';
        out.set(value, at);
        at += value.length;
        return next();
      });
      return next();
    };
    const ask = (ticket) => on(post('threadnest-ipc://more/' + encode(ticket), null), (response) => {
      if (!ok(response)) throw 'The reply was cut short.';
      return response;
    });
    const follow = (response) => {
      const ticket = header(response, 'x-tn-ticket');
      const coming = ticket ? ask(ticket) : null;
      if (coming) on(coming, undefined, () => {});
      return on(drain(response), () => {
        if (!coming) {
          if (at !== total) throw 'The reply was cut short.';
          return out;
        }
        return on(coming, follow);
      }, (error) => {
        if (coming) {
          on(post('threadnest-ipc://drop/' + encode(ticket), null), undefined, () => {});
          on(coming, cancel, () => {});
        }
        throw error;
      });
    };
    return follow(first);
  };
  const answerOf = (response) => {
    const type = header(response, 'content-type') || '';
    const fine = ok(response);
    if (fine && apply(startsWith, type, ['application/octet-stream'])) return bytesOf(response);
    return on(apply(textOf, response, []), (body) => {
      const value = parse(body);
      if (fine) return value;
      throw value;
    });
  };
  const send = (url, body) => on(post(url, body), undefined, () => {
    throw 'The program did not answer.';
  });
  // A long body goes in pieces, each sent when the last was taken; the last one's reply is the
  // call's answer.
  const inParts = (url, bytes) => on(send(url, piece(bytes, 0, PIECE)), (first) => {
    if (!ok(first)) return answerOf(first);
    return on(apply(textOf, first, []), (body) => {
      const ticket = parse(body).ticket;
      const next = (at) => {
        const end = smallest(at + PIECE, bytes.length);
        const last = end === bytes.length;
        const where = 'threadnest-ipc://' + (last ? 'last/' : 'part/') + encode(ticket);
        return on(send(where, piece(bytes, at, end)), (response) =>
          (last || !ok(response) ? answerOf(response) : next(end)));
      };
      return next(PIECE);
    });
  });
  const invoke = (command, payload, options) => {
    const headers = {};
    if (options && options.headers) for (const [k, v] of entries(options.headers)) headers[text(k)] = text(v);
    const name = encode(text(command)) + '?' + encode(stringify(headers));
    if (payload instanceof Buffer || isView(payload)) {
      const bytes = payload instanceof Buffer ? new Bytes(payload)
          : new Bytes(payload.buffer, payload.byteOffset, payload.byteLength);
      if (bytes.length > PIECE) return inParts('threadnest-ipc://call/parts/' + name, bytes);
      return on(send('threadnest-ipc://call/raw/' + name, bytes), answerOf);
    }
    return on(send('threadnest-ipc://call/json/' + name, stringify(payload === undefined ? {} : payload)), answerOf);
  };
  const has = (list, handler) => {
    for (let i = 0; i < list.count; i++) if (list[i] === handler) return true;
    return false;
  };
  const without = (list, handler) => {
    const rest = create(null);
    let count = 0;
    for (let i = 0; i < list.count; i++) if (list[i] !== handler) rest[count++] = list[i];
    rest.count = count;
    return rest;
  };
  const listen = (event, handler) => {
    const name = text(event);
    return on(invoke('plugin:event|listen', { event: name }), (given) => {
      if (typeof given === 'string') secret = given;
      let list = handlers[name];
      if (!list) {
        list = create(null);
        list.count = 0;
        handlers[name] = list;
      }
      if (!has(list, handler)) list[list.count++] = handler;
      return () => {
        const current = handlers[name];
        if (!current || !has(current, handler)) return;
        const rest = without(current, handler);
        if (rest.count) {
          handlers[name] = rest;
          return;
        }
        delete handlers[name];
        on(invoke('plugin:event|unlisten', { event: name }), undefined, () => {});
      };
    });
  };
  // Handlers are called as they were when the event came, each on its own; an event without this
  // document's secret is none of its own.
  const deliver = (key, event, payload) => {
    if (secret === null || key !== secret) return;
    const list = handlers[event];
    if (!list) return;
    const count = list.count;
    const called = create(null);
    for (let i = 0; i < count; i++) called[i] = list[i];
    const value = parse(payload);
    for (let i = 0; i < count; i++) {
      const handler = called[i];
      try { handler({ event, payload: value }); } catch (err) { apply(report, consoleObject, [err]); }
    }
  };
  Object.defineProperty(window, '__threadnest_deliver', {
    value: deliver, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, '__THREADNEST_IPC__', {
    value: Object.freeze({ invoke, listen }), writable: false, configurable: false, enumerable: false });
})();)JS";

using Clock = std::chrono::steady_clock;

// The rest of a file reply, which its page asks for piece by piece.
struct Transfer {
  std::shared_ptr<ReplyFile> file;
  std::string origin;
  std::uint64_t offset = 0;
  std::uint64_t serial = 0;
  std::size_t sending = 0;  // pieces on their way; a transfer is never idle while one is
  Clock::time_point last_used;
};

// A long raw body that comes in pieces, after its call was admitted.
struct Upload {
  IpcRequest request;
  std::string data;
  std::uint64_t limit = 0;
  std::uint64_t serial = 0;
  Clock::time_point last_used;
};

struct Channel {
  Channel(std::string label, Window handle, IpcGate gate, IpcHandler handler, IpcOptions options)
      : label(std::move(label)),
        handle(std::move(handle)),
        gate(std::move(gate)),
        handler(std::move(handler)),
        options(std::move(options)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::string label;
  Window handle;
  IpcGate gate;
  IpcHandler handler;
  IpcOptions options;
  // The top frame's document: its count goes up with every document the top frame shows, and
  // every transfer and call belongs to the one that began it. Main thread.
  std::uint64_t document = 0;
  std::optional<std::string> shown_url;  // the address of the document the top frame shows
  bool error_page = false;               // that document is the page shown for a failed load
  // What the gate let this document listen for (event name -> listens not yet let go), the origin
  // the engine stated for it, and the secret its page interface was given with the first grant:
  // an event script carries it, so that a document committed after the script was sent ignores it.
  std::map<std::string, std::size_t, std::less<>> listening;
  std::string listener_origin;
  std::string secret;
  // By ticket; main thread. Dropped with the document they were begun by.
  std::map<std::string, Transfer, std::less<>> transfers;
  std::map<std::string, Upload, std::less<>> uploads;
  std::uint64_t serial = 0;
  std::size_t deliveries = 0;  // event scripts sent, for tests that show none went
  guint sweeper = 0;

  Clock::time_point now() const { return options.now ? options.now() : Clock::now(); }

  // The top frame shows another document (or none): what the last one began or was granted goes
  // with it.
  void new_document(std::optional<std::string> url, bool failed_load) {
    ++document;
    shown_url = std::move(url);
    error_page = failed_load;
    listening.clear();
    listener_origin.clear();
    secret.clear();
    transfers.clear();
    uploads.clear();
  }

  void drop_idle() {
    auto at = now();
    std::erase_if(transfers,
                  [&](const auto& t) { return t.second.sending == 0 && at - t.second.last_used > options.idle_limit; });
    std::erase_if(uploads, [&](const auto& u) { return at - u.second.last_used > options.idle_limit; });
  }

  ~Channel() {
    if (sweeper != 0) g_source_remove(sweeper);
  }
};

std::shared_ptr<Channel> channel_of(WebKitWebView* view) {
  if (view == nullptr) return nullptr;
  auto* held = static_cast<std::shared_ptr<Channel>*>(g_object_get_data(G_OBJECT(view), kChannelKey));
  return held != nullptr ? *held : nullptr;
}

// What a callback of the main loop does for a channel: an unexpected failure in it is reported
// and ends the program, as everywhere on the main thread, and never crosses into GLib or the engine.
template <class F>
void on_main_loop(const std::shared_ptr<Channel>& channel, F&& body) {
  if (!guarded(std::forward<F>(body)) && channel) channel->handle.application().end_for_failure();
}

// How often idle transfers are looked for when no call comes to look for them.
constexpr guint kSweepSeconds = 15;

// Keeps at most kMaxTransfers open of a kind, dropping the oldest.
template <class Map>
void make_room(Map& map) {
  if (map.size() < kMaxTransfers) return;
  auto oldest = std::min_element(map.begin(), map.end(),
                                 [](const auto& a, const auto& b) { return a.second.serial < b.second.serial; });
  map.erase(oldest);
}

std::string new_ticket() {
  std::uint8_t bytes[16];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // The ticket only names a transfer, which the origin check guards anyway.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(g_random_int_range(0, 256));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The engine's objects are let go on the main thread, whichever thread drops the last hold.
void unref_on_main(gpointer object) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        g_object_unref(data);
        return G_SOURCE_REMOVE;
      },
      object, nullptr);
}

// One call in flight: answered once, on the main thread, and only while the document that made
// it is still shown.
struct Pending {
  WebKitURISchemeRequest* request = nullptr;
  std::string origin;
  std::weak_ptr<Channel> channel;
  std::uint64_t document = 0;
  std::atomic<bool> answered{false};
  ~Pending() { unref_on_main(request); }
};

// How a piece of a reply ended, told to the main thread by the thread that sent it.
struct PieceEnd {
  std::weak_ptr<Channel> channel;
  std::string ticket;
  bool whole = false;  // false: the engine let go of it first (its reader was cancelled), or the file failed
};

void piece_ended(std::unique_ptr<PieceEnd> end) {
  auto* raw = end.release();
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* end = static_cast<PieceEnd*>(data);
        auto channel = end->channel.lock();
        if (!channel) return G_SOURCE_REMOVE;
        on_main_loop(channel, [&] {
          auto found = channel->transfers.find(end->ticket);
          if (found == channel->transfers.end()) return;
          if (!end->whole) {
            // A reply whose piece was given up cannot be finished: it ends, and its file with it.
            channel->transfers.erase(found);
          } else {
            if (found->second.sending > 0) --found->second.sending;
            found->second.last_used = channel->now();
          }
        });
        return G_SOURCE_REMOVE;
      },
      raw, [](gpointer data) { delete static_cast<PieceEnd*>(data); });
}

// Bytes of a file, fed by a thread of its own into a socket whose other end the engine reads as
// it goes: never more than a piece and the socket's buffer in memory. The thread stops when the
// engine lets go of its end, and tells `end` (when given) how the piece ended.
GInputStream* file_stream(std::shared_ptr<ReplyFile> file, std::uint64_t from, std::uint64_t length,
                          std::unique_ptr<PieceEnd> end = nullptr) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
  int buffer = static_cast<int>(kFilePiece) * 4;
  ::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::shutdown(ends[0], SHUT_WR);
  runtime::Thread("tn-ipc-file", [file = std::move(file), out = ends[1], from, length, end = std::move(end)]() mutable {
    std::vector<char> piece(kFilePiece);
    std::uint64_t offset = from;
    const std::uint64_t stop = from + length;
    bool sending = true;
    while (sending && offset < stop) {
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), stop - offset));
      ssize_t got = file->read_at ? file->read_at(file->fd, piece.data(), want, offset)
                                  : ::pread(file->fd, piece.data(), want, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;  // the file shrank or failed: the reply ends short and the page says so
      std::size_t sent = 0;
      while (sent < static_cast<std::size_t>(got)) {
        ssize_t n = ::send(out, piece.data() + sent, static_cast<std::size_t>(got) - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          sending = false;
          break;
        }
        sent += static_cast<std::size_t>(n);
      }
      offset += sent;
    }
    ::close(out);
    // The file is let go before the main thread hears of the end, so that a reply that ends
    // there closes it.
    file.reset();
    if (end) {
      end->whole = offset == stop;
      piece_ended(std::move(end));
    }
  }).detach();
  return g_unix_input_stream_new(ends[0], TRUE);
}

struct Head {
  int status = 200;
  const char* type = "application/json";
  std::uint64_t total = 0;  // the whole reply's length, of which this is the first or a later piece
  std::string ticket;       // names the rest, when there is more
};

void respond_with(WebKitURISchemeRequest* request, const std::string& origin, const Head& head,
                  GInputStream* owned_stream, std::uint64_t length) {
  GObjectRef<GInputStream> stream(owned_stream);
  if (!stream) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the reply could not be sent");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GObjectRef<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(length)));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(head.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The answer is for the document that asked (a refusal too, so that the page can read why).
  if (!origin.empty()) soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
  soup_message_headers_append(headers, "Access-Control-Expose-Headers", "X-Tn-Length, X-Tn-Ticket");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "Content-Type", head.type);
  soup_message_headers_append(headers, "X-Tn-Length", std::to_string(head.total).c_str());
  if (!head.ticket.empty()) soup_message_headers_append(headers, "X-Tn-Ticket", head.ticket.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_response_set_content_type(response.get(), head.type);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
  response.reset();
}

void respond_json(WebKitURISchemeRequest* request, const std::string& origin, int status, std::string_view json) {
  GBytes* bytes = g_bytes_new(json.data(), json.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  Head head;
  head.status = status;
  head.total = json.size();
  respond_with(request, origin, head, stream, json.size());
}

// The next piece of a transfer, which is dropped after its last.
void send_piece(WebKitURISchemeRequest* request, const std::shared_ptr<Channel>& channel, const std::string& ticket) {
  auto found = channel->transfers.find(ticket);
  Transfer& transfer = found->second;
  std::uint64_t length = std::min(kReplyPiece, transfer.file->length - transfer.offset);
  Head head{200, "application/octet-stream", transfer.file->length, {}};
  std::string origin = transfer.origin;
  std::uint64_t from = transfer.offset;
  transfer.offset += length;
  transfer.last_used = channel->now();
  std::unique_ptr<PieceEnd> end;
  std::shared_ptr<ReplyFile> file = transfer.file;
  if (transfer.offset >= transfer.file->length) {
    channel->transfers.erase(found);
  } else {
    head.ticket = ticket;
    ++transfer.sending;
    end = std::make_unique<PieceEnd>(PieceEnd{channel, ticket, false});
  }
  respond_with(request, origin, head, file_stream(std::move(file), from, length, std::move(end)), length);
}

void finish(WebKitURISchemeRequest* request, const std::string& origin, const IpcReply& reply,
            const std::shared_ptr<Channel>& channel) {
  if (reply.kind == IpcReply::Kind::Bytes && reply.file) {
    const auto& file = reply.file;
    if (file->length <= kReplyPiece || !channel) {
      respond_with(request, origin, Head{200, "application/octet-stream", file->length, {}},
                   file_stream(file, 0, file->length), file->length);
      return;
    }
    make_room(channel->transfers);
    std::string ticket = new_ticket();
    channel->transfers[ticket] = Transfer{file, origin, 0, ++channel->serial, 0, channel->now()};
    send_piece(request, channel, ticket);
    return;
  }
  GBytes* bytes = g_bytes_new(reply.body.data(), reply.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  Head head;
  if (reply.kind == IpcReply::Kind::Bytes) head.type = "application/octet-stream";
  if (reply.kind == IpcReply::Kind::Rejected) head.status = 400;
  head.total = reply.body.size();
  respond_with(request, origin, head, stream, reply.body.size());
}

constexpr std::string_view kGoneText = "\"The page that made the call is gone.\"";

IpcResponder responder_for(const std::shared_ptr<Pending>& pending, const Application& app) {
  return [pending, app](IpcReply answer) {
    if (pending->answered.exchange(true)) return;
    auto deliver = [pending, answer = std::move(answer)] {
      auto channel = pending->channel.lock();
      if (channel && channel->document != pending->document) {
        // Nothing of it is kept for a page that is no longer there (no ticket for a later piece).
        return respond_json(pending->request, pending->origin, 400, kGoneText);
      }
      finish(pending->request, pending->origin, answer, channel);
    };
    if (app.on_main_thread()) {
      deliver();
    } else {
      app.post(std::move(deliver));
    }
  };
}

// Reads an admitted call's body in pieces (the engine's stream reads off the main thread), then
// hands the call on.
struct BodyRead {
  std::shared_ptr<Channel> channel;
  std::uint64_t document = 0;
  IpcRequest request;
  IpcResponder respond;
  bool raw = false;
  GInputStream* stream = nullptr;
  std::uint64_t limit = 0;
  std::string data;
  std::size_t asked = 0;
  // What follows the last piece; none: the call goes to the handler.
  std::function<void(std::unique_ptr<BodyRead>)> then;
  ~BodyRead() {
    if (stream != nullptr) unref_on_main(stream);
  }
};

// An admitted listen or unlisten ({"event": name}) for the document shown now: the document's
// grant is kept here, where no script of the page can change it. A listen is answered with the
// document's secret.
void answer_listen(Channel& channel, const IpcRequest& request, const IpcResponder& respond) {
  auto name = ipc_listen_event(request.json.value_or(""));
  if (!name) {
    respond(IpcReply{IpcReply::Kind::Rejected, "\"That is not a call.\"", nullptr});
    return;
  }
  auto found = channel.listening.find(*name);
  if (request.command == kIpcUnlistenCommand) {
    if (found != channel.listening.end() && --found->second == 0) channel.listening.erase(found);
    respond(IpcReply{IpcReply::Kind::Json, "null", nullptr});
    return;
  }
  if (found == channel.listening.end()) {
    if (channel.listening.size() >= kMaxListened) {
      respond(IpcReply{IpcReply::Kind::Rejected, "\"That is not a call.\"", nullptr});
      return;
    }
    found = channel.listening.emplace(*name, 0).first;
  }
  ++found->second;
  channel.listener_origin = request.origin;
  if (channel.secret.empty()) channel.secret = new_ticket();
  respond(IpcReply{IpcReply::Kind::Json, nlohmann::json(channel.secret).dump(), nullptr});
}

void body_done(std::unique_ptr<BodyRead> read) {
  if (read->channel->document != read->document) {
    // The page that sent it went while it came: nothing of it is kept or run.
    read->respond(IpcReply{IpcReply::Kind::Rejected, std::string(kGoneText), nullptr});
    return;
  }
  if (read->then) {
    auto then = std::move(read->then);
    return then(std::move(read));
  }
  if (read->raw) {
    read->request.raw = std::move(read->data);
  } else {
    read->request.json = std::move(read->data);
  }
  if (read->request.command == kIpcListenCommand || read->request.command == kIpcUnlistenCommand) {
    return answer_listen(*read->channel, read->request, read->respond);
  }
  // A command answered in place runs here, on the main loop: its failure ends the program.
  if (!guarded([&] { read->channel->handler(std::move(read->request), read->respond); })) {
    read->channel->handle.application().end_for_failure();
  }
}

void on_body_piece(GObject* source, GAsyncResult* result, gpointer data);
void read_next(std::unique_ptr<BodyRead> read);

void start_read(std::unique_ptr<BodyRead> read, WebKitURISchemeRequest* request) {
  read->stream = webkit_uri_scheme_request_get_http_body(request);
  if (read->stream == nullptr) return body_done(std::move(read));
  read_next(std::move(read));
}

void read_next(std::unique_ptr<BodyRead> read) {
  std::size_t held = read->data.size();
  auto room = static_cast<std::size_t>(std::min<std::uint64_t>(kBodyPiece, read->limit - held));
  if (room == 0) return body_done(std::move(read));
  read->data.resize(held + room);
  read->asked = room;
  BodyRead* raw = read.release();
  g_input_stream_read_async(raw->stream, raw->data.data() + held, room, G_PRIORITY_DEFAULT, nullptr, on_body_piece,
                            raw);
}

void on_body_piece(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<BodyRead> read(static_cast<BodyRead*>(data));
  GError* error = nullptr;
  gssize got = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
  if (error != nullptr) g_error_free(error);
  auto channel = read->channel;
  on_main_loop(channel, [&] {
    if (got < 0) {
      return read->respond(IpcReply{IpcReply::Kind::Rejected, "\"The call's body could not be read.\"", nullptr});
    }
    read->data.resize(read->data.size() - read->asked + static_cast<std::size_t>(got));
    if (got == 0) return body_done(std::move(read));
    read_next(std::move(read));
  });
}

// A call: who makes it is settled first, from what the engine states (the webview and the
// document's origin); nothing the call carries is read until the program admits it.
void take_call(WebKitURISchemeRequest* request, std::shared_ptr<Channel> channel) {
  SoupMessageHeaders* http = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = http != nullptr ? soup_message_headers_get_one(http, "Origin") : nullptr;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  auto pending = std::make_shared<Pending>();
  pending->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  pending->origin = origin != nullptr ? origin : "";
  auto not_a_call = [&] {
    pending->answered = true;
    finish(request, pending->origin, IpcReply{IpcReply::Kind::Rejected, "\"That is not a call.\"", nullptr}, nullptr);
  };
  if (!channel || origin == nullptr || method == nullptr || std::strcmp(method, "POST") != 0) {
    return not_a_call();
  }
  channel->drop_idle();
  pending->channel = channel;
  pending->document = channel->document;
  if (uri.starts_with(kMorePrefix)) {
    // The next piece of a reply, for the document the reply was for and no other.
    std::string_view ticket = uri.substr(kMorePrefix.size());
    if (ticket.size() != kTicketText) return not_a_call();
    auto found = channel->transfers.find(ticket);
    if (found == channel->transfers.end() || found->second.origin != pending->origin) return not_a_call();
    pending->answered = true;
    return send_piece(request, channel, std::string(ticket));
  }
  if (uri.starts_with(kDropPrefix)) {
    // The page gave up a reply: it ends now, whatever piece the engine has taken, and its file is
    // closed once no piece on its way holds it.
    std::string_view ticket = uri.substr(kDropPrefix.size());
    if (ticket.size() != kTicketText) return not_a_call();
    auto found = channel->transfers.find(ticket);
    if (found == channel->transfers.end() || found->second.origin != pending->origin) return not_a_call();
    channel->transfers.erase(found);
    pending->answered = true;
    return finish(request, pending->origin, IpcReply{IpcReply::Kind::Json, "null", nullptr}, nullptr);
  }
  bool last = uri.starts_with(kLastPrefix);
  if (last || uri.starts_with(kPartPrefix)) {
    // A further piece of an admitted call's body, from the document that made the call.
    if (uri.size() != kPartPrefix.size() + kTicketText) return not_a_call();
    std::string ticket(uri.substr(kPartPrefix.size()));
    auto found = channel->uploads.find(ticket);
    if (found == channel->uploads.end() || found->second.request.origin != pending->origin) return not_a_call();
    Upload upload = std::move(found->second);
    channel->uploads.erase(found);
    auto read = std::make_unique<BodyRead>();
    read->channel = channel;
    read->document = channel->document;
    read->request = std::move(upload.request);
    read->respond = responder_for(pending, channel->handle.application());
    read->raw = true;
    read->limit = upload.limit;
    read->data = std::move(upload.data);
    if (!last) {
      read->then = [ticket](std::unique_ptr<BodyRead> read) {
        auto& channel = *read->channel;
        channel.uploads[ticket] =
            Upload{std::move(read->request), std::move(read->data), read->limit, ++channel.serial, channel.now()};
        read->respond(IpcReply{IpcReply::Kind::Json, "null", nullptr});
      };
    }
    return start_read(std::move(read), request);
  }
  if (!uri.starts_with(kIpcCallPrefix)) return not_a_call();
  IpcCallAddress address = parse_ipc_call_address(uri.substr(kIpcCallPrefix.size()));
  bool parts = address.parts;
  bool raw = address.raw;

  IpcRequest head;
  head.window = channel->label;
  head.origin = pending->origin;
  // The page shown for a failed load is no page of the site, whatever address it stands in for.
  if (!channel->error_page) head.view_url = channel->handle.url();
  head.command = std::move(address.command);
  IpcResponder respond = responder_for(pending, channel->handle.application());
  IpcAdmission admission = channel->gate(head);
  if (admission.refusal) {
    respond(std::move(*admission.refusal));
    return;
  }
  head.headers = ipc_call_headers(address.query);
  auto read = std::make_unique<BodyRead>();
  read->channel = std::move(channel);
  read->document = read->channel->document;
  read->request = std::move(head);
  read->respond = std::move(respond);
  read->raw = raw;
  read->limit = admission.body_limit;
  // Room for what is coming, so the body is never copied as it grows: for a body in pieces the
  // most that is taken (untouched room costs nothing), else what the engine announces.
  if (parts) {
    read->data.reserve(static_cast<std::size_t>(read->limit));
  } else if (goffset announced = soup_message_headers_get_content_length(http); announced > 0) {
    read->data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(announced, read->limit)));
  }
  if (parts) {
    // The first piece: the rest follows under a ticket.
    read->then = [](std::unique_ptr<BodyRead> read) {
      auto& channel = *read->channel;
      make_room(channel.uploads);
      std::string ticket = new_ticket();
      channel.uploads[ticket] =
          Upload{std::move(read->request), std::move(read->data), read->limit, ++channel.serial, channel.now()};
      read->respond(IpcReply{IpcReply::Kind::Json, nlohmann::json{{"ticket", ticket}}.dump(), nullptr});
    };
  }
  start_read(std::move(read), request);
}

void serve_call(WebKitURISchemeRequest* request, gpointer) {
  std::shared_ptr<Channel> channel = channel_of(webkit_uri_scheme_request_get_web_view(request));
  on_main_loop(channel, [&] { take_call(request, channel); });
}

void on_top_frame_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  // A load that only started may yet be stopped, and the document shown stays; a committed one
  // has replaced it.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  if (auto channel = channel_of(view)) {
    on_main_loop(channel, [&] {
      const char* uri = webkit_web_view_get_uri(view);
      channel->new_document(uri != nullptr ? std::optional<std::string>(uri) : std::nullopt,
                            channel->handle.shows_error_page());
    });
  }
}

void on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  if (auto channel = channel_of(view)) on_main_loop(channel, [&] { channel->new_document(std::nullopt, false); });
}

}  // namespace

ReplyFile::~ReplyFile() {
  if (fd >= 0) ::close(fd);
}

std::string ipc_page_script() { return std::string(kPageScript); }

void serve_ipc_scheme(WebKitWebContext* context) {
  std::string scheme(kIpcScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_call, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure, so that HTTPS pages may call it; CORS-enabled, so that fetch() reaches it and the
  // engine states the caller's origin.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

bool install_ipc(const Window& window, IpcGate gate, IpcHandler handler, IpcOptions options) {
  WebKitUserContentManager* content = window.content_manager();
  WebKitWebView* view = window.webview();
  if (content == nullptr || view == nullptr) return false;
  WebKitUserScript* page = webkit_user_script_new(kPageScript.data(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, page);
  webkit_user_script_unref(page);
  // The channel lives as long as the webview whose calls it takes.
  auto made =
      std::make_shared<Channel>(window.label(), window, std::move(gate), std::move(handler), std::move(options));
  std::weak_ptr<Channel> weak = made;
  made->sweeper = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT_IDLE, kSweepSeconds,
      [](gpointer data) -> gboolean {
        auto channel = static_cast<std::weak_ptr<Channel>*>(data)->lock();
        if (!channel) return G_SOURCE_REMOVE;
        on_main_loop(channel, [&] { channel->drop_idle(); });
        return G_SOURCE_CONTINUE;
      },
      new std::weak_ptr<Channel>(weak), [](gpointer data) { delete static_cast<std::weak_ptr<Channel>*>(data); });
  g_object_set_data_full(G_OBJECT(view), kChannelKey, new std::shared_ptr<Channel>(std::move(made)),
                         [](gpointer data) { delete static_cast<std::shared_ptr<Channel>*>(data); });
  g_signal_connect(view, "load-changed", G_CALLBACK(on_top_frame_load), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_gone), nullptr);
  return true;
}

void deliver_event(const Window& window, std::string_view event, std::string_view payload_json) {
  WebKitWebView* view = window.webview();
  auto channel = channel_of(view);
  // Only a document whose listen for this event the gate admitted, by the origin the engine
  // stated for it; nothing the page's scripts can change takes part.
  if (!channel || !channel->shown_url || !channel->listening.contains(event)) return;
  // Asked again now, of the document the top frame shows now: the one that would run the script.
  IpcRequest head;
  head.window = channel->label;
  head.origin = channel->listener_origin;
  head.view_url = channel->shown_url;
  head.command = std::string(kIpcListenCommand);
  std::optional<IpcAdmission> admission;
  on_main_loop(channel, [&] { admission = channel->gate(head); });
  if (!admission || admission->refusal) return;
  // The document's secret: a document the engine commits after this look, before the script
  // reaches it, has another page interface that does not know it, and ignores the event.
  std::string script =
      "window.__threadnest_deliver(" + nlohmann::json(channel->secret).dump() + ", " +
      nlohmann::json(std::string(event)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ", " +
      nlohmann::json(std::string(payload_json)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");";
  ++channel->deliveries;
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

IpcHoldings ipc_holdings(const Window& window) {
  IpcHoldings out;
  auto channel = channel_of(window.webview());
  if (!channel) return out;
  channel->drop_idle();
  out.bodies = channel->uploads.size();
  for (const auto& [ticket, upload] : channel->uploads) out.body_bytes += upload.data.size();
  out.replies = channel->transfers.size();
  out.deliveries = channel->deliveries;
  return out;
}

}  // namespace tn::shell
