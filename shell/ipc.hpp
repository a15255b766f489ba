#pragma once
// Calls from pages to the program and events back, on WebKitGTK. The page world gets one frozen
// object, `window.__THREADNEST_IPC__` with `invoke` and `listen`; each call is a POST to the
// program's own scheme, so its body and its reply are streams and the engine itself states the
// calling document's origin in the request's Origin header, which no page script can set. What
// may be called, by whom, is the program's decision: this layer only carries, and asks before it
// reads anything the call carries.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/application.hpp"

using WebKitWebContext = struct _WebKitWebContext;

namespace tn::shell {

// The scheme the page interface posts its calls to.
inline constexpr std::string_view kIpcScheme = "threadnest-ipc";
// The calls with which a page subscribes to an event and lets it go. Events go only to the
// document of the top frame whose listen for them the gate admitted.
inline constexpr std::string_view kIpcListenCommand = "plugin:event|listen";
inline constexpr std::string_view kIpcUnlistenCommand = "plugin:event|unlisten";

struct IpcRequest {
  std::string window;                   // the label of the window and of its one webview
  std::string origin;                   // the calling document's origin as the engine states it; "null" when opaque
  std::optional<std::string> view_url;  // what the webview shows
  std::string command;
  std::optional<std::string> json;                          // the payload's JSON text, unless the body is raw
  std::optional<std::string> raw;                           // a raw byte body
  std::map<std::string, std::string, std::less<>> headers;  // names in lower case
};

// The first `length` bytes of an open file, sent to the page in pieces; the descriptor is closed
// when the last holder lets go.
struct ReplyFile {
  // Reads up to `size` bytes at `offset`, as pread does (the default); off the main thread.
  using ReadAt = std::function<ssize_t(int fd, char* buffer, std::size_t size, std::uint64_t offset)>;
  int fd = -1;
  std::uint64_t length = 0;
  ReadAt read_at;
  ReplyFile(int fd, std::uint64_t length, ReadAt read_at = {}) : fd(fd), length(length), read_at(std::move(read_at)) {}
  ReplyFile(const ReplyFile&) = delete;
  ReplyFile& operator=(const ReplyFile&) = delete;
  ~ReplyFile();
};

struct IpcReply {
  enum class Kind { Json, Bytes, Rejected };
  Kind kind = Kind::Json;
  std::string body;                 // JSON text (Json, Rejected) or the bytes (Bytes)
  std::shared_ptr<ReplyFile> file;  // Bytes only: the bytes come from here instead of `body`
};

// What the program decides from the caller alone (window, origin, page, command), before the
// call's headers or body are read.
struct IpcAdmission {
  std::optional<IpcReply> refusal;  // set: the call is answered with this and nothing more is read
  std::uint64_t body_limit = 0;     // at most this many bytes of the body are read; a longer body arrives cut
};

// Answers one call; may be called from any thread, exactly once (later calls are ignored).
using IpcResponder = std::function<void(IpcReply)>;
using IpcGate = std::function<IpcAdmission(const IpcRequest& head)>;
using IpcHandler = std::function<void(IpcRequest, IpcResponder)>;

// Serves the scheme of the page interface in `context`; called once, when the context is made.
void serve_ipc_scheme(WebKitWebContext* context);

// What a transfer in pieces (a long body coming, a long reply going) may cost: it belongs to the
// top frame's document it was begun by and ends with it, and one left unused for `idle_limit` is
// dropped with what it held.
struct IpcOptions {
  std::function<std::chrono::steady_clock::time_point()> now;  // none: the steady clock
  std::chrono::steady_clock::duration idle_limit = std::chrono::minutes(2);
};

// Puts the page interface into every page and frame the window loads from now on, and routes
// its calls to `gate`, then (when admitted, with headers and body read) to `handler`, both on the
// main thread; an admitted listen or unlisten is the shell's own and reaches no handler. Call
// right after the window is built.
bool install_ipc(const Window& window, IpcGate gate, IpcHandler handler, IpcOptions options = {});

// Hands an event to the listeners of the window's top page, if the gate admitted that document's
// listen for it (and, asked again now, still lets it listen). Main thread.
void deliver_event(const Window& window, std::string_view event, std::string_view payload_json);

// What the window's page interface holds for transfers in pieces; main thread. Transfers left
// unused too long are dropped first.
struct IpcHoldings {
  std::size_t bodies = 0;        // long bodies still coming
  std::uint64_t body_bytes = 0;  // what they hold so far
  std::size_t replies = 0;       // long replies not yet sent whole
  std::size_t deliveries = 0;    // event scripts sent to the window's pages so far
};
IpcHoldings ipc_holdings(const Window& window);

// The page script, for tests that read it.
std::string ipc_page_script();

}  // namespace tn::shell
