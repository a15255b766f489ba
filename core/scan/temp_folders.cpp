/*
 * Names and creates the per-user folders an import writes temporary files into: a root under the
 * user's cache folder, one folder per job inside it, and one folder per ZIP named by the digest of
 * its path.
 */
#include "core/scan/temp_folders.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "core/crypto/digest.hpp"
#include "core/text/utf8.hpp"
#include "core/version.hpp"

namespace tn::scan {

std::filesystem::path private_temp_dir() {
  std::filesystem::path cache;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // An empty or relative XDG_CACHE_HOME is ignored.
  if (xdg != nullptr && xdg[0] == '/') {
    cache = xdg;
  } else {
    const char* home = std::getenv("HOME");
    // When HOME is unset or empty, this falls back to "/.cache".
    cache = std::filesystem::path(home != nullptr && home[0] != '\0' ? home : "/") / ".cache";
  }
  return cache / std::string(tn::kIdentifier) / "tmp";
}

bool make_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // An already existing folder is not an error here. Parents created along the way keep the
  // default mode; only the last folder is set to 0700.
  std::filesystem::create_directories(folder, ec);
  if (ec) return false;
  return ::chmod(folder.c_str(), 0700) == 0;
}

std::filesystem::path job_temp_dir(const std::filesystem::path& temp_root, std::string_view client_job_id) {
  return temp_root / ("threadnest-import-" + std::string(client_job_id));
}

std::filesystem::path job_temp_dir(std::string_view client_job_id) {
  return job_temp_dir(private_temp_dir(), client_job_id);
}

std::filesystem::path zip_extract_dir(const std::filesystem::path& base, const std::filesystem::path& zip_path) {
  // The path goes through lossy_text first, so a path that is not UTF-8 still yields a digest.
  return base / crypto::sha256_hex(tn::text::lossy_text(zip_path.native()));
}

}  // namespace tn::scan
