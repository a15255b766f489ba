/*
 * Splits a call address that the page wrote into its body form, its decoded command and its
 * still-escaped header query, turns that query into a header map with lower-case names, and takes
 * the event name out of a listen body. Each function stands alone: parse_ipc_call_address yields
 * the query that ipc_call_headers reads.
 */
#include "shell/ipc_address.hpp"

#include <glib.h>

#include <algorithm>

#include <nlohmann/json.hpp>

namespace tn::shell {

IpcCallAddress parse_ipc_call_address(std::string_view rest) {
  IpcCallAddress address;
  address.parts = rest.starts_with("parts/");
  address.raw = address.parts || rest.starts_with("raw/");
  if (!address.raw && !rest.starts_with("json/")) rest = {};
  // "parts/" also sets raw, so it is tested first. For example "raw/open?x" loses 4 bytes and
  // leaves "open?x". An unknown form was emptied above, so its command stays empty.
  rest.remove_prefix(std::min(rest.size(), address.parts ? std::size_t{6}
                                           : address.raw ? std::size_t{4}
                                                         : std::size_t{5}));
  // For "json/a%20b?q", the command text is "a%20b" and decodes to "a b"; the query is "q", with
  // the '?' dropped.
  std::string_view command_text = rest.substr(0, rest.find('?'));
  address.query = rest.substr(command_text.size());
  if (!address.query.empty()) address.query.remove_prefix(1);
  if (command_text.size() <= kMaxIpcCommandText) {
    // GLib returns null for an escape it cannot decode, and the command then stays empty.
    if (char* command =
            g_uri_unescape_segment(command_text.data(), command_text.data() + command_text.size(), nullptr)) {
      address.command = command;
      g_free(command);
    }
  }
  return address;
}

std::map<std::string, std::string, std::less<>> ipc_call_headers(std::string_view query) {
  std::map<std::string, std::string, std::less<>> out;
  char* text = g_uri_unescape_segment(query.data(), query.data() + query.size(), nullptr);
  if (text == nullptr) return out;
  // This parse throws nothing: bad JSON yields a discarded value, which is not an object.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  g_free(text);
  if (!parsed.is_object()) return out;
  for (const auto& [name, value] : parsed.items()) {
    if (!value.is_string()) continue;
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
    // Names that differ only in case fall on one key, and the one that comes later in the object's
    // key order wins.
    out[lower] = value.get<std::string>();
  }
  return out;
}

std::optional<std::string> ipc_listen_event(std::string_view body) {
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  auto event = parsed.find("event");
  if (event == parsed.end() || !event->is_string()) return std::nullopt;
  auto name = event->get<std::string>();
  if (name.size() > kMaxIpcCommandText) return std::nullopt;
  return name;
}

}  // namespace tn::shell
