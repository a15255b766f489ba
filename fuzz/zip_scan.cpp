// Arbitrary bytes as the chosen ZIP file. Whatever the bytes, the scan must not crash, must write
// only regular files inside the extraction folder, and never a file larger than its entry
// declared.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/scan/temp_folders.hpp"
#include "core/scan/zip_scan.hpp"

namespace fs = std::filesystem;

namespace {

// Built once per process on first call, so every input reuses one fresh mkdtemp folder; without
// that folder nothing below can be checked, hence the abort.
const fs::path& work_dir() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "zip-scan-fuzz.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) abort();
    return fs::path(pattern);
  }();
  return dir;
}

// Prints which promise broke before aborting, so a crash report names the failed check.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "zip_scan fuzz: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& dir = work_dir();
  fs::path zip = dir / "chosen.zip";
  fs::path job = dir / "job";
  {
    std::ofstream out(zip, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  tn::scan::ScanState state;
  // The nested scope above has already closed the stream, so all of the input is on disk before
  // the scan reads it.
  tn::scan::add_zip(state, zip, job, "");

  fs::path extract = tn::scan::zip_extract_dir(job, zip);
  std::uint64_t written = 0;
  std::error_code ec;
  // With an error_code the walk ends quietly, instead of throwing, when the job folder is absent
  // or unreadable.
  for (auto it = fs::recursive_directory_iterator(job, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // symlink_status looks at the entry itself, so a link is caught rather than followed.
    auto status = it->symlink_status();
    check(!fs::is_symlink(status), "a link was written");
    if (fs::is_directory(status)) continue;
    check(fs::is_regular_file(status), "something other than a file was written");
    // Purely textual: /w/job/y against /w/job/x gives "../y", which the next check refuses.
    auto rel = it->path().lexically_relative(extract);
    check(!rel.empty() && *rel.begin() != "..", "a file outside the extraction folder");
    written += fs::file_size(it->path());
  }
  std::uint64_t declared = 0;
  for (const auto& candidate : state.candidates) {
    // Each candidate's file on disk must match the size the scan recorded for it.
    check(fs::file_size(candidate.path) == candidate.size, "a file differs from its declared size");
    declared += candidate.size;
  }
  check(written <= tn::data::import_rules().archive.max_unpacked_bytes, "more written than allowed");
  // Clearing job after each input keeps one input's files out of the next input's totals.
  fs::remove_all(job, ec);
  return 0;
}
