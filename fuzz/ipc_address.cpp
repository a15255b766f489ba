// Feeds any bytes as what follows "threadnest-ipc://call/" in a page's call, and as a listen's
// body: parsing the address, its headers and the event must never crash, and a decoded command or
// event name is never longer than the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/ipc_address.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view rest(reinterpret_cast<const char*>(data), size);
  auto address = tn::shell::parse_ipc_call_address(rest);
  if (address.command.size() > tn::shell::kMaxIpcCommandText) std::abort();
  if (address.parts && !address.raw) std::abort();
  auto headers = tn::shell::ipc_call_headers(address.query);
  for (const auto& [name, value] : headers) {
    for (char c : name) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
  }
  if (auto event = tn::shell::ipc_listen_event(rest); event && event->size() > tn::shell::kMaxIpcCommandText) {
    std::abort();
  }
  return 0;
}
