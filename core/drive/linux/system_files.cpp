/*
 * Parses the text the kernel and udev expose (mountinfo, swaps, partitions lines and udev database
 * records) into plain records, and undoes their escapes. Each parser skips a line it cannot read
 * instead of failing, so a malformed line drops only its own entry. Mount and swap paths carry
 * three-digit octal escapes and udev values carry \xHH escapes. Overlay options are split before
 * they are decoded, so an escaped comma cannot split a value.
 */
#include "core/drive/linux/system_files.hpp"
#include "core/text/ascii.hpp"

#include <charconv>

namespace tn::drive::linux_disks {
namespace {

// Only a whole decimal number that fits in 32 bits is accepted; empty text, a sign, trailing
// characters or overflow give nullopt.
std::optional<std::uint32_t> parse_number(std::string_view text) {
  std::uint32_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Calls `line` for every line of the text, without its newline.
template <class F>
void for_each_line(std::string_view text, F&& line) {
  // A last line without a newline is still passed on, and a trailing newline adds no empty line,
  // because the loop ends once the text is used up.
  while (!text.empty()) {
    auto end = text.find('\n');
    line(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The fields of a line split at runs of spaces and tabs.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  // Leading, trailing and repeated separators are skipped, so no field is empty; "  8  0 \t sda"
  // gives "8", "0" and "sda".
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<DeviceNumber> parse_device_number(std::string_view text) {
  // Surrounding space is trimmed before the split at the first colon; "8:16" gives major 8 and
  // minor 16, while "8" or "8:x" give nullopt.
  text = tn::text::trim_ascii_space(text);
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto major = parse_number(text.substr(0, colon));
  auto minor = parse_number(text.substr(colon + 1));
  if (!major || !minor) return std::nullopt;
  return DeviceNumber{*major, *minor};
}

std::string decode_octal_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a backslash followed by three octal digits is decoded: "\040" is 0·64 + 4·8 + 0 = 32, a
    // space. Anything else, including a short escape at the end, is copied as it stands.
    if (text[i] == '\\' && i + 3 < text.size()) {
      auto octal = [](char c) { return c >= '0' && c <= '7'; };
      if (octal(text[i + 1]) && octal(text[i + 2]) && octal(text[i + 3])) {
        int value = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
        // Three octal digits can reach 0777 (511), which does not fit in a byte, so such a
        // sequence is copied literally.
        if (value <= 0xff) {
          out.push_back(static_cast<char>(value));
          i += 3;
          continue;
        }
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> entries;
  for_each_line(text, [&](std::string_view line) {
    auto fields = fields_of(line);
    // id, parent, major:minor, root, mount point, options, optional fields..., "-", type, source
    if (fields.size() < 8) return;
    auto device = parse_device_number(fields[2]);
    if (!device) return;
    // The count of optional fields varies, so the "-" is searched from index 6; a line with no
    // type after it is dropped.
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 1 >= fields.size()) return;
    MountEntry entry;
    entry.device = *device;
    entry.root = decode_octal_escapes(fields[3]);
    entry.mount_point = decode_octal_escapes(fields[4]);
    entry.fs_type = decode_octal_escapes(fields[dash + 1]);
    // Source and super options may be missing, and then stay empty.
    if (dash + 2 < fields.size()) entry.source = decode_octal_escapes(fields[dash + 2]);
    // Left escaped: the options are split at commas before their values are decoded.
    if (dash + 3 < fields.size()) entry.super_options = std::string(fields[dash + 3]);
    entries.push_back(std::move(entry));
  });
  return entries;
}

std::vector<std::string> overlay_layers(std::string_view super_options) {
  std::vector<std::string> layers;
  // The kernel writes a comma, a space or a backslash inside a value as an octal escape, so the
  // options split at plain commas; lower layers are joined by ":" ("::" before data-only layers),
  // and a colon inside a folder's name is written "\:".
  auto add_folders = [&](std::string_view value, bool several) {
    std::string folder;
    for (std::size_t i = 0; i <= value.size(); ++i) {
      if (i < value.size() && value[i] == '\\' && i + 1 < value.size() && value[i + 1] == ':') {
        folder.push_back(':');
        ++i;
        continue;
      }
      if (i == value.size() || (several && value[i] == ':')) {
        // An empty piece, as between the two colons of "::", adds nothing.
        if (!folder.empty()) layers.push_back(decode_octal_escapes(folder));
        folder.clear();
        continue;
      }
      folder.push_back(value[i]);
    }
  };
  // Example: "rw,lowerdir=/a:/b,upperdir=/u" gives /a, /b and /u; "rw" has no "=" and is skipped.
  while (!super_options.empty()) {
    std::size_t comma = super_options.find(',');
    std::string_view option = super_options.substr(0, comma);
    super_options.remove_prefix(comma == std::string_view::npos ? super_options.size() : comma + 1);
    std::size_t equals = option.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = option.substr(0, equals);
    std::string_view value = option.substr(equals + 1);
    if (key == "lowerdir") {
      add_folders(value, true);
    } else if (key == "lowerdir+" || key == "datadir+" || key == "upperdir" || key == "workdir") {
      // Each of these keys holds one folder, so a colon in its value is kept; all other keys are
      // ignored.
      add_folders(value, false);
    }
  }
  return layers;
}

std::vector<SwapEntry> parse_swaps(std::string_view text) {
  std::vector<SwapEntry> entries;
  bool first = true;
  for_each_line(text, [&](std::string_view line) {
    // Only a first line starting with "Filename" counts as the heading; the second field is the
    // swap's type, such as "file".
    bool heading = first && line.starts_with("Filename");
    first = false;
    if (heading) return;
    auto fields = fields_of(line);
    if (fields.size() < 2) return;
    entries.push_back(SwapEntry{decode_octal_escapes(fields[0]), std::string(fields[1])});
  });
  return entries;
}

std::vector<KernelBlock> parse_partitions(std::string_view text) {
  std::vector<KernelBlock> blocks;
  for_each_line(text, [&](std::string_view line) {
    auto fields = fields_of(line);
    // Exactly four fields are needed; the heading line also has four, but its first field does not
    // parse as a number, so it is dropped as well.
    if (fields.size() != 4) return;
    auto major = parse_number(fields[0]);
    auto minor = parse_number(fields[1]);
    std::uint64_t size = 0;
    // The size is read as a 64-bit number, so a large disk does not overflow.
    auto [end, ec] = std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), size);
    if (!major || !minor || ec != std::errc() || end != fields[2].data() + fields[2].size()) return;
    blocks.push_back(KernelBlock{{*major, *minor}, size, std::string(fields[3])});
  });
  return blocks;
}

std::string_view UdevRecord::get(std::string_view key) const {
  auto found = properties.find(key);
  // A missing key and an empty value both give an empty view; the view points into the record and
  // is valid only while the record is unchanged.
  return found == properties.end() ? std::string_view{} : std::string_view(found->second);
}

UdevRecord parse_udev_record(std::string_view text) {
  UdevRecord record;
  for_each_line(text, [&](std::string_view line) {
    // Only "E:" property lines are read; a line with an empty key is skipped, and a repeated key
    // keeps its last value.
    if (!line.starts_with("E:")) return;
    line.remove_prefix(2);
    auto equals = line.find('=');
    if (equals == std::string_view::npos || equals == 0) return;
    record.properties.insert_or_assign(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
  });
  return record;
}

std::string decode_udev_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "\x20" decodes to 2·16 + 0 = 32, a space; an incomplete escape or one that is not hex is
    // copied as it stands.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      int high = hex_value(text[i + 2]);
      int low = hex_value(text[i + 3]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace tn::drive::linux_disks
