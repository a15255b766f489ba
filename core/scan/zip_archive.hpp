#pragma once
// Opening a ZIP file for the scan: its directory read by hand as libzip will find it, names whose
// UTF-8 flag lies made readable, and entries whose data overlaps another's marked.
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tn::scan {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

inline bool ends_with_separator(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// One central directory record as stored, with where its data lies in the file.
struct StoredEntry {
  std::string name;  // bytes as stored: libzip turns a NUL into a blank, so a NUL is seen only here
  std::uint16_t flags = 0;
  std::uint64_t flags_at = 0;  // file offset of the flags field
  std::uint64_t packed_size = 0;
  std::uint64_t unpacked_size = 0;
  std::uint64_t local_offset = 0;
  bool clean_comment = true;  // no control byte, valid UTF-8
  bool operator==(const StoredEntry&) const = default;
};

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using Archive = std::unique_ptr<zip_t, ZipCloser>;
using EntryReader = std::unique_ptr<zip_file_t, ZipFileCloser>;

struct OpenedZip {
  Archive archive;
  std::vector<StoredEntry> stored;
  // Entries whose data lies in another entry's data: a few KiB of archive could otherwise unpack
  // to any size, each entry looking honest on its own.
  std::vector<bool> overlapping;
  // Entries flagged UTF-8 whose name is not: the flag was taken off for libzip, the name is bad.
  std::vector<bool> bad_name;
  // Entries whose flag was taken off although their name is UTF-8: read as stored.
  std::vector<bool> name_as_stored;
};

// The archive at `path` with its stored records; none when it is not a ZIP libzip and we agree on.
std::optional<OpenedZip> open_zip(const std::filesystem::path& path);

}  // namespace tn::scan
