#pragma once
// What a call's address on our IPC scheme says: how its body comes, which command it names and
// the headers it carries. The address is written by the page, so everything here treats it as
// untrusted text. Needs only GLib, so that it can be fuzzed without a display.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tn::shell {

inline constexpr std::string_view kIpcCallPrefix = "threadnest-ipc://call/";
// Longer command names are no command of ours; they are not decoded.
inline constexpr std::size_t kMaxIpcCommandText = 256;

struct IpcCallAddress {
  bool raw = false;        // the body is bytes as they are, not JSON text
  bool parts = false;      // the body follows in further pieces under a ticket
  std::string command;     // decoded; empty when too long, not decodable or of no known form
  std::string_view query;  // still escaped: the call's headers as a JSON object
};

// `rest` is what follows kIpcCallPrefix: "json/<command>", "raw/<command>" or
// "parts/<command>", then optionally "?<escaped headers>". Another form names no command.
IpcCallAddress parse_ipc_call_address(std::string_view rest);

// The headers carried in a call's query: a JSON object of string values, names in lower case.
// Anything else (bad escapes, text that is not an object, values that are not strings) is left out.
std::map<std::string, std::string, std::less<>> ipc_call_headers(std::string_view query);

// The event a listen or unlisten names in its JSON body, {"event": name}; none for any other body
// or a name longer than kMaxIpcCommandText.
std::optional<std::string> ipc_listen_event(std::string_view body);

}  // namespace tn::shell
