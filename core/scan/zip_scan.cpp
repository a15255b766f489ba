#include "core/scan/zip_scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <span>

#include "core/names/file_names.hpp"
#include "core/scan/temp_folders.hpp"
#include "core/scan/text.hpp"
#include "core/scan/zip_archive.hpp"
#include "core/text/utf8.hpp"

namespace tn::scan {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kCopyBuffer = 1 << 20;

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
