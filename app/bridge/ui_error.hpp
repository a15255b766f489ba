#pragma once
// The answer of every failed command: a code the page branches on and a sentence it shows as it
// is; and the tables that turn the other areas' failures into it. Each table logs one warning
// naming the code, so the log holds every failure that reached the user.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/api/api_error.hpp"
#include "core/import/import_error.hpp"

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

// The drive backend's failure kinds, in their order; the detail of format_failed and the system
// errors of gone and io never reach the page, so the kind is all the table needs.
enum class DriveErrorKind { not_available, gone, changed, not_removable, permission_denied, busy, format_failed, io };
// The USB plan and load failure kinds, in their order; `api` carries an ApiError.
enum class UsbErrorKind { api, full, gone, invalid, verify, stopped, blocked };

UiError import_error_to_ui(const import::ImportError& error);
// `api_error` is read only for UsbErrorKind::api.
UiError usb_error_to_ui(UsbErrorKind kind, const api::ApiError& api_error = {});
UiError drive_error_to_ui(DriveErrorKind kind);

}  // namespace tn::app::bridge
