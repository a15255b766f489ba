#pragma once
// The page's commands about its session with us: the API token and base it hands over, and the
// web application's pages it asks to see in the browser. Each checks what it was given before
// using it.
#include <optional>
#include <string>
#include <string_view>

#include "app/bridge/dispatcher.hpp"

namespace tn::app {

void add_session_commands(bridge::Bodies& bodies);

bridge::Answer desktop_app_set_token(const bridge::Call& call, bridge::Services& services);
bridge::Answer desktop_open_in_browser(const bridge::Call& call, bridge::Services& services);

// The checks of set_token: the base to store (the parsed URL's serialisation without trailing
// "/"), or none when the token or the base breaks a rule.
std::optional<std::string> checked_api_base(std::string_view token, std::string_view api_base);
// The checks of open_in_browser: the full URL text to open, or none.
std::optional<std::string> checked_browser_url(std::string_view path);

}  // namespace tn::app
