#pragma once
// What a load reports to the page while it writes a plan onto the drive, as typed events; the app
// writes them as the page's JSON (app/usb/usb_event_json.hpp).
#include <cstdint>
#include <functional>
#include <string_view>
#include <variant>

namespace tn::usb {

// "usb:progress": `done` of `total` files durable under their names.
struct UsbProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool operator==(const UsbProgress&) const = default;
};

// "usb:done", and what a finished load answers: the totals.
struct LoadSummary {
  std::uint64_t written = 0;
  std::uint64_t renamed = 0;   // names that differ from the item's other than in ASCII case
  std::uint64_t verified = 0;  // always equal to written
  bool operator==(const LoadSummary&) const = default;
};

using UsbEvent = std::variant<UsbProgress, LoadSummary>;

// Where the load reports to the page.
using UsbEventSink = std::function<void(const UsbEvent& event)>;

}  // namespace tn::usb
