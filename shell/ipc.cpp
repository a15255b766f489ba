#include "shell/ipc.hpp"

#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>

#include <nlohmann/json.hpp>

#include "shell/failure.hpp"

namespace tn::shell {
namespace {

constexpr const char* kChannel = "threadnest";

// Page world: the frozen interface. Calls and replies cross to the isolated world as DOM events
// whose detail is text: a JSON head, then (after a line feed) a raw body as one character per
// byte, so bytes travel without base64.
constexpr std::string_view kPageScript = R"JS((() => {
  if (window.__THREADNEST_IPC__) return;
  const calls = new Map();
  const handlers = new Map();
  let next = 0;
  const toBinary = (bytes) => {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return s;
  };
  const fromBinary = (s) => {
    const b = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) b[i] = s.charCodeAt(i);
    return b;
  };
  const split = (detail) => {
    const cut = detail.indexOf('\n');
    return cut < 0 ? [JSON.parse(detail), ''] : [JSON.parse(detail.slice(0, cut)), detail.slice(cut + 1)];
  };
  document.addEventListener('threadnest-ipc-reply', (e) => {
    if (typeof e.detail !== 'string') return;
    const [head, body] = split(e.detail);
    const call = calls.get(head.id);
    if (!call) return;
    calls.delete(head.id);
    if (head.kind === 'J') call.resolve(JSON.parse(body));
    else if (head.kind === 'B') call.resolve(fromBinary(body));
    else call.reject(JSON.parse(body));
  });
  document.addEventListener('threadnest-ipc-event', (e) => {
    if (typeof e.detail !== 'string') return;
    const [head, body] = split(e.detail);
    const set = handlers.get(head.event);
    if (!set) return;
    const payload = JSON.parse(body);
    for (const handler of [...set]) {
      try { handler({ event: head.event, payload }); } catch (err) { console.error(err); }
    }
  });
  const invoke = (command, payload, options) => new Promise((resolve, reject) => {
    const id = ++next;
    let raw = null;
    let json = null;
    if (payload instanceof ArrayBuffer) raw = toBinary(new Uint8Array(payload));
    else if (ArrayBuffer.isView(payload)) raw = toBinary(new Uint8Array(payload.buffer, payload.byteOffset, payload.byteLength));
    else json = JSON.stringify(payload === undefined ? {} : payload);
    const headers = {};
    if (options && options.headers) for (const [k, v] of Object.entries(options.headers)) headers[String(k)] = String(v);
    calls.set(id, { resolve, reject });
    const head = JSON.stringify({ id, command: String(command), json, headers, raw: raw !== null });
    document.dispatchEvent(new CustomEvent('threadnest-ipc-call', { detail: raw === null ? head : head + '\n' + raw }));
  });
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
  Object.defineProperty(window, '__THREADNEST_IPC__', {
    value: Object.freeze({ invoke, listen }), writable: false, configurable: false, enumerable: false });
})();)JS";

// Isolated world: stamps each call with what the page cannot forge and posts it; remembers which
// events this page listens to, and hands events on to the page world.
constexpr std::string_view kWorldScript = R"JS((() => {
  const channel = window.webkit.messageHandlers.threadnest;
  const listening = new Set();
  const answer = (id, kind, body) => document.dispatchEvent(
      new CustomEvent('threadnest-ipc-reply', { detail: JSON.stringify({ id, kind }) + '\n' + body }));
  document.addEventListener('threadnest-ipc-call', (e) => {
    if (typeof e.detail !== 'string') return;
    let head;
    let raw = null;
    try {
      const cut = e.detail.indexOf('\n');
      head = JSON.parse(cut < 0 ? e.detail : e.detail.slice(0, cut));
      if (head.raw) raw = cut < 0 ? '' : e.detail.slice(cut + 1);
    } catch (err) { return; }
    const command = String(head.command);
    const json = typeof head.json === 'string' ? head.json : null;
    let eventName = null;
    if (json !== null && (command === 'plugin:event|listen' || command === 'plugin:event|unlisten')) {
      try { eventName = String(JSON.parse(json).event); } catch (err) {}
    }
    channel.postMessage({
      command, json, raw, headers: JSON.stringify(head.headers || {}),
      url: String(location.href), top: window.top === window,
    }).then((reply) => {
      const text = String(reply);
      if (text[0] !== 'E' && eventName !== null) {
        if (command === 'plugin:event|listen') listening.add(eventName); else listening.delete(eventName);
      }
      answer(head.id, text[0], text.slice(1));
    }, (err) => answer(head.id, 'E', JSON.stringify(String(err && err.message ? err.message : err))));
  });
  Object.defineProperty(window, '__threadnest_deliver', {
    value: (event, payload) => {
      if (!listening.has(event)) return;
      document.dispatchEvent(new CustomEvent('threadnest-ipc-event', { detail: JSON.stringify({ event }) + '\n' + payload }));
    }, writable: false, configurable: false });
})();)JS";

struct Channel {
  std::string label;
  std::weak_ptr<Window::Impl> window;
  Window handle;
  IpcHandler handler;
};

std::string property_text(JSCValue* object, const char* name, bool* present = nullptr) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string out;
  bool is_text = value != nullptr && jsc_value_is_string(value);
  if (is_text) {
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    out.assign(data, size);
    g_bytes_unref(bytes);
  }
  if (present != nullptr) *present = is_text;
  if (value != nullptr) g_object_unref(value);
  return out;
}

bool property_true(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  bool out = value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (value != nullptr) g_object_unref(value);
  return out;
}

// UTF-8 of code points below 256 back to the bytes they stand for; none when another appears.
std::optional<std::string> bytes_of(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size()) {
      auto d = static_cast<unsigned char>(utf8[++i]);
      if ((d & 0xC0) != 0x80) return std::nullopt;
      out.push_back(static_cast<char>(((c & 0x03) << 6) | (d & 0x3F)));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::string utf8_of_bytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// One pending reply: answered once, on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::weak_ptr<Application::State> app;
  std::atomic<bool> answered{false};
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

void send_reply(const std::shared_ptr<PendingReply>& pending, const IpcReply& reply) {
  char kind = reply.kind == IpcReply::Kind::Json ? 'J' : reply.kind == IpcReply::Kind::Bytes ? 'B' : 'E';
  std::string text(1, kind);
  text += reply.kind == IpcReply::Kind::Bytes ? utf8_of_bytes(reply.body) : reply.body;
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  JSCValue* value = jsc_value_new_string_from_bytes(pending->context, bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* channel = static_cast<Channel*>(data);
  auto pending = std::make_shared<PendingReply>();
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  Application app = channel->handle.application();

  IpcRequest request;
  request.window = channel->label;
  request.top_frame = property_true(message, "top");
  request.frame_url = property_text(message, "url");
  request.view_url = channel->handle.url();
  request.command = property_text(message, "command");
  bool has_json = false;
  std::string json = property_text(message, "json", &has_json);
  if (has_json) request.json = std::move(json);
  bool has_raw = false;
  std::string raw = property_text(message, "raw", &has_raw);
  if (has_raw) {
    auto bytes = bytes_of(raw);
    if (!bytes) {
      send_reply(pending, IpcReply{IpcReply::Kind::Rejected, "\"the raw body is not bytes\""});
      pending->answered = true;
      return TRUE;
    }
    request.raw = std::move(*bytes);
  }
  auto headers = nlohmann::json::parse(property_text(message, "headers"), nullptr, false);
  if (headers.is_object()) {
    for (const auto& [name, value] : headers.items()) {
      if (!value.is_string()) continue;
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
      request.headers[lower] = value.get<std::string>();
    }
  }

  IpcResponder respond = [pending, app](IpcReply answer) {
    if (pending->answered.exchange(true)) return;
    auto deliver = [pending, answer = std::move(answer)] { send_reply(pending, answer); };
    if (app.on_main_thread()) {
      deliver();
    } else {
      app.post(std::move(deliver));
    }
  };
  guarded([&] { channel->handler(std::move(request), respond); });
  return TRUE;
}

}  // namespace

std::string ipc_page_script() { return std::string(kPageScript); }
std::string ipc_world_script() { return std::string(kWorldScript); }

bool install_ipc(const Window& window, IpcHandler handler) {
  WebKitUserContentManager* content = window.content_manager();
  if (content == nullptr) return false;
  std::string world(kIpcWorld);
  WebKitUserScript* isolated =
      webkit_user_script_new_for_world(kWorldScript.data(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(content, isolated);
  webkit_user_script_unref(isolated);
  WebKitUserScript* page = webkit_user_script_new(kPageScript.data(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, page);
  webkit_user_script_unref(page);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, world.c_str())) {
    return false;
  }
  // The channel lives as long as the content manager that calls it.
  auto* channel = new Channel{window.label(), {}, window, std::move(handler)};
  g_signal_connect_data(
      content, "script-message-with-reply-received::threadnest", G_CALLBACK(on_message), channel,
      [](gpointer data, GClosure*) { delete static_cast<Channel*>(data); }, GConnectFlags(0));
  return true;
}

void deliver_event(const Window& window, std::string_view event, std::string_view payload_json) {
  WebKitWebView* view = window.webview();
  if (view == nullptr) return;
  std::string script =
      "window.__threadnest_deliver && window.__threadnest_deliver(" + nlohmann::json(std::string(event)).dump() + ", " +
      nlohmann::json(std::string(payload_json)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");";
  std::string world(kIpcWorld);
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), world.c_str(), nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace tn::shell
