#pragma once
// The answer of every failed command: a code the page branches on and a sentence it shows as it
// is; and the tables that turn the other areas' failures into it. Each table logs one warning
// naming the code, so the log holds every failure that reached the user.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/api/api_error.hpp"
#include "core/drive/drive_error.hpp"
#include "core/import/import_error.hpp"
#include "core/usb/usb_error.hpp"

namespace tn::app::bridge {

inline constexpr std::string_view kInvalidMessage = "That request isn't valid.";

struct UiError {
  std::string code;
  std::string message;

  static UiError invalid() { return {"invalid", std::string(kInvalidMessage)}; }
  // {"code":..,"message":..}
  nlohmann::json to_json() const;
  bool operator==(const UiError&) const = default;
};

UiError import_error_to_ui(const import::ImportError& error);
// The detail of format_failed and the system errors of gone, blocked and io never reach the page:
// the kind (and for `api`, the API error) is all these tables read.
UiError usb_error_to_ui(const tn::usb::UsbError& error);
UiError drive_error_to_ui(const drive::DriveError& error);

}  // namespace tn::app::bridge
