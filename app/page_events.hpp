#pragma once
// Every event the program sends to the page, by the name the page listens for; the one place
// these names are written. The areas hand over typed events and the app names them here.
#include <string_view>
#include <variant>

#include "core/import/import_event_sink.hpp"
#include "core/usb/usb_events.hpp"

namespace tn::app::events {

// The status of adding designs, whenever it changes.
inline constexpr std::string_view kImportStatus = "import:status";
// A run's progress, and its end (sent once, last).
inline constexpr std::string_view kImportProgress = "import:progress";
inline constexpr std::string_view kImportDone = "import:done";
// A run that ended on a failure.
inline constexpr std::string_view kImportError = "import:error";
// A USB load's progress, and its totals once every file is on the drive.
inline constexpr std::string_view kUsbProgress = "usb:progress";
inline constexpr std::string_view kUsbDone = "usb:done";
// New files in the Downloads folder.
inline constexpr std::string_view kDownloadsNew = "downloads:new";

inline std::string_view name_of(const tn::import::ImportEvent& event) {
  return std::holds_alternative<tn::import::ImportProgress>(event) ? kImportProgress : kImportDone;
}
inline std::string_view name_of(const tn::usb::UsbEvent& event) {
  return std::holds_alternative<tn::usb::UsbProgress>(event) ? kUsbProgress : kUsbDone;
}

}  // namespace tn::app::events
