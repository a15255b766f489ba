#pragma once
// Saving a file the page made (PDF, PNG or text) where the user chooses, and the print request,
// which this platform refuses. Both run as tasks; the bytes come as the call's raw body and the
// name in the header "x-tn-name".
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/bridge/dispatcher.hpp"
#include "core/files/received_file.hpp"

namespace tn::app::files {

using tn::files::check_received_file;
using tn::files::extension_of;
using tn::files::filter_label;
using tn::files::ReceivedFile;
using tn::files::ReceivedFileError;
using tn::files::SaveFileKind;
using tn::files::usable_header_name;

void add_files_commands(bridge::Bodies& bodies);

struct SaveSeams {
  // Writes all of `bytes` to the open file; false on failure (errno set).
  std::function<bool(int fd, std::string_view bytes)> write_all;
  // The user's Downloads folder, looked up for each save; none when there is none.
  std::function<std::optional<std::filesystem::path>()> downloads_folder;
};
SaveSeams system_save_seams();

bridge::Answer desktop_file_save(const bridge::Call& call, bridge::Services& services);
bridge::Answer desktop_file_save_with(const bridge::Call& call, bridge::Services& services, const SaveSeams& seams);
bridge::Answer desktop_file_print(const bridge::Call& call, bridge::Services& services);

// The path to write for the path the dialog gave: unchanged when its extension is the kind's in
// any letter case, else with "." and the kind's extension appended.
std::filesystem::path path_to_write(const std::filesystem::path& chosen, SaveFileKind kind);

// Writes `bytes` into a new file beside `target`, flushes it to the disk and renames it over
// `target`: a failure leaves what was at `target` as it was and removes the new file. The error
// is the system's text.
std::expected<void, std::string> write_replacing(const std::filesystem::path& target, std::string_view bytes,
                                                 const SaveSeams& seams);

}  // namespace tn::app::files
