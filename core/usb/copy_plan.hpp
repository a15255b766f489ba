#pragma once
// Writing a plan onto the drive: each placement downloaded, decrypted and verified into its part
// file, renamed to its planned name and reported; then the drive swept and the totals reported.
// The load is a pipeline of three stages joined by bounded channels, each on a thread of its own:
// the part files are made ahead (`PartMaker`, a runtime thread), the objects downloaded, decrypted
// and hashed into them (`ObjectWriter`, on the caller's thread, with large chunks written beside it
// on the blocking pool), and the written files flushed, renamed and reported (`PartSettler`, a
// runtime thread).
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/api/object_download.hpp"
#include "core/api/records.hpp"
#include "core/http/http_client.hpp"
#include "core/usb/file_ops.hpp"
#include "core/usb/usb_error.hpp"
#include "core/usb/usb_events.hpp"
#include "core/usb/usb_plan.hpp"

namespace tn::usb {

// What the load is handed besides its inputs.
struct CopySeams {
  FileOps* files = &system_file_ops();
  // The sweep of hidden system files after the last file; its outcome does not matter.
  std::function<void(const std::filesystem::path& root)> sweep;
  api::ObjectUrlRules url_rules;
};

// `UsbProgress` once each file is durable under its name (its data and its folder
// entries flushed), in plan order, from a thread of the load's own while the next files download;
// the `LoadSummary` after the last file and the sweep. The first failure ends
// the load: the files before it stay, the failing one's part file as the writer leaves it, none
// after it is left, and no summary is sent. `stop` is read before every file and while a
// download runs. Every folder and file is reached from the root folder one name at a time
// (`open_folders`): a link, a non-folder or another file system on the way, or anything but a file
// holding a name to be written, ends the load as `blocked` before anything is written there.
std::expected<LoadSummary, UsbError> copy_plan_to_drive(const std::shared_ptr<const http::HttpClient>& http,
                                                        const UsbPlan& plan, std::span<const api::UsbItem> items,
                                                        std::span<const std::uint8_t> key,
                                                        const std::filesystem::path& root, std::stop_token stop,
                                                        const UsbEventSink& events, const CopySeams& seams = {});

// A placement is written only when its folder and name make a plain relative path below the
// root: no empty, "." or ".." part, no separator or NUL in a name.
bool is_plain_placement(const Placement& placement);

}  // namespace tn::usb
