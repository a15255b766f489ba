#include "app/usb/usb_load_commands.hpp"

#include "app/trust_override.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/log/log.hpp"
#include "core/names/file_names.hpp"
#include "core/usb/copy_plan.hpp"
#include "core/usb/plan_load.hpp"
#include "core/usb/selection.hpp"
#include "core/usb/usb_file_list.hpp"

namespace tn::app::usb {
namespace {

using bridge::UiError;
constexpr tn::log::Target kBridge{"threadnest_desktop::bridge"};

UiError drive_failure(const drive::DriveError& error) {
  // Both lists hold the kinds in the same order.
  return bridge::drive_error_to_ui(static_cast<bridge::DriveErrorKind>(error.kind));
}

UiError usb_failure(const tn::usb::UsbError& error) {
  return bridge::usb_error_to_ui(static_cast<bridge::UsbErrorKind>(error.kind), error.api_error);
}

std::expected<std::filesystem::path, UiError> drive_root(bridge::Services& services, std::string_view drive_id) {
  auto drives = services.state->drives;
  if (!drives) return std::unexpected(drive_failure(drive::DriveError::of(drive::DriveError::Kind::not_available)));
  auto root = drives->mount_path(drive_id);
  if (!root) return std::unexpected(drive_failure(root.error()));
  return std::move(*root);
}

// Marks the drive's root as being loaded; released when the load ends.
class DriveClaim {
 public:
  DriveClaim(AppState& state, std::string root) : state_(state), root_(std::move(root)) {
    std::lock_guard lock(state_.usb_loading_mutex);
    held_ = state_.usb_loading.insert(root_).second;
  }
  ~DriveClaim() {
    if (!held_) return;
    std::lock_guard lock(state_.usb_loading_mutex);
    state_.usb_loading.erase(root_);
  }
  DriveClaim(const DriveClaim&) = delete;
  DriveClaim& operator=(const DriveClaim&) = delete;
  bool held() const { return held_; }

 private:
  AppState& state_;
  std::string root_;
  bool held_ = false;
};

class JobCount {
 public:
  explicit JobCount(std::atomic<std::uint64_t>& count) : count_(count) { count_.fetch_add(1); }
  ~JobCount() { count_.fetch_sub(1); }
  JobCount(const JobCount&) = delete;
  JobCount& operator=(const JobCount&) = delete;

 private:
  std::atomic<std::uint64_t>& count_;
};

std::string root_key(const std::filesystem::path& root) {
  std::error_code error;
  auto canonical = std::filesystem::weakly_canonical(root, error);
  return (error ? root : canonical).lexically_normal().string();
}

bridge::Answer plan_body(const bridge::Call& call, bridge::Services& services) {
  auto args = bridge::read_args(call.command, call.payload, bridge::read_load_args);
  if (!args) return bridge::refuse_text(args.error());
  auto answer = plan_usb_load(services, *args);
  if (!answer) return bridge::refuse(answer.error());
  return bridge::reply(*answer);
}

bridge::Answer load_body(const bridge::Call& call, bridge::Services& services) {
  auto args = bridge::read_args(call.command, call.payload, bridge::read_load_args);
  if (!args) return bridge::refuse_text(args.error());
  auto done = load_onto_drive(services, *args);
  if (!done) return bridge::refuse(done.error());
  return bridge::reply_null();
}

}  // namespace

bool same_list_key(const UsbListCache& cache, const bridge::LoadArgs& args) {
  return cache.drive_id == args.drive_id && cache.profile_id == args.profile_id &&
         tn::usb::same_json(cache.selection, args.selection);
}

std::expected<nlohmann::ordered_json, UiError> plan_usb_load(bridge::Services& services, const bridge::LoadArgs& args) {
  if (!bridge::parse_drive_id(args.drive_id) || !names::profile_by_id(data::usb_profiles().profiles, args.profile_id) ||
      !bridge::is_usb_selection(args.selection) || !bridge::are_file_types(args.formats)) {
    return std::unexpected(UiError::invalid());
  }
  auto root = drive_root(services, args.drive_id);
  if (!root) return std::unexpected(root.error());
  auto list = tn::usb::fetch_usb_files(services.state->api->connection(), args.selection);
  if (!list) return std::unexpected(usb_failure(tn::usb::UsbError::from_api(list.error())));
  auto plan = tn::usb::plan_load(list->items, args.profile_id, args.split, *root,
                                 tn::usb::plan_filter(args.formats, args.extras));
  if (!plan) return std::unexpected(usb_failure(plan.error()));

  std::uint64_t bytes = 0;
  for (const auto& p : plan->placements) bytes += list->items[p.index].size;
  auto folders = nlohmann::ordered_json::array();
  for (const auto& f : plan->folders) folders.push_back(nlohmann::ordered_json{{"path", f.path}, {"count", f.count}});
  nlohmann::ordered_json reply;
  reply["files"] = plan->placements.size();
  reply["bytes"] = bytes;
  reply["leftOut"] = plan->left_out;
  reply["extras"] = plan->extras;
  reply["folders"] = std::move(folders);
  reply["overLimit"] = plan->over_limit;
  reply["canSplit"] = plan->can_split;

  AppState& state = *services.state;
  std::lock_guard lock(state.usb_list_cache_mutex);
  state.usb_list_cache = UsbListCache{args.drive_id, args.profile_id, std::move(*list), args.selection};
  return reply;
}

std::expected<void, UiError> load_onto_drive(bridge::Services& services, const bridge::LoadArgs& args,
                                             tn::usb::FileOps& files) {
  if (!bridge::parse_drive_id(args.drive_id) || !bridge::is_usb_selection(args.selection) ||
      !bridge::are_file_types(args.formats)) {
    return std::unexpected(UiError::invalid());
  }
  AppState& state = *services.state;
  const JobCount counted(*state.active_usb_jobs);

  // An id whose disk was unplugged since the page listed it names no drive, even when another
  // disk has taken its number.
  if (state.drives) {
    if (auto same = state.drives->check_drive(args.drive_id); !same)
      return std::unexpected(drive_failure(same.error()));
  }
  auto root = drive_root(services, args.drive_id);
  if (!root) return std::unexpected(root.error());
  // Two loads onto one drive would write the same part files.
  const DriveClaim claim(state, root_key(*root));
  if (!claim.held()) return std::unexpected(drive_failure(drive::DriveError::of(drive::DriveError::Kind::busy)));

  tn::usb::UsbFileList list;
  {
    std::lock_guard lock(state.usb_list_cache_mutex);
    if (state.usb_list_cache && same_list_key(*state.usb_list_cache, args)) {
      list = std::move(state.usb_list_cache->list);
      state.usb_list_cache.reset();
    } else {
      auto fetched = tn::usb::fetch_usb_files(state.api->connection(), args.selection);
      if (!fetched) return std::unexpected(usb_failure(tn::usb::UsbError::from_api(fetched.error())));
      list = std::move(*fetched);
    }
  }

  auto plan = tn::usb::plan_load(list.items, args.profile_id, args.split, *root,
                                 tn::usb::plan_filter(args.formats, args.extras));
  if (!plan) return std::unexpected(usb_failure(plan.error()));

  // Events go to the page as they come; one that cannot be delivered is dropped.
  auto emit = services.emit_to_main;
  const tn::usb::UsbEventSink events = [emit](std::string_view event, const std::string& payload) {
    if (emit) emit(event, payload);
  };
  tn::log::info(kBridge, "load onto drive started", {{"files", plan->placements.size()}});
  tn::usb::CopySeams seams;
  seams.files = &files;
  seams.sweep = state.sweep_drive_root;
  // Only a test build lets objects come over plain http from the stand-in cloud.
  auto trust = trust_override();
  seams.url_rules.allow_loopback_http = trust && trust->loopback_objects;
  auto summary = tn::usb::copy_plan_to_drive(state.api->connection().http, *plan, list.items, list.data_key, *root,
                                             state.usb_stop.get_token(), events, seams);
  if (!summary) return std::unexpected(usb_failure(summary.error()));
  tn::log::info(kBridge, "load onto drive finished", {{"written", summary->written}});
  return {};
}

void add_usb_load_commands(bridge::Bodies& bodies) {
  bodies.emplace("desktop_usb_plan_load", plan_body);
  bodies.emplace("desktop_usb_load", load_body);
}

}  // namespace tn::app::usb
