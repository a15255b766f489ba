#include "core/scan/zip_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>

#include "core/text/utf8.hpp"

namespace tn::scan {
namespace fs = std::filesystem;
namespace {

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

bool read_at(int fd, std::uint64_t offset, void* into, std::size_t size) {
  auto* out = static_cast<char*>(into);
  while (size > 0) {
    ssize_t got = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (got <= 0) return false;
    out += got;
    offset += static_cast<std::uint64_t>(got);
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// Reads a file through a window, so that walking a directory of many small records does not
// take a system call for each field.
class WindowReader {
 public:
  WindowReader(int fd, std::uint64_t file_size) : fd_(fd), file_size_(file_size) {}

  // The bytes [offset, offset + size), or null when they lie past the end of the file.
  const unsigned char* get(std::uint64_t offset, std::size_t size) {
    if (offset > file_size_ || size > file_size_ - offset) return nullptr;
    if (offset < start_ || offset + size > start_ + window_.size()) {
      std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(size, kWindow), file_size_ - offset));
      window_.resize(want);
      if (!read_at(fd_, offset, window_.data(), want)) {
        window_.clear();
        return nullptr;
      }
      start_ = offset;
    }
    return window_.data() + (offset - start_);
  }

 private:
  static constexpr std::size_t kWindow = 1 << 16;
  int fd_;
  std::uint64_t file_size_;
  std::uint64_t start_ = 0;
  std::vector<unsigned char> window_;
};

constexpr std::uint16_t kUtf8NameFlag = 0x800;

// Text libzip accepts under the UTF-8 flag: libzip refuses the whole archive for one name or
// comment it cannot read that way, and reads control bytes as code page 437.
bool clean_flagged_text(std::string_view bytes) {
  return text::is_valid_utf8(bytes) &&
         std::ranges::none_of(bytes, [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// The records of the directory that the end record at `end_at` points to; none when they cannot
// all be read. Lenient on purpose (the record count and the directory size need not agree), so
// that every directory libzip would accept is accepted here too.
std::optional<std::vector<StoredEntry>> directory_at(WindowReader& reader, std::uint64_t file_size,
                                                     std::uint64_t end_at) {
  const unsigned char* end = reader.get(end_at, 22);
  if (end == nullptr) return std::nullopt;
  std::uint64_t size = le32(end + 12);
  std::uint64_t offset = le32(end + 16);
  const unsigned char* locator = end_at >= 20 ? reader.get(end_at - 20, 20) : nullptr;
  if (locator != nullptr && le32(locator) == 0x07064b50) {
    const unsigned char* record = reader.get(le64(locator + 8), 56);
    if (record == nullptr || le32(record) != 0x06064b50) return std::nullopt;
    size = le64(record + 40);
    offset = le64(record + 48);
  }
  if (offset > file_size || size > file_size - offset) return std::nullopt;
  std::vector<StoredEntry> entries;
  std::uint64_t at = offset;
  while (at - offset < size) {
    const unsigned char* header = reader.get(at, 46);
    if (header == nullptr || le32(header) != 0x02014b50) return std::nullopt;
    StoredEntry entry;
    entry.flags = le16(header + 8);
    entry.flags_at = at + 8;
    std::uint64_t packed = le32(header + 20);
    std::uint64_t unpacked = le32(header + 24);
    std::uint64_t local = le32(header + 42);
    std::size_t name_size = le16(header + 28);
    std::size_t extra_size = le16(header + 30);
    std::size_t comment_size = le16(header + 32);
    const unsigned char* rest = reader.get(at + 46, name_size + extra_size + comment_size);
    if (rest == nullptr) return std::nullopt;
    entry.name.assign(reinterpret_cast<const char*>(rest), name_size);
    entry.clean_comment =
        clean_flagged_text({reinterpret_cast<const char*>(rest + name_size + extra_size), comment_size});
    // Sizes and offset too large for their fields are in the zip64 field, in this order, each
    // only when its own field is full.
    if (packed == 0xFFFFFFFF || unpacked == 0xFFFFFFFF || local == 0xFFFFFFFF) {
      const unsigned char* extra = rest + name_size;
      for (std::size_t e = 0; e + 4 <= extra_size;) {
        std::size_t field_size = le16(extra + e + 2);
        if (le16(extra + e) == 0x0001 && e + 4 + field_size <= extra_size) {
          const unsigned char* field = extra + e + 4;
          const unsigned char* field_end = field + field_size;
          for (std::uint64_t* value : {&unpacked, &packed, &local}) {
            if (*value != 0xFFFFFFFF) continue;
            if (field + 8 > field_end) return std::nullopt;
            *value = le64(field);
            field += 8;
          }
          break;
        }
        e += 4 + field_size;
      }
    }
    entry.packed_size = packed;
    entry.unpacked_size = unpacked;
    entry.local_offset = local;
    entries.push_back(std::move(entry));
    at += 46ULL + name_size + extra_size + comment_size;
  }
  return entries;
}

// The archive's directory read by hand, as libzip will find it: every end record in the tail
// where libzip looks is tried, and more than one readable directory that differ is refused, since
// libzip might pick another one than we judge.
std::optional<std::vector<StoredEntry>> read_directory(int fd, std::uint64_t file_size) {
  constexpr std::size_t kEndRecord = 22;
  constexpr std::size_t kTail = 65535 + kEndRecord + 20;
  if (file_size < kEndRecord) return std::nullopt;
  std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kTail));
  std::vector<unsigned char> tail(tail_size);
  std::uint64_t tail_start = file_size - tail_size;
  if (!read_at(fd, tail_start, tail.data(), tail_size)) return std::nullopt;
  WindowReader reader(fd, file_size);
  std::optional<std::vector<StoredEntry>> found;
  for (std::size_t at = 0; at + kEndRecord <= tail_size; ++at) {
    if (le32(&tail[at]) != 0x06054b50) continue;
    auto entries = directory_at(reader, file_size, tail_start + at);
    if (!entries) continue;
    if (found && *found != *entries) return std::nullopt;
    found = std::move(entries);
  }
  return found;
}

// The archive file as libzip reads it, with single bytes replaced: used to take the UTF-8 flag
// off names that are not UTF-8, so that libzip opens the archive and only those entries are lost.
struct PatchedFile {
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t position = 0;
  std::map<std::uint64_t, unsigned char> patches;
  zip_error_t error;

  static zip_int64_t callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* self = static_cast<PatchedFile*>(state);
    switch (command) {
      case ZIP_SOURCE_OPEN: self->position = 0; return 0;
      case ZIP_SOURCE_READ: {
        std::uint64_t left = self->position < self->size ? self->size - self->position : 0;
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, left));
        std::size_t done = 0;
        auto* out = static_cast<char*>(data);
        while (done < want) {
          ssize_t got = ::pread(self->fd, out + done, want - done, static_cast<off_t>(self->position + done));
          if (got < 0 && errno == EINTR) continue;
          if (got < 0) {
            zip_error_set(&self->error, ZIP_ER_READ, errno);
            return -1;
          }
          if (got == 0) break;
          done += static_cast<std::size_t>(got);
        }
        for (auto it = self->patches.lower_bound(self->position);
             it != self->patches.end() && it->first < self->position + done; ++it) {
          out[it->first - self->position] = static_cast<char>(it->second);
        }
        self->position += done;
        return static_cast<zip_int64_t>(done);
      }
      case ZIP_SOURCE_CLOSE: return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = self->size;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR: return zip_error_to_data(&self->error, data, length);
      case ZIP_SOURCE_FREE:
        ::close(self->fd);
        zip_error_fini(&self->error);
        delete self;
        return 0;
      case ZIP_SOURCE_SEEK: {
        zip_int64_t to = zip_source_seek_compute_offset(self->position, self->size, data, length, &self->error);
        if (to < 0) return -1;
        self->position = static_cast<std::uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL: return static_cast<zip_int64_t>(self->position);
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, -1);
      default: zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
  }
};

// Marks every entry whose range [local header, end of packed data] meets another entry's. Folders
// are left out: their data is never read.
void mark_overlaps(int fd, zip_t* archive, OpenedZip& opened) {
  struct Extent {
    std::uint64_t start;
    std::uint64_t end;
    std::size_t index;
  };
  std::vector<Extent> extents;
  for (std::size_t i = 0; i < opened.stored.size(); ++i) {
    const char* name = zip_get_name(archive, i, 0);
    if (name != nullptr && ends_with_separator(name)) continue;
    const StoredEntry& entry = opened.stored[i];
    std::array<unsigned char, 30> local{};
    if (!read_at(fd, entry.local_offset, local.data(), local.size())) {
      opened.overlapping[i] = true;  // nothing there to read
      continue;
    }
    std::uint64_t data_start = entry.local_offset + 30 + le16(&local[26]) + le16(&local[28]);
    extents.push_back({entry.local_offset, saturating_add(data_start, entry.packed_size), i});
  }
  std::ranges::sort(extents, {}, &Extent::start);
  // Sorted by start, overlapping ranges form runs; every entry of a run of two or more meets
  // at least one other, so all of them are marked.
  std::size_t run_start = 0;
  std::uint64_t reach = 0;
  auto close_run = [&](std::size_t run_end) {
    if (run_end - run_start < 2) return;
    for (std::size_t k = run_start; k < run_end; ++k) opened.overlapping[extents[k].index] = true;
  };
  for (std::size_t k = 0; k < extents.size(); ++k) {
    if (k > 0 && extents[k].start >= reach) {
      close_run(k);
      run_start = k;
      reach = 0;
    }
    reach = std::max(reach, extents[k].end);
  }
  close_run(extents.size());
}

}  // namespace

std::optional<OpenedZip> open_zip(const fs::path& path) {
  // A chosen ZIP may be reached through a link; ZIP files met by the walk never are (links are
  // counted, not followed), and inner ones are our own writing.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  // Without the directory in hand, overlaps and names could not be judged.
  auto stored = read_directory(fd, size);
  if (!stored) {
    ::close(fd);
    return std::nullopt;
  }
  OpenedZip opened;
  opened.overlapping.assign(stored->size(), false);
  opened.bad_name.assign(stored->size(), false);
  opened.name_as_stored.assign(stored->size(), false);
  auto* file = new PatchedFile{fd, size, 0, {}, {}};
  zip_error_init(&file->error);
  for (std::size_t i = 0; i < stored->size(); ++i) {
    const StoredEntry& entry = (*stored)[i];
    if (!(entry.flags & kUtf8NameFlag) || (clean_flagged_text(entry.name) && entry.clean_comment)) continue;
    file->patches[entry.flags_at + 1] = static_cast<unsigned char>((entry.flags & ~kUtf8NameFlag) >> 8);
    opened.bad_name[i] = !text::is_valid_utf8(entry.name);
    opened.name_as_stored[i] = !opened.bad_name[i];
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(&PatchedFile::callback, file, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    PatchedFile::callback(file, nullptr, 0, ZIP_SOURCE_FREE);
    return std::nullopt;
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (archive == nullptr) {
    zip_source_free(source);
    return std::nullopt;
  }
  opened.archive.reset(archive);
  // libzip must have found the directory read here, entry for entry.
  if (zip_get_num_entries(archive, 0) != static_cast<zip_int64_t>(stored->size())) return std::nullopt;
  for (std::size_t i = 0; i < stored->size(); ++i) {
    zip_stat_t entry_stat;
    zip_stat_init(&entry_stat);
    if (zip_stat_index(archive, i, 0, &entry_stat) != 0) continue;
    if (((entry_stat.valid & ZIP_STAT_COMP_SIZE) && entry_stat.comp_size != (*stored)[i].packed_size) ||
        ((entry_stat.valid & ZIP_STAT_SIZE) && entry_stat.size != (*stored)[i].unpacked_size)) {
      return std::nullopt;
    }
  }
  opened.stored = std::move(*stored);
  mark_overlaps(fd, archive, opened);
  return opened;
}

}  // namespace tn::scan
