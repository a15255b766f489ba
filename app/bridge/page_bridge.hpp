#pragma once
// Where the page's calls meet the program: each call is tested against the command access table
// (window, top frame, page) before `handle_invoke` sees it, and events for window `main` go out
// in the order they were raised.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/bridge/access.hpp"
#include "app/bridge/dispatcher.hpp"
#include "core/files/received_file.hpp"
#include "shell/application.hpp"
#include "shell/ipc.hpp"

namespace tn::app::bridge {

// Who made a call, as the access test needs it, from what the engine states: the window and the
// calling document's origin. None when the call is refused before any test: an opaque origin, or
// an origin other than that of the page its webview shows (a frame of another site).
std::optional<Caller> caller_of(const shell::IpcRequest& request);

// The most bytes of a call's body that are read: one more than the largest file the page may
// hand over, so that a longer one is told apart.
inline constexpr std::uint64_t kMaxCallBody = tn::files::kMaxReceivedBytes + 1;

// The answer of a command as the page receives it.
shell::IpcReply to_page(const Answer& answer);

class PageBridge : public std::enable_shared_from_this<PageBridge> {
 public:
  // `services.emit_to_main` is set to this bridge's own.
  static std::shared_ptr<PageBridge> make(shell::Application app, CommandAccessTable table, Services services,
                                          Bodies bodies = built_bodies());

  // Gives the window's pages the page interface; their calls come here. `options` time the
  // transfers in pieces (tests pass a clock of their own).
  bool attach(const shell::Window& window, shell::IpcOptions options = {});

  // Whether a call may go on, from its caller and command alone (main thread).
  shell::IpcAdmission admit(const shell::IpcRequest& head) const;

  // One call from a page (main thread).
  void handle(shell::IpcRequest request, shell::IpcResponder respond);

  // Queues an event for window `main`; delivered on the main loop in the order queued. False when
  // the program no longer runs.
  bool emit_to_main(std::string_view event, std::string payload_json);

  Dispatcher& dispatcher() { return *dispatcher_; }

 private:
  PageBridge(shell::Application app, CommandAccessTable table) : app_(app.weak()), table_(std::move(table)) {}
  void drain();

  shell::WeakApplication app_;
  CommandAccessTable table_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::mutex events_mutex_;
  std::deque<std::pair<std::string, std::string>> events_;
};

}  // namespace tn::app::bridge
