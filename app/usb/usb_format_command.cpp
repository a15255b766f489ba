#include "app/usb/usb_format_command.hpp"

#include "app/app_state.hpp"
#include "core/data/usb_profiles.hpp"
#include "core/drive/volume_label.hpp"
#include "core/log/log.hpp"
#include "core/names/file_names.hpp"
#include "core/runtime/task.hpp"

namespace tn::app::usb {

namespace {

constexpr log::Target kBridge{"threadnest_desktop::bridge"};

// Lowers the count of running USB jobs on every way out.
class UsbJob {
 public:
  explicit UsbJob(std::shared_ptr<std::atomic<std::uint64_t>> count) : count_(std::move(count)) {
    count_->fetch_add(1);
  }
  ~UsbJob() { count_->fetch_sub(1); }
  UsbJob(const UsbJob&) = delete;
  UsbJob& operator=(const UsbJob&) = delete;

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> count_;
};

}  // namespace

bridge::Answer desktop_usb_format(const bridge::Call& call, bridge::Services& services) {
  auto args = bridge::read_args(call.command, call.payload, bridge::read_format_args);
  if (!args) return bridge::refuse_text(args.error());
  const auto disk = bridge::parse_drive_id(args->drive_id);
  if (!disk) return bridge::refuse(bridge::UiError::invalid());
  const data::UsbProfiles& profiles = data::usb_profiles();
  const data::Profile* profile = names::profile_by_id(profiles.profiles, args->profile_id);
  if (profile == nullptr) return bridge::refuse(bridge::UiError::invalid());
  const std::string label =
      drive::volume_label(args->label.value_or(""), profiles.label.max_length, profiles.label.default_label);

  // Without a backend there is nothing to run the work on: as a blocking task that gave no result.
  std::shared_ptr<drive::DriveBackend> drives = services.state->usb.drives;
  if (!drives) return bridge::refuse(bridge::UiError::invalid());

  UsbJob job(services.state->usb.active_jobs);
  log::info(kBridge, "format requested", {{"disk", *disk}, {"size", args->size_bytes}, {"profile", args->profile_id}});
  auto task = runtime::spawn_blocking(
      [drives, disk = *disk, serial = args->serial, size = args->size_bytes, label, skeleton = profile->skeleton]() {
        return drives->format_with_helper(disk, serial, size, label, skeleton);
      });
  auto outcome = task.join();
  if (!outcome) return bridge::refuse(bridge::UiError::invalid());
  if (!*outcome) return bridge::refuse(bridge::drive_error_to_ui(outcome->error()));
  const std::uint64_t partition_bytes = **outcome;
  log::info(kBridge, "format finished", {{"disk", *disk}, {"part", partition_bytes}});
  nlohmann::ordered_json answer;
  answer["label"] = label;
  answer["partitionBytes"] = partition_bytes;
  return bridge::reply(answer);
}

void add_usb_format_command(bridge::Bodies& bodies) { bodies.emplace("desktop_usb_format", desktop_usb_format); }

}  // namespace tn::app::usb
