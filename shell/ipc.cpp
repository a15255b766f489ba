#include "shell/ipc.hpp"

#include <errno.h>
#include <gio/gunixinputstream.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/failure.hpp"

namespace tn::shell {
namespace {

constexpr const char* kChannelKey = "threadnest-ipc-channel";
constexpr std::string_view kCallPrefix = "threadnest-ipc://call/";
// Longer command names are no command of ours; they are not decoded.
constexpr std::size_t kMaxCommandText = 256;
constexpr std::size_t kBodyPiece = std::size_t{1} << 20;
constexpr std::size_t kFilePiece = std::size_t{256} << 10;

// The page interface. Each call is a POST to our scheme: the command and the call's headers in the
// address, the payload (JSON text, or the raw bytes as they are) in the body. The reply's type
// tells JSON from bytes, its status success from refusal. Nothing here depends on DOM events or
// the document, so document.open() on the page leaves the interface working.
constexpr std::string_view kPageScript = R"JS((() => {
  if (window.__THREADNEST_IPC__) return;
  const post = window.fetch.bind(window);
  const handlers = new Map();
  const invoke = (command, payload, options) => {
    const headers = {};
    if (options && options.headers) for (const [k, v] of Object.entries(options.headers)) headers[String(k)] = String(v);
    let body;
    let kind = 'raw';
    if (payload instanceof ArrayBuffer || ArrayBuffer.isView(payload)) body = payload;
    else { kind = 'json'; body = JSON.stringify(payload === undefined ? {} : payload); }
    const url = 'threadnest-ipc://call/' + kind + '/' + encodeURIComponent(String(command)) + '?' +
        encodeURIComponent(JSON.stringify(headers));
    return post(url, { method: 'POST', body, mode: 'cors', credentials: 'omit', cache: 'no-store' }).then((response) => {
      const type = response.headers.get('content-type') || '';
      if (response.ok && type.startsWith('application/octet-stream')) {
        // Read piece by piece into one array of the announced length: the engine never has to
        // gather the whole reply itself.
        const length = Number(response.headers.get('x-tn-length'));
        const out = new Uint8Array(length);
        const reader = response.body.getReader();
        let at = 0;
        const next = () => reader.read().then(({ done, value }) => {
          if (done) {
            if (at !== length) throw 'The reply was cut short.';
            return out;
          }
          if (at + value.length > length) throw 'The reply was longer than announced.';
          out.set(value, at);
          at += value.length;
          return next();
        });
        return next();
      }
      return response.text().then((text) => {
        const value = JSON.parse(text);
        if (response.ok) return value;
        throw value;
      });
    }, () => { throw 'The program did not answer.'; });
  };
  const listen = (event, handler) => {
    const name = String(event);
    return invoke('plugin:event|listen', { event: name }).then(() => {
      if (!handlers.has(name)) handlers.set(name, new Set());
      handlers.get(name).add(handler);
      return () => {
        const set = handlers.get(name);
        if (!set || !set.delete(handler) || set.size) return;
        handlers.delete(name);
        invoke('plugin:event|unlisten', { event: name }).catch(() => {});
      };
    });
  };
  const deliver = (event, payload) => {
    const set = handlers.get(event);
    if (!set) return;
    const value = JSON.parse(payload);
    for (const handler of [...set]) {
      try { handler({ event, payload: value }); } catch (err) { console.error(err); }
    }
  };
  Object.defineProperty(window, '__threadnest_deliver', {
    value: deliver, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, '__THREADNEST_IPC__', {
    value: Object.freeze({ invoke, listen }), writable: false, configurable: false, enumerable: false });
})();)JS";

struct Channel {
  std::string label;
  Window handle;
  IpcGate gate;
  IpcHandler handler;
};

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

// One call in flight: answered once, on the main thread.
struct Pending {
  WebKitURISchemeRequest* request = nullptr;
  std::string origin;
  std::atomic<bool> answered{false};
  ~Pending() { unref_on_main(request); }
};

// Bytes of a file, fed by a thread of its own into a socket whose other end the engine reads as
// it goes: never more than a piece and the socket's buffer in memory. The thread stops when the
// engine lets go of its end.
GInputStream* file_stream(std::shared_ptr<ReplyFile> file) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
  int buffer = static_cast<int>(kFilePiece) * 4;
  ::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::shutdown(ends[0], SHUT_WR);
  std::thread([file = std::move(file), out = ends[1]] {
    std::vector<char> piece(kFilePiece);
    std::uint64_t offset = 0;
    bool sending = true;
    while (sending && offset < file->length) {
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), file->length - offset));
      ssize_t got = ::pread(file->fd, piece.data(), want, static_cast<off_t>(offset));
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
  }).detach();
  return g_unix_input_stream_new(ends[0], TRUE);
}

void finish(WebKitURISchemeRequest* request, const std::string& origin, const IpcReply& reply) {
  GInputStream* stream = nullptr;
  gint64 length = 0;
  if (reply.kind == IpcReply::Kind::Bytes && reply.file) {
    stream = file_stream(reply.file);
    length = static_cast<gint64>(reply.file->length);
  } else {
    GBytes* bytes = g_bytes_new(reply.body.data(), reply.body.size());
    stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    length = static_cast<gint64>(reply.body.size());
  }
  if (stream == nullptr) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the reply could not be sent");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* type = reply.kind == IpcReply::Kind::Bytes ? "application/octet-stream" : "application/json";
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, reply.kind == IpcReply::Kind::Rejected ? 400 : 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The answer is for the document that asked (a refusal too, so that the page can read why).
  if (!origin.empty()) soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "Content-Type", type);
  std::string announced = std::to_string(length);
  soup_message_headers_append(headers, "X-Tn-Length", announced.c_str());
  soup_message_headers_append(headers, "Access-Control-Expose-Headers", "X-Tn-Length");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_content_type(response, type);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

IpcResponder responder_for(const std::shared_ptr<Pending>& pending, const Application& app) {
  return [pending, app](IpcReply answer) {
    if (pending->answered.exchange(true)) return;
    auto deliver = [pending, answer = std::move(answer)] { finish(pending->request, pending->origin, answer); };
    if (app.on_main_thread()) {
      deliver();
    } else {
      app.post(std::move(deliver));
    }
  };
}

// The call's headers, carried in the address as a JSON object; names in lower case.
std::map<std::string, std::string, std::less<>> headers_of(std::string_view query) {
  std::map<std::string, std::string, std::less<>> out;
  char* text = g_uri_unescape_segment(query.data(), query.data() + query.size(), nullptr);
  if (text == nullptr) return out;
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  g_free(text);
  if (!parsed.is_object()) return out;
  for (const auto& [name, value] : parsed.items()) {
    if (!value.is_string()) continue;
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
    out[lower] = value.get<std::string>();
  }
  return out;
}

// Reads an admitted call's body in pieces (the engine's stream reads off the main thread), then
// hands the call on.
struct BodyRead {
  std::shared_ptr<Channel> channel;
  IpcRequest request;
  IpcResponder respond;
  bool raw = false;
  GInputStream* stream = nullptr;
  std::uint64_t limit = 0;
  std::string data;
  std::size_t asked = 0;
  ~BodyRead() {
    if (stream != nullptr) unref_on_main(stream);
  }
};

void body_done(std::unique_ptr<BodyRead> read) {
  if (read->raw) {
    read->request.raw = std::move(read->data);
  } else {
    read->request.json = std::move(read->data);
  }
  guarded([&] { read->channel->handler(std::move(read->request), read->respond); });
}

void on_body_piece(GObject* source, GAsyncResult* result, gpointer data);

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
  if (got < 0) {
    g_error_free(error);
    read->respond(IpcReply{IpcReply::Kind::Rejected, "\"The call's body could not be read.\"", nullptr});
    return;
  }
  read->data.resize(read->data.size() - read->asked + static_cast<std::size_t>(got));
  if (got == 0) return body_done(std::move(read));
  read_next(std::move(read));
}

// A call: who makes it is settled first, from what the engine states (the webview and the
// document's origin); nothing the call carries is read until the program admits it.
void serve_call(WebKitURISchemeRequest* request, gpointer) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto* held = view != nullptr ? static_cast<std::shared_ptr<Channel>*>(g_object_get_data(G_OBJECT(view), kChannelKey))
                               : nullptr;
  SoupMessageHeaders* http = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = http != nullptr ? soup_message_headers_get_one(http, "Origin") : nullptr;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  auto pending = std::make_shared<Pending>();
  pending->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  pending->origin = origin != nullptr ? origin : "";
  if (held == nullptr || origin == nullptr || method == nullptr || std::strcmp(method, "POST") != 0 ||
      !uri.starts_with(kCallPrefix)) {
    pending->answered = true;
    finish(request, pending->origin, IpcReply{IpcReply::Kind::Rejected, "\"That is not a call.\"", nullptr});
    return;
  }
  std::shared_ptr<Channel> channel = *held;
  std::string_view rest = uri.substr(kCallPrefix.size());
  bool raw = rest.starts_with("raw/");
  if (!raw && !rest.starts_with("json/")) rest = {};
  rest.remove_prefix(std::min(rest.size(), raw ? std::size_t{4} : std::size_t{5}));
  std::string_view command_text = rest.substr(0, rest.find('?'));
  std::string_view query = rest.substr(command_text.size());
  if (!query.empty()) query.remove_prefix(1);

  IpcRequest head;
  head.window = channel->label;
  head.origin = pending->origin;
  head.view_url = channel->handle.url();
  if (command_text.size() <= kMaxCommandText) {
    if (char* command =
            g_uri_unescape_segment(command_text.data(), command_text.data() + command_text.size(), nullptr)) {
      head.command = command;
      g_free(command);
    }
  }
  IpcResponder respond = responder_for(pending, channel->handle.application());
  std::optional<IpcAdmission> admission;
  guarded([&] { admission = channel->gate(head); });
  if (!admission) {
    respond(IpcReply{IpcReply::Kind::Rejected, "\"The call failed.\"", nullptr});
    return;
  }
  if (admission->refusal) {
    respond(std::move(*admission->refusal));
    return;
  }
  head.headers = headers_of(query);
  auto read = std::make_unique<BodyRead>();
  read->channel = std::move(channel);
  read->request = std::move(head);
  read->respond = std::move(respond);
  read->raw = raw;
  read->limit = admission->body_limit;
  read->stream = webkit_uri_scheme_request_get_http_body(request);
  if (read->stream == nullptr) return body_done(std::move(read));
  // Room for what the engine says is coming (never more than the limit), so the body is not
  // copied as it grows.
  goffset announced = soup_message_headers_get_content_length(http);
  if (announced > 0) read->data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(announced, read->limit)));
  read_next(std::move(read));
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

bool install_ipc(const Window& window, IpcGate gate, IpcHandler handler) {
  WebKitUserContentManager* content = window.content_manager();
  WebKitWebView* view = window.webview();
  if (content == nullptr || view == nullptr) return false;
  WebKitUserScript* page = webkit_user_script_new(kPageScript.data(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, page);
  webkit_user_script_unref(page);
  // The channel lives as long as the webview whose calls it takes.
  auto* channel = new std::shared_ptr<Channel>(
      std::make_shared<Channel>(Channel{window.label(), window, std::move(gate), std::move(handler)}));
  g_object_set_data_full(G_OBJECT(view), kChannelKey, channel,
                         [](gpointer data) { delete static_cast<std::shared_ptr<Channel>*>(data); });
  return true;
}

void deliver_event(const Window& window, std::string_view event, std::string_view payload_json) {
  WebKitWebView* view = window.webview();
  if (view == nullptr) return;
  std::string script =
      "window.__threadnest_deliver && window.__threadnest_deliver(" + nlohmann::json(std::string(event)).dump() + ", " +
      nlohmann::json(std::string(payload_json)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");";
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace tn::shell
