#pragma once
// Calls from pages to the program and events back, on WebKitGTK. A script in an isolated world,
// which the page's own scripts cannot reach or change, stamps every call with the calling frame's
// address and whether it is the top frame, and posts it on a message channel only that world
// sees. The page world gets one frozen object, `window.__THREADNEST_IPC__` with `invoke` and
// `listen`. What may be called, by whom, is the program's decision: this layer only carries.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shell/application.hpp"

namespace tn::shell {

// The isolated world the page cannot reach.
inline constexpr std::string_view kIpcWorld = "threadnest-bridge";

struct IpcRequest {
  std::string window;  // the label of the window and of its one webview
  bool top_frame = false;
  std::string frame_url;                // the calling frame's address, as its own world reads it
  std::optional<std::string> view_url;  // what the webview shows
  std::string command;
  std::optional<std::string> json;                          // the payload's JSON text, unless the body is raw
  std::optional<std::string> raw;                           // a raw byte body
  std::map<std::string, std::string, std::less<>> headers;  // names in lower case
};

struct IpcReply {
  enum class Kind { Json, Bytes, Rejected };
  Kind kind = Kind::Json;
  std::string body;  // JSON text (Json, Rejected) or the bytes (Bytes)
};

// Answers one call; may be called from any thread, exactly once (later calls are ignored).
using IpcResponder = std::function<void(IpcReply)>;
using IpcHandler = std::function<void(IpcRequest, IpcResponder)>;

// Puts the page interface into every page and frame the window loads from now on, and routes
// its calls to `handler` on the main thread. Call right after the window is built.
bool install_ipc(const Window& window, IpcHandler handler);

// Hands an event to the listeners of the window's top page that subscribed to it. Main thread.
void deliver_event(const Window& window, std::string_view event, std::string_view payload_json);

// The two scripts, for tests that read them.
std::string ipc_page_script();
std::string ipc_world_script();

}  // namespace tn::shell
