#include "app/session/session_commands.hpp"

#include <algorithm>

#include "app/app_state.hpp"
#include "app/deployment.hpp"
#include "app/policy.hpp"
#include "core/http/url.hpp"

namespace tn::app {
namespace {

using bridge::Answer;
using bridge::Call;
using bridge::Services;
using bridge::UiError;

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::optional<std::string> checked_api_base(std::string_view token, std::string_view api_base) {
  if (token.size() != 47 || !token.starts_with(kTokenPrefix) ||
      !std::all_of(token.begin(), token.end(), is_token_char)) {
    return std::nullopt;
  }
  auto url = http::parse_url(api_base);
  if (!url || !is_trusted_origin(*url)) return std::nullopt;
  // The base we keep is the one we checked: the parsed URL written out again, so that no
  // spelling of the page's (a backslash, an "@") can point the token at another host.
  std::string base = url->serialize();
  while (base.ends_with('/')) base.pop_back();
  return base;
}

Answer desktop_app_set_token(const Call& call, Services& services) {
  auto args = bridge::read_args(call.command, call.payload, bridge::read_token_args);
  if (!args) {
    // The reason quotes a text it was given in place of the record, which may be the token:
    // that text is never sent back.
    auto member = bridge::args_member(call.command, call.payload);
    if (member && (*member)->type() == json::Type::String) {
      return bridge::refuse_text(
          bridge::invalid_args_text(call.command, "invalid type: string, expected struct TokenArgs"));
    }
    return bridge::refuse_text(args.error());
  }
  auto base = checked_api_base(args->token, args->api_base);
  if (!base) return bridge::refuse(UiError::invalid());
  services.state->api->set_session(std::move(args->token), std::move(*base));
  return bridge::reply_null();
}

std::optional<std::string> checked_browser_url(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.starts_with("//") || path.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  auto origin = http::parse_url(web_origin());
  if (!origin || !origin->special() || !origin->host) return std::nullopt;
  auto url = http::resolve_path_reference(*origin, path);
  if (!url || url->scheme != "https" || url->origin() != origin->origin() || url->has_credentials()) {
    return std::nullopt;
  }
  if (!url->path.starts_with("/groups/") && !url->path.starts_with("/guilds/")) return std::nullopt;
  return url->serialize();
}

Answer desktop_open_in_browser(const Call& call, Services& services) {
  auto args = bridge::read_args(call.command, call.payload, bridge::read_open_in_browser_args);
  if (!args) return bridge::refuse_text(args.error());
  auto url = checked_browser_url(args->path);
  if (!url) return bridge::refuse(UiError::invalid());
  if (!services.open_uri || !services.open_uri(*url)) {
    return bridge::refuse(UiError{"error", "Your browser couldn't be opened."});
  }
  return bridge::reply_null();
}

void add_session_commands(bridge::Bodies& bodies) {
  bodies.emplace("desktop_app_set_token", desktop_app_set_token);
  bodies.emplace("desktop_open_in_browser", desktop_open_in_browser);
}

}  // namespace tn::app
