/*
 * Test helpers that build a real ZIP archive on disk from name and content pairs with libzip, and
 * read any file back whole as raw bytes. write_zip creates missing parent folders and replaces any
 * archive already at the path. Every failure discards the open archive and throws.
 */
#pragma once
// Writes ZIP files for the runner's tests.
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tn::import::test_fixture {

using ZipEntries = std::vector<std::pair<std::string, std::string>>;  // name, bytes

inline void write_zip(const std::filesystem::path& path, const ZipEntries& entries) {
  std::filesystem::create_directories(path.parent_path());
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open failed");
  for (const auto& [name, bytes] : entries) {
    // The bytes live in `entries` until zip_close has written them.
    zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    if (source == nullptr || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      // On failure zip_file_add leaves the source with the caller, so it is freed here before the
      // archive is dropped.
      zip_source_free(source);
      zip_discard(archive);
      throw std::runtime_error("zip_file_add failed");
    }
  }
  // zip_close is the step that actually reads the entry buffers and writes the file, so its
  // failure is checked as well.
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    throw std::runtime_error("zip_close failed");
  }
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace tn::import::test_fixture
