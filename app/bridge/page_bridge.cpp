/*
 * Carries each page call from the shell to the dispatcher and back, and carries events out to
 * window `main`. `attach` installs two callbacks with the shell: `admit` decides from the caller
 * and command alone whether a call may go on and how many body bytes to read. `handle` runs that
 * test again, answers listen and unlisten itself, turns the request into a `Call` whose responder
 * converts each `Answer` with `to_page`, and replies "not found" when the dispatcher does not take
 * the command. Events are queued under a mutex by `emit_to_main` and sent in order by `drain` on
 * the main loop. Every closure holds the bridge weakly, so a call or event that arrives after the
 * bridge is gone does nothing.
 */
#include "app/bridge/page_bridge.hpp"

#include "app/bridge/commands.hpp"
#include "core/http/url.hpp"

namespace tn::app::bridge {
namespace {

// The replace handler turns bytes that are not valid UTF-8 into U+FFFD instead of throwing while
// the text is dumped.
std::string json_text(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_local_page(std::string_view url) {
  // The trailing "/" keeps a URL out when its text only starts with the local origin's characters
  // and then runs on into a longer host.
  std::string prefix = std::string(shell::kLocalOrigin) + "/";
  return url.starts_with(prefix);
}

// Events go to a document whose listen the access table admitted: the shell asks with the same
// names, and keeps what it admitted.
static_assert(kListenKey == shell::kIpcListenCommand);
static_assert(kUnlistenKey == shell::kIpcUnlistenCommand);

}  // namespace

std::optional<Caller> caller_of(const shell::IpcRequest& request) {
  // A request with no view URL, or with an empty or opaque ("null") origin, has no caller that can
  // be tested.
  if (!request.view_url || request.origin.empty() || request.origin == "null") return std::nullopt;
  if (is_local_page(*request.view_url)) {
    // A local page counts only when the local origin itself makes the call. Local callers carry no
    // page origin.
    if (request.origin != shell::kLocalOrigin) return std::nullopt;
    return Caller{request.window, request.window, std::nullopt};
  }
  auto origin = http::parse_url(request.origin);
  auto view = http::parse_url(*request.view_url);
  // Both texts must parse, the origin needs a host, and it must match the shown page's origin. A
  // frame from another site fails here.
  if (!origin || !view || !origin->host || !origin->same_origin(*view)) return std::nullopt;
  // The page origin is kept with "/" appended.
  return Caller{request.window, request.window, request.origin + "/"};
}

shell::IpcReply to_page(const Answer& answer) {
  // The order of these checks decides precedence: refusal first, then an open file, then held
  // bytes, then JSON. A Success that has both a file and raw bytes sends the file.
  if (!answer) return {shell::IpcReply::Kind::Rejected, answer.error().json, nullptr};
  if (answer->file) return {shell::IpcReply::Kind::Bytes, {}, answer->file};
  if (answer->raw) return {shell::IpcReply::Kind::Bytes, *answer->raw, nullptr};
  return {shell::IpcReply::Kind::Json, answer->json, nullptr};
}

std::shared_ptr<PageBridge> PageBridge::make(shell::Application app, CommandAccessTable table, Services services,
                                             Bodies bodies) {
  // The constructor is private, so `make_shared` cannot reach it.
  std::shared_ptr<PageBridge> bridge(new PageBridge(app, std::move(table)));
  std::weak_ptr<PageBridge> weak = bridge;
  // A weak pointer is used because the Dispatcher the bridge owns keeps this closure, and a strong
  // one would keep the bridge alive through its own member. Once the bridge is gone the closure
  // returns false.
  services.emit_to_main = [weak](std::string_view event, std::string json) {
    auto self = weak.lock();
    return self && self->emit_to_main(event, std::move(json));
  };
  // The dispatcher is built only after the emitter is set, so every body sees the bridge's
  // emitter.
  bridge->dispatcher_ = std::make_unique<Dispatcher>(std::move(services), std::move(bodies));
  return bridge;
}

bool PageBridge::attach(const shell::Window& window, shell::IpcOptions options) {
  std::weak_ptr<PageBridge> weak = weak_from_this();
  return shell::install_ipc(
      window,
      [weak](const shell::IpcRequest& head) {
        if (auto self = weak.lock()) return self->admit(head);
        // When the bridge is gone the call is rejected with "null" and no body bytes are read.
        return shell::IpcAdmission{shell::IpcReply{shell::IpcReply::Kind::Rejected, "null", nullptr}, 0};
      },
      [weak](shell::IpcRequest request, shell::IpcResponder respond) {
        // When the bridge is gone the call is dropped without an answer.
        if (auto self = weak.lock()) self->handle(std::move(request), std::move(respond));
      },
      std::move(options));
}

shell::IpcAdmission PageBridge::admit(const shell::IpcRequest& head) const {
  auto caller = caller_of(head);
  // An unknown caller, or a command the table denies, is rejected with the not-allowed text and a
  // body limit of 0.
  if (!caller || !check_command_access(table_, head.command, *caller)) {
    return {shell::IpcReply{shell::IpcReply::Kind::Rejected, json_text(not_allowed_text(head.command)), nullptr}, 0};
  }
  // No refusal is given, and the shell may read up to kMaxCallBody bytes of body.
  return {std::nullopt, kMaxCallBody};
}

void PageBridge::handle(shell::IpcRequest request, shell::IpcResponder respond) {
  // The shell asked `admit` before reading the call; asked again, as this is also the entry of
  // calls made without it.
  if (auto admission = admit(request); admission.refusal) {
    respond(std::move(*admission.refusal));
    return;
  }
  // The shell keeps which document listens for what; the test above is all it needs from us.
  if (request.command == kListenKey || request.command == kUnlistenKey) {
    respond({shell::IpcReply::Kind::Json, "null", nullptr});
    return;
  }
  Payload payload = json::Value();
  // Raw bytes take precedence over JSON. With neither, or with JSON that does not parse, the
  // payload stays a JSON null.
  if (request.raw) {
    payload = RawBody{std::move(*request.raw)};
  } else if (request.json) {
    if (auto value = json::parse(*request.json)) payload = std::move(*value);
  }
  Call call{request.command, std::move(payload), std::move(request.headers),
            [respond](Answer answer) { respond(to_page(answer)); }};
  if (!dispatcher_->handle_invoke(std::move(call))) {
    respond({shell::IpcReply::Kind::Rejected, json_text(not_found_text(request.command)), nullptr});
  }
}

bool PageBridge::emit_to_main(std::string_view event, std::string payload_json) {
  auto app = app_.lock();
  if (!app) return false;
  {
    std::lock_guard lock(events_mutex_);
    // The queue is locked because emitting may happen off the main thread while `drain` runs on
    // the main loop.
    events_.emplace_back(std::string(event), std::move(payload_json));
  }
  std::weak_ptr<PageBridge> weak = weak_from_this();
  // Each event posts its own drain. A later drain may find the queue already emptied by an earlier
  // one.
  return app->post([weak] {
    if (auto self = weak.lock()) self->drain();
  });
}

void PageBridge::drain() {
  // Whichever drain runs first sends everything queued so far, in order.
  std::deque<std::pair<std::string, std::string>> ready;
  {
    std::lock_guard lock(events_mutex_);
    // Swapping under the lock lets delivery run without holding it, so events emitted meanwhile
    // wait for the next drain.
    ready.swap(events_);
  }
  auto app = app_.lock();
  // Events taken from the queue are discarded when the program or window `main` no longer exists.
  if (!app) return;
  auto main = app->window("main");
  if (!main) return;
  for (const auto& [event, json] : ready) shell::deliver_event(*main, event, json);
}

}  // namespace tn::app::bridge
