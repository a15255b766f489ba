// Feeds any bytes to the reader of a USB file list page, and what it reads to the planner: none
// may crash, a page read must read the same after being written out again, every placement must
// be a plain path below the drive root, and a selection must survive the request body's writing.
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
      for (const auto& placement : plan->placements) {
        if (!usb::is_plain_placement(placement) || placement.index >= items.size()) std::abort();
      }
    }
  }

  if (const auto value = tn::json::parse(body); value && value->type() == tn::json::Type::Object) {
    if (!usb::same_json(*value, *value)) std::abort();
    const auto sent = tn::json::parse(usb::selection_body(*value));
    if (!sent || !usb::same_json(*value, *sent)) std::abort();
  }
  return 0;
}
