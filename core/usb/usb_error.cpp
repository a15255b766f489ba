/*
 * Renders a UsbError as its kind's word and, for the log, as that word with the API error or the
 * operating system's message attached.
 */
#include "core/usb/usb_error.hpp"

#include <fmt/format.h>

namespace tn::usb {

std::string_view UsbError::code() const {
  switch (kind) {
    case Kind::api: return "api";
    case Kind::full: return "full";
    case Kind::gone: return "gone";
    case Kind::invalid: return "invalid";
    case Kind::verify: return "verify";
    case Kind::stopped: return "stopped";
    case Kind::blocked: return "blocked";
  }
  // A kind outside the enumeration reads as verify, the default kind.
  return "verify";
}

std::string UsbError::text() const {
  if (kind == Kind::api) return fmt::format("api: {}", api_error.text());
  // An empty error_code adds nothing, leaving only the word.
  if ((kind == Kind::gone || kind == Kind::blocked) && os_error)
    return fmt::format("{}: {}", code(), os_error.message());
  return std::string(code());
}

}  // namespace tn::usb
