#pragma once
// `handle_invoke`: the one handler of the page's commands. It matches the name exactly, runs the
// command in place or as a task on our worker pool, and answers the call exactly once. Commands
// whose bodies have not been built are not handled, so the page hears "not found" rather than a
// stand-in answer.
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/bridge/args.hpp"
#include "app/bridge/ui_error.hpp"
#include "shell/file_chooser.hpp"
#include "shell/ipc.hpp"
#include "shell/save_dialog.hpp"

namespace tn::downloads {
struct DownloadsState;
}
namespace tn::app {
// The shared record of the program (app/app_state.hpp); the bridge passes it on without looking in.
struct AppState;
}  // namespace tn::app

namespace tn::app::bridge {

// A successful answer: JSON text, or raw bytes for the page (held, or read from an open file as
// they are sent).
struct Success {
  std::string json = "null";
  std::optional<std::string> raw;
  std::shared_ptr<shell::ReplyFile> file;
};
// A refused call: the JSON text the page's promise is rejected with (a UiError object or a string).
struct Rejection {
  std::string json;
};
using Answer = std::expected<Success, Rejection>;

// A JSON string of `bytes`; code units that are not UTF-8 become U+FFFD, as the page needs valid
// text.
std::string valid_json_string(std::string_view bytes);

Answer reply(const nlohmann::json& value);
Answer reply(const nlohmann::ordered_json& value);
Answer reply_null();
Answer refuse(const UiError& error);
Answer refuse_text(std::string_view text);
// Arguments refused: a record that could not be read gets its text, a broken rule its UiError.
Answer refuse_args(const ArgsRefusal& why);

struct Call {
  std::string command;
  Payload payload;
  std::map<std::string, std::string, std::less<>> headers;
  // Answers the page; called exactly once, from any thread.
  std::function<void(Answer)> respond;
};

// What the command bodies reach besides the shared state.
struct Services {
  std::shared_ptr<AppState> state;
  std::function<bool(const std::string& uri)> open_uri;
  std::filesystem::path log_dir;
  // Sends an event to the page of window `main`; false when the event could not be sent.
  std::function<bool(std::string_view event, std::string json)> emit_to_main;
  // Opens a folder or file dialog on the main loop; the answer (a URI, none when cancelled) goes
  // to the callback, which is dropped unanswered when no dialog can be shown.
  std::function<void(shell::PathDialog, shell::PathAnswer)> choose_path;
  // The downloads watcher's state; none where it was not made.
  std::shared_ptr<tn::downloads::DownloadsState> downloads;
  // The save dialog over window `main`, and the question whether to replace an existing file;
  // both block the calling task until the user answers (none: cancelled).
  std::function<std::optional<std::filesystem::path>(const shell::SaveDialog&)> ask_save_path;
  std::function<bool(const std::filesystem::path&)> confirm_replace;
};

using Body = std::function<Answer(const Call&, Services&)>;
using Bodies = std::map<std::string, Body, std::less<>>;

// The bodies built so far, keyed by command name: each area of app/ adds its own
// (app/command_bodies.cpp).
Bodies built_bodies();

class Dispatcher {
 public:
  explicit Dispatcher(Services services, Bodies bodies = built_bodies());

  // True when the name is one of our commands with a body (the answer goes through the call's
  // responder); false leaves the call unanswered for the shell's "not found".
  bool handle_invoke(Call call);

  Services& services() { return services_; }

 private:
  std::shared_ptr<Services> shared_services_;
  Services& services_;
  Bodies bodies_;
};

}  // namespace tn::app::bridge
