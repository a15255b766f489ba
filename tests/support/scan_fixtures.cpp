/*
 * Builds odd file-system fixtures with POSIX calls and lists trees back as path-to-size maps. It
 * also writes ZIP archives byte by byte. Entry builders fill a RawZipEntry with honest CRC and
 * sizes, and a test may then falsify any field. raw_zip lays out each local record in turn while
 * collecting the central directory, then appends the directory and the end record. deflated_entry
 * is the only builder that uses libzip: it lifts out just the packed bytes.
 */
#include "tests/support/scan_fixtures.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <stdexcept>

namespace tn::test {
namespace fs = std::filesystem;

// Parent folders are created first; std::filesystem throws if something already exists at `link`.
void make_symlink(const fs::path& link, const fs::path& target) {
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);
}

void make_fifo(const fs::path& path) {
  fs::create_directories(path.parent_path());
  // The pipe gets mode 0600; nothing opens it here, so no call in this function blocks.
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
}

void make_sparse_file(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // ftruncate extends the empty file to `size` without writing any data, which is what leaves the
  // length unbacked by disk blocks.
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    throw std::runtime_error("cannot make sparse file");
  }
  ::close(fd);
}

std::map<std::string, std::uint64_t> list_tree(const fs::path& root) {
  std::map<std::string, std::uint64_t> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // symlink_status looks at a link itself rather than its target, so a link to a folder is
    // listed as a link and is never entered.
    auto status = it->symlink_status();
    if (fs::is_directory(status)) continue;
    // The key is the relative path in the platform's native bytes, so names that are not valid
    // UTF-8 come through unchanged.
    std::string rel = fs::relative(it->path(), root).native();
    if (fs::is_symlink(status)) {
      out[rel] = kLinkEntry;
    } else if (fs::is_regular_file(status)) {
      out[rel] = fs::file_size(it->path());
    } else {
      out[rel] = kOtherEntry;
    }
  }
  return out;
}

std::uint32_t crc32_of(std::string_view bytes) {
  // The 256-entry table is built once, on the first call, and is shared by all later calls.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  // Reflected CRC-32 as ZIP uses it: start from all ones, one table step per byte, invert at the
  // end; "123456789" gives 0xCBF43926.
  for (unsigned char b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

RawZipEntry stored_entry(std::string name, std::string_view content) {
  RawZipEntry e;
  e.name = std::move(name);
  e.data = std::string(content);
  e.unpacked_size = content.size();
  e.crc = crc32_of(content);
  return e;
}

RawZipEntry folder_entry(std::string name) {
  RawZipEntry e = stored_entry(std::move(name) + "/", "");
  // The Unix folder mode sits in the high 16 bits, and the low bits carry the DOS folder flag as
  // well.
  e.external_attributes = (040755u << 16) | 0x10;
  return e;
}

RawZipEntry symlink_entry(std::string name, std::string_view target) {
  // The link target is stored as the entry's data, and the high 16 bits are set to a symlink mode.
  RawZipEntry e = stored_entry(std::move(name), target);
  e.external_attributes = 0120777u << 16;
  return e;
}

RawZipEntry deflated_entry(std::string name, std::string_view content) {
  // libzip writes an archive of one deflated file in memory; its packed bytes are lifted out.
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* memory = zip_source_buffer_create(nullptr, 0, 0, &error);
  // zip_source_keep holds an extra reference, so the memory source and the archive bytes in it
  // outlive zip_close.
  zip_source_keep(memory);
  zip_t* archive = zip_open_from_source(memory, ZIP_TRUNCATE, &error);
  zip_source_t* file = zip_source_buffer(archive, content.data(), content.size(), 0);
  zip_int64_t index = zip_file_add(archive, "x", file, 0);
  // The file is added under the fixed name "x"; only its packed data is used, so the name in the
  // temporary archive does not matter.
  zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9);
  if (zip_close(archive) != 0) throw std::runtime_error("libzip could not write");
  // After close, the source holds the whole archive; seeking to the end and telling gives its
  // length for a single read.
  zip_source_open(memory);
  zip_source_seek(memory, 0, SEEK_END);
  auto size = static_cast<std::size_t>(zip_source_tell(memory));
  zip_source_seek(memory, 0, SEEK_SET);
  std::string bytes(size, '\0');
  zip_source_read(memory, bytes.data(), size);
  zip_source_close(memory);
  zip_source_free(memory);
  auto le16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
  };
  auto le32 = [&](std::size_t at) { return le16(at) | (le16(at + 2) << 16); };
  // In the first local header, byte 18 holds the packed size and bytes 26 and 28 hold the name and
  // extra lengths. The data therefore starts at 30 plus both lengths.
  std::size_t packed = le32(18);
  std::size_t start = 30 + le16(26) + le16(28);
  RawZipEntry e;
  e.name = std::move(name);
  e.data = bytes.substr(start, packed);
  e.method = 8;
  e.unpacked_size = content.size();
  e.crc = crc32_of(content);
  return e;
}

namespace {

// Little-endian writers; each wider one is built from two of the narrower, so put64 emits low 32
// bits then high 32 bits.
void put16(std::string& out, std::uint64_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint64_t v) {
  put16(out, v & 0xFFFF);
  put16(out, (v >> 16) & 0xFFFF);
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, v & 0xFFFFFFFF);
  put32(out, v >> 32);
}

}  // namespace

// For one stored entry "a" holding "hi", this makes a 33-byte local record, a 47-byte directory
// record and a 22-byte end record, 102 bytes in all, with the directory at offset 33.
std::string raw_zip(const std::vector<RawZipEntry>& entries) {
  std::string out;
  std::string directory;
  std::vector<std::uint64_t> offsets;
  for (const auto& e : entries) {
    // The declared packed size may differ from the bytes actually written, which lets a test make
    // an entry lie about its length.
    std::uint64_t packed = e.packed_size.value_or(e.data.size());
    std::string extra;
    if (e.zip64) {
      // Zip64 extra field: id 1, 16 bytes long, holding the unpacked size first and then the
      // packed size.
      put16(extra, 0x0001);
      put16(extra, 16);
      put64(extra, e.unpacked_size);
      put64(extra, packed);
    }
    std::uint64_t offset;
    if (e.data_of) {
      // No local record is written for this entry; its directory record points into an earlier
      // entry's record. offsets.at throws if `data_of` is not an earlier index.
      offset = offsets.at(*e.data_of) + e.data_of_shift;
    } else {
      offset = out.size();
      put32(out, 0x04034b50);
      // Version 45 is declared for zip64 entries and 20 otherwise, in both the local and the
      // directory record.
      put16(out, e.zip64 ? 45 : 20);
      put16(out, e.flags);
      put16(out, e.method);
      put32(out, 0);  // time and date
      put32(out, e.crc);
      // With zip64, both 32-bit size fields hold all ones, and the real sizes are in the extra
      // field.
      put32(out, e.zip64 ? 0xFFFFFFFF : packed);
      put32(out, e.zip64 ? 0xFFFFFFFF : e.unpacked_size);
      put16(out, e.name.size());
      put16(out, extra.size());
      out += e.name;
      out += extra;
      out += e.data;
    }
    // One offset is pushed per entry, shared or not, so `data_of` indexes line up with the entry
    // list.
    offsets.push_back(offset);
    put32(directory, 0x02014b50);
    put16(directory, (3 << 8) | 45);  // made by Unix
    put16(directory, e.zip64 ? 45 : 20);
    put16(directory, e.flags);
    put16(directory, e.method);
    put32(directory, 0);
    put32(directory, e.crc);
    put32(directory, e.zip64 ? 0xFFFFFFFF : packed);
    put32(directory, e.zip64 ? 0xFFFFFFFF : e.unpacked_size);
    put16(directory, e.name.size());
    put16(directory, extra.size());
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    // The attributes go only into the directory record, because local records have no field for
    // them.
    put32(directory, e.external_attributes);
    put32(directory, offset);
    directory += e.name;
    directory += extra;
  }
  // The directory follows the last local record directly; the end record then gives its size and
  // offset, with zero disk numbers and an empty comment.
  std::uint64_t directory_offset = out.size();
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, entries.size());
  put16(out, entries.size());
  put32(out, directory.size());
  put32(out, directory_offset);
  put16(out, 0);
  return out;
}

std::string local_records(std::string_view zip) {
  auto byte = [&](std::size_t at) { return static_cast<std::size_t>(static_cast<unsigned char>(zip[at])); };
  // This relies on the end record being the last 22 bytes, with no comment after it, as raw_zip
  // writes it; the directory offset is read from its bytes 16 to 19.
  const std::size_t end = zip.size() - 22;
  const std::size_t directory =
      byte(end + 16) | (byte(end + 17) << 8) | (byte(end + 18) << 16) | (byte(end + 19) << 24);
  return std::string(zip.substr(0, directory));
}

std::string simple_zip(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<RawZipEntry> entries;
  // Each pair becomes a stored entry with correct CRC and sizes, in the given order.
  for (const auto& [name, content] : files) entries.push_back(stored_entry(name, content));
  return raw_zip(entries);
}

}  // namespace tn::test
