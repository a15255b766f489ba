#include "app/bridge/dispatcher.hpp"

#include <glib.h>

#include <algorithm>
#include <system_error>

#include "app/bridge/commands.hpp"
#include "app/bridge/web_url.hpp"
#include "app/configuration.hpp"
#include "app/downloads/downloads_commands.hpp"
#include "app/files/file_commands.hpp"
#include "app/deployment.hpp"
#include "app/policy.hpp"
#include "core/runtime/failure_hook.hpp"
#include "core/runtime/thread_pool.hpp"
#include "core/version.hpp"

namespace tn::app::bridge {
namespace {

// Code units that are not UTF-8 become U+FFFD, as the page needs valid text.
std::string valid_text(std::string_view bytes) {
  return nlohmann::json(std::string(bytes)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

Answer reply(const nlohmann::json& value) {
  return Success{value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), std::nullopt};
}
Answer reply(const nlohmann::ordered_json& value) {
  return Success{value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), std::nullopt};
}
Answer reply_null() { return Success{}; }
Answer refuse(const UiError& error) { return std::unexpected(Rejection{error.to_json().dump()}); }
Answer refuse_text(std::string_view text) { return std::unexpected(Rejection{valid_text(text)}); }

// ---- the small commands ----

Answer desktop_app_info(const std::filesystem::path& log_dir) {
  // Written directly so that the key order is the one the page documents.
  std::string json = "{\"version\":" + valid_text(kVersion) + ",\"platform\":" + valid_text(kPlatform) +
                     ",\"channel\":" + valid_text(kChannel) + ",\"logDir\":" + valid_text(log_dir.string()) + "}";
  return Success{std::move(json), std::nullopt};
}

Answer desktop_app_open_log_folder(Services& services) {
  std::error_code ignored;
  std::filesystem::create_directories(services.log_dir, ignored);
  gchar* uri = g_filename_to_uri(services.log_dir.c_str(), nullptr, nullptr);
  bool opened = uri != nullptr && services.open_uri && services.open_uri(uri);
  g_free(uri);
  if (!opened) {
    return refuse(UiError{"error", "The log folder couldn't be opened."});
  }
  return reply_null();
}

std::optional<std::string> checked_api_base(std::string_view token, std::string_view api_base) {
  if (token.size() != 47 || !token.starts_with(kTokenPrefix) || !std::all_of(token.begin(), token.end(), is_token_char)) {
    return std::nullopt;
  }
  auto parsed = parse_url(api_base);
  if (!parsed || !is_trusted_origin(*parsed)) return std::nullopt;
  // The base we keep is the one we checked: the parsed URL written out again, so that no
  // spelling of the page's (a backslash, an "@") can point the token at another host.
  auto web = parse_web_url(api_base);
  if (!web || web->host != *parsed->host || web->port != parsed->port) return std::nullopt;
  std::string base = web->serialize();
  while (base.ends_with('/')) base.pop_back();
  auto again = parse_url(base);
  if (!again || !is_trusted_origin(*again)) return std::nullopt;
  return base;
}

Answer desktop_app_set_token(const Call& call, Services& services) {
  auto args = read_args(call.command, call.payload, read_token_args);
  if (!args) {
    // The reason quotes a text it was given in place of the record, which may be the token:
    // that text is never sent back.
    auto member = args_member(call.command, call.payload);
    if (member && (*member)->type() == json::Type::String) {
      return refuse_text(invalid_args_text(call.command, "invalid type: string, expected struct TokenArgs"));
    }
    return refuse_text(args.error());
  }
  auto base = checked_api_base(args->token, args->api_base);
  if (!base) return refuse(UiError::invalid());
  services.state->api->set_session(std::move(args->token), std::move(*base));
  return reply_null();
}

std::optional<std::string> checked_browser_url(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.starts_with("//") || path.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  auto origin = parse_web_url(web_origin());
  if (!origin) return std::nullopt;
  auto url = resolve_path_reference(*origin, path);
  if (!url || url->scheme != "https" || url->origin() != origin->origin() || url->has_credentials()) {
    return std::nullopt;
  }
  if (!url->path.starts_with("/groups/") && !url->path.starts_with("/guilds/")) return std::nullopt;
  return url->serialize();
}

Answer desktop_open_in_browser(const Call& call, Services& services) {
  auto args = read_args(call.command, call.payload, read_open_in_browser_args);
  if (!args) return refuse_text(args.error());
  auto url = checked_browser_url(args->path);
  if (!url) return refuse(UiError::invalid());
  if (!services.open_uri || !services.open_uri(*url)) {
    return refuse(UiError{"error", "Your browser couldn't be opened."});
  }
  return reply_null();
}

Answer desktop_import_status(Services& services) { return reply(services.state->current_import_status().to_json()); }

void emit_import_status(Services& services, const ImportStatus& status) {
  if (services.emit_to_main) services.emit_to_main("import:status", status.to_json().dump());
}

void set_import_status(Services& services, ImportStatus status) {
  ImportStatus copy = status;
  {
    std::lock_guard lock(services.state->import_status_mutex);
    services.state->import_status = std::move(status);
  }
  emit_import_status(services, copy);
}

void emit_import_event(Services& services, const std::string& folder, std::string_view event,
                       const nlohmann::json& payload) {
  if (services.emit_to_main) {
    services.emit_to_main(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  if (event == "import:done") {
    set_import_status(services, ImportStatus{ImportStatus::Done{folder, nlohmann::ordered_json(payload)}});
    return;
  }
  if (event != "import:progress") return;
  ImportStatus copy;
  {
    std::lock_guard lock(services.state->import_status_mutex);
    apply_progress(services.state->import_status, payload);
    copy = services.state->import_status;
  }
  emit_import_status(services, copy);
}

Bodies built_bodies() {
  Bodies bodies;
  bodies.emplace("desktop_app_info", [](const Call&, Services& s) { return desktop_app_info(s.log_dir); });
  bodies.emplace("desktop_app_open_log_folder", [](const Call&, Services& s) { return desktop_app_open_log_folder(s); });
  bodies.emplace("desktop_app_set_token", desktop_app_set_token);
  bodies.emplace("desktop_open_in_browser", desktop_open_in_browser);
  bodies.emplace("desktop_import_status", [](const Call&, Services& s) { return desktop_import_status(s); });
  downloads::add_downloads_commands(bodies);
  files::add_files_commands(bodies);
  return bodies;
}

// ---- dispatch ----

Dispatcher::Dispatcher(Services services, Bodies bodies)
    : shared_services_(std::make_shared<Services>(std::move(services))),
      services_(*shared_services_),
      bodies_(std::move(bodies)) {}

bool Dispatcher::handle_invoke(Call call) {
  auto command = find_command(call.command);
  if (!command) return false;
  auto body = bodies_.find(call.command);
  if (body == bodies_.end()) return false;
  if (command->runs == Runs::InPlace) {
    Answer answer = body->second(call, services_);
    call.respond(std::move(answer));
    return true;
  }
  // Tasks answer when they end; a task that fails unexpectedly still answers, so that the page's
  // promise never waits for ever.
  runtime::worker_pool().submit([services = shared_services_, run = body->second, call = std::move(call)]() mutable {
    std::optional<Answer> answer;
    runtime::run_guarded([&] { answer = run(call, *services); });
    if (!answer) answer = refuse(UiError{"error", "Something went wrong. Please try again."});
    call.respond(std::move(*answer));
  });
  return true;
}

}  // namespace tn::app::bridge
