#pragma once
// The failure of planning and loading designs onto a USB drive.
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "core/api/api_error.hpp"

namespace tn::usb {

struct UsbError {
  // blocked: something the load may not write into or replace holds a name it needs (a link, a
  // folder, another file system).
  enum class Kind : std::uint8_t { api, full, gone, invalid, verify, stopped, blocked };

  Kind kind = Kind::verify;
  // Only for api.
  api::ApiError api_error;
  // Only for gone and blocked: the operating system's error, for the log.
  std::error_code os_error;

  static UsbError of(Kind kind) { return UsbError{kind, {}, {}}; }
  static UsbError from_api(api::ApiError error) { return UsbError{Kind::api, std::move(error), {}}; }
  static UsbError gone(std::error_code error) { return UsbError{Kind::gone, {}, error}; }
  static UsbError blocked(std::error_code error) { return UsbError{Kind::blocked, {}, error}; }
  static UsbError verify() { return of(Kind::verify); }
  static UsbError full() { return of(Kind::full); }

  bool is(Kind k) const { return kind == k; }
  // The kind's word ("api", "full", ...).
  std::string_view code() const;
  // For the log: the word with the API error or the system's message.
  std::string text() const;

  bool operator==(const UsbError&) const = default;
};

}  // namespace tn::usb
