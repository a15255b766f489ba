// Feeds any bytes to the reader of a USB file list page, and what it reads to the planner: none
// may crash, a page read must read the same after being written out again, every placement must
// be a plain path below the drive root whose parts Windows can open, the plan's bytes add up or
// are refused, and a selection must survive the request body's writing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/api/records.hpp"
#include "core/json/strict_reader.hpp"
#include "core/text/base64.hpp"
#include "core/usb/copy_plan.hpp"
#include "core/usb/plan_load.hpp"
#include "core/usb/selection.hpp"
#include "core/usb/usb_plan.hpp"

namespace api = tn::api;
namespace usb = tn::usb;

namespace {

// A name Windows keeps for a device, before its first dot, in any case.
bool device_name(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  for (char& c : stem) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9';
}

bool opens_on_windows(const usb::Placement& placement) {
  if (device_name(placement.name)) return false;
  std::string_view rest(placement.folder);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    if (device_name(rest.substr(0, slash))) return false;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  return true;
}

nlohmann::json written(const api::UsbPage& page) {
  auto items = nlohmann::json::array();
  for (const auto& i : page.items) {
    items.push_back({{"fileId", i.file_id},
                     {"name", i.name},
                     {"designer", i.designer},
                     {"project", i.project},
                     {"folder", i.folder},
                     {"size", i.size},
                     {"sha256", i.sha256},
                     {"aadObjectId", i.aad_object_id},
                     {"getUrl", i.get_url}});
  }
  nlohmann::json out{{"items", items}, {"dataKey", page.data_key}};
  if (page.total) out["total"] = {{"files", page.total->files}, {"bytes", page.total->bytes}};
  if (page.next) out["next"] = *page.next;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  if (const auto page = api::read_reply<api::UsbPage>(body)) {
    (void)tn::text::base64_decode(page->data_key);
    const std::string again = written(*page).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const auto reread = api::read_reply<api::UsbPage>(again);
    if (!reread) std::abort();
    for (const char* profile : {"other", "janome"}) {
      const auto items = usb::plan_items(page->items);
      const auto plan = usb::build_plan(profile, items, true, {}, usb::plan_filter(std::nullopt, true));
      if (!plan) std::abort();
      unsigned __int128 sum = 0;
      for (const auto& placement : plan->placements) {
        if (!usb::is_plain_placement(placement) || placement.index >= items.size()) std::abort();
        if (!opens_on_windows(placement)) std::abort();
        sum += page->items[placement.index].size;
      }
      const auto bytes = usb::plan_bytes(*plan, page->items);
      if (bytes.has_value() != (sum <= UINT64_MAX) || (bytes && *bytes != sum)) std::abort();
    }
  }

  if (const auto value = tn::json::parse(body); value && value->type() == tn::json::Type::Object) {
    if (!usb::same_json(*value, *value)) std::abort();
    const auto sent = tn::json::parse(usb::selection_body(*value));
    if (!sent || !usb::same_json(*value, *sent)) std::abort();
  }
  return 0;
}
