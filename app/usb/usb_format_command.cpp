/*
 * Runs desktop_usb_format. It reads and checks the request and builds the volume label from the
 * page's label, using the profiles' maximum length and default. The drive backend then formats the
 * disk on the blocking pool while the command counts as a USB job. The answer carries the label as
 * used and the partition size the backend returned.
 */
#include "app/usb/usb_format_command.hpp"

#include "app/app_state.hpp"
#include "app/usb/usb_args.hpp"
#include "core/data/usb_profiles.hpp"
#include "core/drive/volume_label.hpp"
#include "core/log/log.hpp"
#include "core/runtime/task.hpp"

namespace tn::app::usb {

namespace {

constexpr log::Target kBridge{"threadnest_desktop::bridge"};

}  // namespace

bridge::Answer desktop_usb_format(const bridge::Call& call, bridge::Services& services) {
  auto request = format_request(call);
  if (!request) return std::move(request.error());
  const data::UsbProfiles& profiles = data::usb_profiles();
  // A missing label is passed on as an empty string; volume_label gets the length limit and the
  // default label from the USB profiles.
  const std::string label =
      drive::volume_label(request->label.value_or(""), profiles.label.max_length, profiles.label.default_label);
  // Only the disk number reaches the backend, whereas clean and eject pass the drive id's text.
  const std::uint32_t disk = request->drive.disk();

  // Without a backend there is nothing to run the work on: as a blocking task that gave no result.
  std::shared_ptr<drive::DriveBackend> drives = services.state->usb.drives;
  if (!drives) return bridge::refuse(bridge::UiError::invalid());

  const CountedUsbJob job(services.state->usb);
  log::info(kBridge, "format requested",
            {{"disk", disk}, {"size", request->size_bytes}, {"profile", request->profile->id}});
  // Captures by value, so the task holds its own copies of the backend pointer, serial, size,
  // label and profile skeleton.
  auto task = runtime::spawn_blocking([drives, disk, serial = request->serial, size = request->size_bytes, label,
                                       skeleton = request->profile->skeleton]() {
    return drives->format_with_helper(disk, serial, size, label, skeleton);
  });
  auto outcome = task.join();
  if (!outcome) return bridge::refuse(bridge::UiError::invalid());
  if (!*outcome) return bridge::refuse(bridge::drive_error_to_ui(outcome->error()));
  // On success the inner value is the partition size in bytes, which is logged and answered as
  // partitionBytes.
  const std::uint64_t partition_bytes = **outcome;
  log::info(kBridge, "format finished", {{"disk", disk}, {"part", partition_bytes}});
  nlohmann::ordered_json answer;
  answer["label"] = label;
  answer["partitionBytes"] = partition_bytes;
  return bridge::reply(answer);
}

// emplace leaves any body already registered under this name in place.
void add_usb_format_command(bridge::Bodies& bodies) { bodies.emplace("desktop_usb_format", desktop_usb_format); }

}  // namespace tn::app::usb
