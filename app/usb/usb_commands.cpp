/*
 * Command bodies for listing, cleaning and ejecting USB drives, plus the JSON form of a drive and
 * the factory of the Linux drive backend. Each body first checks its arguments and takes the
 * backend from the shared USB state, refusing with a not_available drive error when none is set.
 * It then runs the drive work as a blocking task and waits on it with join. A join without a
 * result is refused as invalid, a drive error goes through drive_error_to_ui, and a success is
 * answered as JSON. Clean and eject hold a CountedUsbJob until they answer; listing is not
 * counted.
 */
#include "app/usb/usb_commands.hpp"

#include "app/app_state.hpp"
#include "app/usb/usb_args.hpp"
#include "core/scan/temp_folders.hpp"

#include "core/drive/linux/linux_drives.hpp"
#include "core/log/log.hpp"
#include "core/usb/drive_sweep.hpp"
#include "core/usb/drive_tasks.hpp"

namespace tn::app::usb {
namespace {

using bridge::drive_error_to_ui;

constexpr tn::log::Target kBridge{"threadnest_desktop::bridge"};

// Returns a copy of the shared pointer, so the command keeps the backend alive for as long as it
// runs.
std::shared_ptr<drive::DriveBackend> backend_of(bridge::Services& services) { return services.state->usb.drives; }

bridge::Answer no_backend() {
  return bridge::refuse(drive_error_to_ui(drive::DriveError::of(drive::DriveError::Kind::not_available)));
}

}  // namespace

nlohmann::ordered_json drive_info_json(const drive::DriveInfo& info) {
  nlohmann::ordered_json out;
  out["diskNumber"] = info.disk_number;
  out["fileSystem"] = info.file_system;
  out["id"] = info.id;
  out["label"] = info.label;
  // A drive without a mounted volume gets a JSON null, not an empty string.
  out["mountPath"] = info.mount_path ? nlohmann::ordered_json(info.mount_path->string()) : nullptr;
  out["name"] = info.name;
  out["serial"] = info.serial;
  out["singleMbrPartition"] = info.single_mbr_partition;
  out["sizeBytes"] = info.size_bytes;
  // The verdict goes to the page as its text form, not as a number.
  out["verdict"] = std::string(drive::verdict_text(info.verdict));
  return out;
}

bridge::Answer desktop_usb_drives(const bridge::Call&, bridge::Services& services) {
  auto drives = backend_of(services);
  if (!drives) return no_backend();
  // The result has two layers: ended is empty when the task gave no result, otherwise *ended holds
  // either the drive list or a DriveError.
  auto ended = tn::usb::usb_drives_blocking(std::move(drives)).join();
  if (!ended) return bridge::refuse(bridge::UiError::invalid());
  if (!*ended) return bridge::refuse(drive_error_to_ui(ended->error()));
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& info : **ended) list.push_back(drive_info_json(info));
  return bridge::reply(list);
}

bridge::Answer desktop_usb_clean(const bridge::Call& call, bridge::Services& services) {
  auto request = clean_request(call);
  if (!request) return std::move(request.error());
  auto drives = backend_of(services);
  if (!drives) return no_backend();
  // Counting starts only after the arguments and the backend have passed, so a refused call is
  // never counted.
  const CountedUsbJob job(services.state->usb);
  auto ended =
      tn::usb::usb_clean_blocking(std::move(drives), request->drive.text(), request->remove_non_designs).join();
  if (!ended) return bridge::refuse(bridge::UiError::invalid());
  if (!*ended) return bridge::refuse(drive_error_to_ui(ended->error()));
  // The number of files removed is both logged and returned to the page.
  std::uint32_t removed = (*ended)->removed;
  tn::log::info(kBridge, "drive cleaned", {{"removed", removed}});
  nlohmann::ordered_json reply;
  reply["removed"] = removed;
  return bridge::reply(reply);
}

bridge::Answer desktop_usb_eject(const bridge::Call& call, bridge::Services& services) {
  auto drive = drive_request(call);
  if (!drive) return std::move(drive.error());
  auto drives = backend_of(services);
  if (!drives) return no_backend();
  const CountedUsbJob job(services.state->usb);
  auto ended = tn::usb::usb_eject_blocking(std::move(drives), drive->text()).join();
  if (!ended) return bridge::refuse(bridge::UiError::invalid());
  if (!*ended) return bridge::refuse(drive_error_to_ui(ended->error()));
  tn::log::info(kBridge, "drive ejected");
  // A successful eject answers null; the page gets no drive data back.
  return bridge::reply_null();
}

void add_usb_commands(bridge::Bodies& bodies) {
  // insert_or_assign replaces any body already registered under these names.
  bodies.insert_or_assign("desktop_usb_drives", desktop_usb_drives);
  bodies.insert_or_assign("desktop_usb_clean", desktop_usb_clean);
  bodies.insert_or_assign("desktop_usb_eject", desktop_usb_eject);
}

std::shared_ptr<drive::DriveBackend> make_drive_backend(const std::filesystem::path& root) {
  drive::LinuxDrivesOptions options;
  options.root = root;
  options.home = drive::user_home_folder();
  options.volumes = drive::linux_disks::make_udisks_volume_control();
  // Adapts sweep_drive to the backend's sweep option, passing the drive root and the
  // remove_non_designs flag through unchanged.
  options.sweep = [](const std::filesystem::path& drive_root, bool remove_non_designs) {
    return tn::usb::sweep_drive(drive_root, remove_non_designs);
  };
  options.launcher = std::make_shared<drive::PkexecLauncher>();
  options.temp_folder = scan::private_temp_dir();
  return std::make_shared<drive::LinuxDrives>(std::move(options));
}

}  // namespace tn::app::usb
