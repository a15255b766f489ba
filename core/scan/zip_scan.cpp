#include "core/scan/zip_scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <span>

#include "core/names/file_names.hpp"
#include "core/scan/temp_folders.hpp"
#include "core/scan/text.hpp"
#include "core/text/utf8.hpp"

namespace tn::scan {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kCopyBuffer = 1 << 20;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool ends_with_separator(std::string_view name) { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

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

// The file type of the entry's stored Unix mode; 0 when it has none (not made on Unix, or no
// type bits), which is read as a plain file.
mode_t unix_file_type(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return 0;
  if (system != ZIP_OPSYS_UNIX) return 0;
  return static_cast<mode_t>((attributes >> 16) & S_IFMT);
}

bool is_zip_name(std::string_view display_name) {
  auto slash = display_name.rfind('/');
  std::string ext =
      tn::names::lower_ext(slash == std::string_view::npos ? display_name : display_name.substr(slash + 1));
  return ext == "zip" || ext == "zipx";
}

// True when `inner` (made of existing folders) resolves to `top` or a folder below it.
bool resolves_inside(const fs::path& top, const fs::path& inner) {
  std::error_code ec;
  fs::path resolved_top = fs::canonical(top, ec);
  if (ec) return false;
  fs::path resolved = fs::canonical(inner, ec);
  if (ec) return false;
  auto [top_end, _] = std::ranges::mismatch(resolved_top, resolved);
  return top_end == resolved_top.end();
}

// Above the floor, an entry may unpack to at most max_ratio times its packed size (a packed size
// of 0 counts as 1); a product that would overflow is never too tight.
bool packed_too_tight(std::uint64_t unpacked, std::uint64_t packed, const tn::data::ArchiveRules& rules) {
  if (unpacked <= rules.ratio_floor_bytes) return false;
  if (packed == 0) packed = 1;
  if (rules.max_ratio != 0 && packed > std::numeric_limits<std::uint64_t>::max() / rules.max_ratio) {
    return false;
  }
  return packed * rules.max_ratio < unpacked;
}

enum class CopyResult { Ok, Failed };

// Copies at most `declared` + 1 bytes: one byte past the declared size already proves the entry
// lied, and no more is ever written.
CopyResult copy_entry(zip_file_t* reader, int out, std::uint64_t declared, std::span<char> buffer) {
  std::uint64_t copied = 0;
  while (true) {
    std::uint64_t room = declared - copied + 1;
    auto want = static_cast<zip_uint64_t>(std::min<std::uint64_t>(buffer.size(), room));
    zip_int64_t got = zip_fread(reader, buffer.data(), want);
    if (got < 0) return CopyResult::Failed;
    if (got == 0) break;
    copied += static_cast<std::uint64_t>(got);
    if (copied > declared) return CopyResult::Failed;
    const char* data = buffer.data();
    auto left = static_cast<std::size_t>(got);
    while (left > 0) {
      ssize_t wrote = ::write(out, data, left);
      if (wrote <= 0) return CopyResult::Failed;
      data += wrote;
      left -= static_cast<std::size_t>(wrote);
    }
  }
  return copied == declared ? CopyResult::Ok : CopyResult::Failed;
}

// Writes one entry to `target` below `extract_dir`; false (and no file left) when anything fails.
bool write_entry(zip_file_t* reader, const fs::path& extract_dir, const fs::path& target, std::uint64_t declared,
                 std::span<char> buffer) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec || !resolves_inside(extract_dir, target.parent_path())) return false;
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return false;
  bool ok = copy_entry(reader, out, declared, buffer) == CopyResult::Ok;
  if (::close(out) != 0) ok = false;
  if (!ok) fs::remove(target, ec);
  return ok;
}

}  // namespace

bool is_zip_path(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  std::string ext = tn::names::lower_ext(path.filename().native());
  return ext == "zip" || ext == "zipx";
}

std::optional<std::string> safe_entry_path(std::string_view stored_name) {
  if (stored_name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string name(stored_name);
  std::ranges::replace(name, '\\', '/');
  // A root ("/x"), a UNC prefix ("//server/share") or a drive letter ("C:", "C:/x").
  if (name.starts_with('/')) return std::nullopt;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    return std::nullopt;
  }
  std::vector<std::string_view> parts;
  for (auto range : std::views::split(std::string_view(name), '/')) {
    std::string_view part(range.begin(), range.end());
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return std::nullopt;
  std::string joined;
  for (auto part : parts) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined;
}

void scan_zip(const fs::path& zip_path, const fs::path& extract_dir, std::string_view disk_prefix,
              std::string_view display_prefix, std::uint64_t depth, ZipScanContext& context) {
  const ImportRules& rules = context.rules;
  auto opened = open_zip(zip_path);
  if (!opened) {
    count_skip(context.skipped, skip::kDamagedZip);
    return;
  }
  zip_t* archive = opened->archive.get();
  zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0) {
    count_skip(context.skipped, skip::kDamagedZip);
    return;
  }
  auto entries = static_cast<zip_uint64_t>(count);

  std::uint64_t zip_total = 0;
  for (zip_uint64_t i = 0; i < entries; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, i, 0, &st) != 0) continue;
    if ((st.valid & ZIP_STAT_NAME) && ends_with_separator(st.name)) continue;
    if (st.valid & ZIP_STAT_SIZE) zip_total = saturating_add(zip_total, st.size);
  }
  std::uint64_t tree_total = saturating_add(context.unpacked_total, zip_total);
  if (tree_total > rules.archive.max_unpacked_bytes) {
    std::string example(display_prefix);
    while (example.ends_with('/')) example.pop_back();
    if (example.empty()) example = tn::text::lossy_text(zip_path.filename().native());
    count_skip_example(context.skipped, skip::kBigZip, example);
    return;
  }
  context.unpacked_total = tree_total;

  // Made on the first write, and not cleared: most archives a scan meets hold few files.
  std::unique_ptr<char[]> buffer;
  for (zip_uint64_t i = 0; i < entries; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE) ||
        !(st.valid & ZIP_STAT_COMP_SIZE)) {
      count_skip(context.skipped, skip::kDamagedZip);
      continue;
    }
    // An encryption that a password would open means the whole ZIP is locked: one count, and
    // the rest of this ZIP is not read. An encryption that libzip does not know at all is only
    // this entry's problem.
    bool encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
    bool needs_password = encrypted && zip_encryption_method_supported(st.encryption_method, 0);
    if (needs_password) {
      count_skip(context.skipped, skip::kProtectedZip);
      return;
    }
    if (opened->overlapping[i]) {
      count_skip(context.skipped, skip::kDamagedZip);
      continue;
    }
    EntryReader reader;
    if (!encrypted) {
      reader.reset(zip_fopen_index(archive, i, 0));
      if (!reader) {
        int error = zip_error_code_zip(zip_get_error(archive));
        zip_error_clear(archive);
        if (error == ZIP_ER_NOPASSWD || error == ZIP_ER_WRONGPASSWD || error == ZIP_ER_ENCRNOTSUPP) {
          count_skip(context.skipped, skip::kProtectedZip);
          return;
        }
        count_skip(context.skipped, skip::kDamagedZip);
        continue;
      }
    }
    // A name whose UTF-8 flag was taken off for libzip is read as stored.
    std::string_view name = opened->name_as_stored[i] ? std::string_view(opened->stored[i].name) : st.name;
    if (ends_with_separator(name)) continue;
    if (encrypted) {
      count_skip(context.skipped, skip::kProtectedZip);
      continue;
    }
    // libzip gives the name with a NUL turned into a blank (and code page 437 already read as
    // text), so a NUL is looked for in the bytes as stored.
    bool stored_nul = opened->stored[i].name.find('\0') != std::string::npos;
    auto safe = stored_nul || opened->bad_name[i] ? std::nullopt : safe_entry_path(name);
    if (!safe) {
      count_skip(context.skipped, skip::kDamagedZip);
      continue;
    }
    std::string display_name = std::string(display_prefix) + *safe;
    if (is_junk_name(display_name, rules)) {
      count_skip(context.skipped, skip::kSystem);
      continue;
    }
    bool inner_zip = is_zip_name(display_name);
    mode_t type = unix_file_type(archive, i);
    if (type == S_IFLNK) {
      count_skip_example(context.skipped, skip::kLink, display_name);
      continue;
    }
    // A pipe, a device or a socket has no content of its own to take; never an empty file.
    if (type == S_IFIFO || type == S_IFCHR || type == S_IFBLK || type == S_IFSOCK) {
      count_skip(context.skipped, skip::kUnknown);
      continue;
    }
    if (packed_too_tight(st.size, st.comp_size, rules.archive)) {
      count_skip_example(context.skipped, skip::kPackedTight, display_name);
      continue;
    }
    if (inner_zip) {
      if (depth + 1 > rules.archive.max_depth) {
        count_skip_example(context.skipped, skip::kDeepZip, display_name);
        continue;
      }
      if (st.size > rules.archive.max_inner_zip_bytes) {
        count_skip_example(context.skipped, skip::kBigZip, display_name);
        continue;
      }
    } else if (st.size > rules.archive.max_unpacked_bytes || st.size > kMaxFileBytes) {
      count_skip(context.skipped, skip::kTooLarge);
      continue;
    }
    std::string disk_name = std::string(disk_prefix) + *safe;
    if (!context.seen.insert(lower_text(disk_name)).second) {
      count_skip_example(context.skipped, skip::kSameName, display_name);
      continue;
    }
    fs::path target = extract_dir / disk_name;
    if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
    if (!write_entry(reader.get(), extract_dir, target, st.size, {buffer.get(), kCopyBuffer})) {
      count_skip(context.skipped, skip::kDamagedZip);
      continue;
    }
    reader.reset();
    if (inner_zip) {
      scan_zip(target, extract_dir, disk_name + ".d/", display_name + "/", depth + 1, context);
      std::error_code ec;
      fs::remove(target, ec);
    } else {
      context.entries.push_back(ZipEntryFile{std::move(disk_name), std::move(display_name), st.size});
    }
  }
}

std::vector<ZipEntryFile> scan_zip_file(const fs::path& zip_path, const fs::path& extract_dir, Skipped& skipped,
                                        const ImportRules& rules) {
  ZipScanContext context(skipped, rules);
  std::error_code ec;
  fs::create_directories(extract_dir, ec);
  scan_zip(zip_path, extract_dir, "", "", 1, context);
  return std::move(context.entries);
}

void add_zip(ScanState& state, const fs::path& zip_path, const fs::path& job_temp, std::string_view display_prefix) {
  fs::path extract_dir = zip_extract_dir(job_temp, zip_path);
  auto files = scan_zip_file(zip_path, extract_dir, state.skipped, *state.rules);
  // The path as the system has it, bytes that are not text included: a later run must open the
  // ZIP again to write its extraction folder anew.
  for (const auto& file : files) {
    check_file(state, std::string(display_prefix) + file.display_name, (extract_dir / file.disk_name).native(),
               file.size, tn::scan::FileOrigin::zip(zip_path.native(), file.disk_name));
  }
}

}  // namespace tn::scan
