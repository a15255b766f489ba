#pragma once
// The JSON the page reads for a load's events: compact, the keys of every object in ascending
// byte order.
#include <nlohmann/json.hpp>

#include "core/usb/usb_events.hpp"

namespace tn::app::usb {

// {"done":..,"total":..}
nlohmann::json progress_json(const tn::usb::UsbProgress& progress);
// {"renamed":..,"verified":..,"written":..}
nlohmann::json done_json(const tn::usb::LoadSummary& summary);
// The event's payload as the page receives it (its name is tn::usb::event_name).
nlohmann::json event_json(const tn::usb::UsbEvent& event);

}  // namespace tn::app::usb
