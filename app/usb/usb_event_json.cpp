/*
 * Turns USB load events into the JSON the page receives: progress gives done and total, a finished
 * load its summary counts.
 */
#include "app/usb/usb_event_json.hpp"

namespace tn::app::usb {

using Json = nlohmann::json;

Json progress_json(const tn::usb::UsbProgress& progress) {
  return {{"done", progress.done}, {"total", progress.total}};
}

Json done_json(const tn::usb::LoadSummary& summary) {
  return {{"renamed", summary.renamed}, {"verified", summary.verified}, {"written", summary.written}};
}

Json event_json(const tn::usb::UsbEvent& event) {
  // Every other event is read as a LoadSummary.
  if (const auto* progress = std::get_if<tn::usb::UsbProgress>(&event)) return progress_json(*progress);
  return done_json(std::get<tn::usb::LoadSummary>(event));
}

}  // namespace tn::app::usb
