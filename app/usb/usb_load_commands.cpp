#include "app/usb/usb_load_commands.hpp"

#include "app/app_state.hpp"
#include "app/page_events.hpp"
#include "app/trust_override.hpp"
#include "app/usb/usb_event_json.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/drive/disk_lock.hpp"
#include "core/log/log.hpp"
#include "core/names/file_names.hpp"
#include "core/runtime/try.hpp"
#include "core/usb/copy_plan.hpp"
#include "core/usb/plan_load.hpp"
#include "core/usb/selection.hpp"
#include "core/usb/usb_file_list.hpp"

namespace tn::app::usb {
namespace {

using bridge::UiError;
constexpr tn::log::Target kBridge{"threadnest_desktop::bridge"};

UiError drive_failure(const drive::DriveError& error) { return bridge::drive_error_to_ui(error); }

UiError usb_failure(const tn::usb::UsbError& error) { return bridge::usb_error_to_ui(error); }

UiError api_failure(const api::ApiError& error) { return usb_failure(tn::usb::UsbError::from_api(error)); }

// The drive as a plan or a load needs it: the disk the page was shown under the id, FAT32 on one
// MBR partition (a drive larger than a machine reads is still written as asked), and mounted. A
// drive that needs formatting first is told apart from one that changed, so that the page can
// say which.
std::expected<std::filesystem::path, UiError> loadable_root(bridge::Services& services, const bridge::DriveId& id) {
  auto drives = services.state->usb.drives;
  if (!drives) return std::unexpected(drive_failure(drive::DriveError::of(drive::DriveError::Kind::not_available)));
  const drive::DriveInfo found = TN_TRY_MAP(drives->find_drive(id.text()), drive_failure);
  if (found.verdict == drive::DriveVerdict::needs_format) {
    return std::unexpected(drive_failure(drive::DriveError::needs_format()));
  }
  if (!found.mount_path) return std::unexpected(drive_failure(drive::DriveError::of(drive::DriveError::Kind::gone)));
  return *found.mount_path;
}

bridge::Answer plan_body(const bridge::Call& call, bridge::Services& services) {
  auto request = load_request(call);
  if (!request) return std::move(request.error());
  auto answer = plan_usb_load(services, *request);
  if (!answer) return bridge::refuse(answer.error());
  return bridge::reply(*answer);
}

bridge::Answer load_body(const bridge::Call& call, bridge::Services& services) {
  auto request = load_request(call);
  if (!request) return std::move(request.error());
  auto done = load_onto_drive(services, *request);
  if (!done) return bridge::refuse(done.error());
  return bridge::reply_null();
}

}  // namespace

bool same_list_key(const UsbListCache& cache, const LoadRequest& args) {
  return cache.drive_id == args.drive.text() && cache.profile_id == args.profile_id &&
         tn::usb::same_json(cache.selection, args.selection);
}

std::expected<nlohmann::ordered_json, UiError> plan_usb_load(bridge::Services& services, const LoadRequest& args) {
  if (!names::profile_by_id(data::usb_profiles().profiles, args.profile_id)) return std::unexpected(UiError::invalid());
  const auto root = TN_TRY(loadable_root(services, args.drive));
  auto list = TN_TRY_MAP(tn::usb::fetch_usb_files(services.state->api->connection(), args.selection), api_failure);
  const auto plan = TN_TRY_MAP(tn::usb::plan_load(list.items, args.profile_id, args.split, root,
                                                  tn::usb::plan_filter(args.formats, args.extras)),
                               usb_failure);

  // Sizes that add up past what a count can hold come from no real library.
  const auto bytes = tn::usb::plan_bytes(plan, list.items);
  if (!bytes) return std::unexpected(api_failure(api::ApiError::bad_answer()));
  auto folders = nlohmann::ordered_json::array();
  for (const auto& f : plan.folders) folders.push_back(nlohmann::ordered_json{{"path", f.path}, {"count", f.count}});
  nlohmann::ordered_json reply;
  reply["files"] = plan.placements.size();
  reply["bytes"] = *bytes;
  reply["leftOut"] = plan.left_out;
  reply["extras"] = plan.extras;
  reply["folders"] = std::move(folders);
  reply["overLimit"] = plan.over_limit;
  reply["canSplit"] = plan.can_split;

  AppState& state = *services.state;
  std::lock_guard lock(state.usb.list_cache_mutex);
  state.usb.list_cache = UsbListCache{args.drive.text(), args.profile_id, std::move(list), args.selection};
  return reply;
}

std::expected<void, UiError> load_onto_drive(bridge::Services& services, const LoadRequest& args,
                                             tn::usb::FileOps& files) {
  AppState& state = *services.state;
  const CountedUsbJob counted(state.usb);

  // One drive operation at a time per disk: a clean, eject, format or another load of this disk
  // answers busy until the load ends, and a load answers busy while one of them runs. The lock
  // only marks the disk; nothing waits on it. The drive is looked at once it is held, so that a
  // format that just ended is seen. An id whose disk was unplugged since the page listed it names
  // no drive, even when another disk has taken its number.
  const auto disk = drive::try_lock_disk(args.drive.text());
  if (!disk) return std::unexpected(drive_failure(drive::DriveError::of(drive::DriveError::Kind::busy)));
  const auto root = TN_TRY(loadable_root(services, args.drive));

  // The cache's lock is let go before a fetch: a plan that stores its list meanwhile waits for
  // nothing but the look at the entry.
  std::optional<tn::usb::UsbFileList> kept;
  {
    std::lock_guard lock(state.usb.list_cache_mutex);
    if (state.usb.list_cache && same_list_key(*state.usb.list_cache, args)) {
      kept = std::move(state.usb.list_cache->list);
      state.usb.list_cache.reset();
    }
  }
  if (!kept) {
    kept = TN_TRY_MAP(tn::usb::fetch_usb_files(state.api->connection(), args.selection), api_failure);
  }
  tn::usb::UsbFileList list = std::move(*kept);

  const auto plan = TN_TRY_MAP(tn::usb::plan_load(list.items, args.profile_id, args.split, root,
                                                  tn::usb::plan_filter(args.formats, args.extras)),
                               usb_failure);
  // Sizes that add up past what a count can hold come from no real library.
  if (!tn::usb::plan_bytes(plan, list.items)) return std::unexpected(api_failure(api::ApiError::bad_answer()));

  // Events go to the page as they come; one that cannot be delivered is dropped.
  auto emit = services.emit_to_main;
  const tn::usb::UsbEventSink events = [emit](const tn::usb::UsbEvent& event) {
    if (emit) emit(events::name_of(event), event_json(event).dump());
  };
  tn::log::info(kBridge, "load onto drive started", {{"files", plan.placements.size()}});
  tn::usb::CopySeams seams;
  seams.files = &files;
  seams.sweep = state.usb.sweep_drive_root;
  // Only a test build lets objects come over plain http from the stand-in cloud.
  auto trust = trust_override();
  seams.url_rules.allow_loopback_http = trust && trust->loopback_objects;
  const auto summary =
      TN_TRY_MAP(tn::usb::copy_plan_to_drive(state.api->connection().http, plan, list.items, list.data_key, root,
                                             state.usb.stop.get_token(), events, seams),
                 usb_failure);
  tn::log::info(kBridge, "load onto drive finished", {{"written", summary.written}});
  return {};
}

void add_usb_load_commands(bridge::Bodies& bodies) {
  bodies.emplace("desktop_usb_plan_load", plan_body);
  bodies.emplace("desktop_usb_load", load_body);
}

}  // namespace tn::app::usb
