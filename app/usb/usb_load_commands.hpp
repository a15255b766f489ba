#pragma once
// The page's USB plan and load commands: desktop_usb_plan_load answers what a load would write
// and keeps the list it fetched; desktop_usb_load writes the designs onto the drive.
#include <expected>

#include <nlohmann/json.hpp>

#include "app/bridge/dispatcher.hpp"
#include "app/bridge/ui_error.hpp"
#include "app/usb/usb_args.hpp"
#include "app/usb/usb_list_cache.hpp"
#include "core/usb/file_ops.hpp"
#include "core/usb/usb_plan.hpp"

namespace tn::app::usb {

void add_usb_load_commands(bridge::Bodies& bodies);

// The plan reply: files, bytes, leftOut, extras, folders [{path, count}], overLimit, canSplit.
std::expected<nlohmann::ordered_json, bridge::UiError> plan_usb_load(bridge::Services& services,
                                                                     const LoadRequest& args);

// The whole load; `files` is the file-operations seam (the real ones in the program).
std::expected<void, bridge::UiError> load_onto_drive(bridge::Services& services, const LoadRequest& args,
                                                     tn::usb::FileOps& files = tn::usb::system_file_ops());

// Equal cache keys: the ids byte for byte, the selections as JSON values (1 and 1.0 differ).
bool same_list_key(const UsbListCache& cache, const LoadRequest& args);

}  // namespace tn::app::usb
