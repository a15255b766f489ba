#pragma once
// The page's USB drive commands: list the drives, clean one, eject one. The drive work runs on
// the blocking pool through the shared drive backend; a clean or eject counts as a running USB
// job (the update restart waits for it) from its argument checks to its answer.
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "app/bridge/dispatcher.hpp"
#include "core/drive/drive_backend.hpp"

namespace tn::app::usb {

void add_usb_commands(bridge::Bodies& bodies);

bridge::Answer desktop_usb_drives(const bridge::Call& call, bridge::Services& services);
bridge::Answer desktop_usb_clean(const bridge::Call& call, bridge::Services& services);
bridge::Answer desktop_usb_eject(const bridge::Call& call, bridge::Services& services);

// A drive as the page sees it: ten members in byte order of their keys, mountPath null when the
// drive has no mounted volume.
nlohmann::ordered_json drive_info_json(const drive::DriveInfo& info);

// The program's drive backend over the system under `root`.
std::shared_ptr<drive::DriveBackend> make_drive_backend(const std::filesystem::path& root);

}  // namespace tn::app::usb
