#pragma once
// Where an import keeps its temporary files: a private per-user folder (mode 0700), never the
// shared /tmp, so other users can neither read extracted designs nor plant files in them.
#include <filesystem>
#include <string_view>

namespace tn::scan {

// $XDG_CACHE_HOME/<identifier>/tmp ($HOME/.cache when XDG_CACHE_HOME is unset or relative).
// Only names the folder; make_private_folder creates it.
std::filesystem::path private_temp_dir();

// Makes the folder and every missing parent; the folder itself gets mode 0700.
bool make_private_folder(const std::filesystem::path& folder);

// A job's temporary folder: "threadnest-import-" and the client job id.
std::filesystem::path job_temp_dir(std::string_view client_job_id);
std::filesystem::path job_temp_dir(const std::filesystem::path& temp_root, std::string_view client_job_id);

// The extraction folder of one ZIP file: the SHA-256 of the ZIP's path text, so the same ZIP
// path always lands in the same folder.
std::filesystem::path zip_extract_dir(const std::filesystem::path& base, const std::filesystem::path& zip_path);

}  // namespace tn::scan
