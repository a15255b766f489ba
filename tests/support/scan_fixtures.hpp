#pragma once
// Fixture builders for scan tests: folder trees with links, pipes, sparse giants and awkward
// names, and a raw ZIP writer for the archives libzip would refuse to make (lying sizes, zip64
// headers, hostile names, symlink modes, encryption flags, overlapping entries).
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tn::test {

// ---- folders

void make_symlink(const std::filesystem::path& link, const std::filesystem::path& target);
void make_fifo(const std::filesystem::path& path);
// A file of `size` bytes that takes no disk space.
void make_sparse_file(const std::filesystem::path& path, std::uint64_t size);

// Every entry below `root` that is not a folder: relative path (bytes) to its size; links are
// listed with the size -1 cast, pipes and others with -2.
inline constexpr std::uint64_t kLinkEntry = static_cast<std::uint64_t>(-1);
inline constexpr std::uint64_t kOtherEntry = static_cast<std::uint64_t>(-2);
std::map<std::string, std::uint64_t> list_tree(const std::filesystem::path& root);

// ---- raw ZIP archives

struct RawZipEntry {
  std::string name;                          // bytes as stored, NUL and all
  std::string data;                          // bytes stored in the archive (packed)
  std::uint16_t method = 0;                  // 0 stored, 8 deflated
  std::uint64_t unpacked_size = 0;           // as declared
  std::optional<std::uint64_t> packed_size;  // as declared; the data's size when absent
  std::uint32_t crc = 0;
  std::uint16_t flags = 0;  // general purpose bits: 1 encrypted, 64 strong encryption
  std::uint32_t external_attributes = 0100644u << 16;
  bool zip64 = false;                  // sizes in a zip64 extra field
  std::optional<std::size_t> data_of;  // share an earlier entry's local header and data ...
  std::uint64_t data_of_shift = 0;     // ... or point this many bytes into its local record
};

// An honest entry holding `content` stored as is.
RawZipEntry stored_entry(std::string name, std::string_view content);
// An honest entry holding `content` deflated (by libzip, at the best level).
RawZipEntry deflated_entry(std::string name, std::string_view content);
// A folder entry ("name/").
RawZipEntry folder_entry(std::string name);
// A symbolic link entry whose data is the link's target.
RawZipEntry symlink_entry(std::string name, std::string_view target);

std::string raw_zip(const std::vector<RawZipEntry>& entries);
// The local records of a raw ZIP (everything before its central directory).
std::string local_records(std::string_view zip);
// A ZIP holding exactly one stored file of each name and content.
std::string simple_zip(const std::vector<std::pair<std::string, std::string>>& files);

std::uint32_t crc32_of(std::string_view bytes);

}  // namespace tn::test
