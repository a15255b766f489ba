#include "core/names/file_names.hpp"

#include <algorithm>

#include "core/text/ascii.hpp"
#include "core/text/utf8.hpp"

namespace tn::names {

namespace {

// What a character other than a plain letter, digit, space, '-' or '_' becomes.
std::string_view latin_form(char32_t c) {
  if (c == '&') return "and";
  if (c == '\'' || c == 0x2018 || c == 0x2019) return "";
  if (c < 0xC0 || c > 0xFF) return "_";
  // U+00C0 to U+00FF; "_" marks the letters and signs with no plain form (Ð × Ý Þ ð ÷ ý þ ÿ).
  static constexpr std::string_view kLatin1[64] = {
      "A", "A", "A", "A", "A", "A", "AE", "C", "E", "E", "E", "E", "I", "I", "I", "I",   // C0-CF
      "_", "N", "O", "O", "O", "O", "O",  "_", "O", "U", "U", "U", "U", "_", "_", "ss",  // D0-DF
      "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",   // E0-EF
      "_", "n", "o", "o", "o", "o", "o",  "_", "o", "u", "u", "u", "u", "_", "_", "_",   // F0-FF
  };
  return kLatin1[c - 0xC0];
}

// Appends what one character of a stem becomes; "_" for everything a machine might not read.
void append_ascii_form(std::string& out, char32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '_') {
    out += static_cast<char>(c);
    return;
  }
  out += latin_form(c);
}

// CON, PRN, AUX, NUL, COM1 to COM9 and LPT1 to LPT9, in any letter case.
bool is_device_name(std::string_view stem) {
  const std::string folded = text::lower_ascii(stem);
  if (folded == "con" || folded == "prn" || folded == "aux" || folded == "nul") return true;
  return folded.size() == 4 && (folded.starts_with("com") || folded.starts_with("lpt")) && folded[3] >= '1' &&
         folded[3] <= '9';
}

}  // namespace

std::string lower_ext(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return text::lower_ascii(name.substr(dot + 1));
}

std::string_view file_stem(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::optional<data::FileKind> file_kind(std::string_view ext) {
  if (ext.empty()) return std::nullopt;
  const std::string lowered = text::lower_ascii(ext);
  const auto& formats = data::import_formats();
  for (data::FileKind kind : data::kFileKinds) {
    const auto& group = formats.of(kind);
    if (std::find(group.begin(), group.end(), lowered) != group.end()) return kind;
  }
  return std::nullopt;
}

std::string ascii_stem(std::string_view stem, std::uint64_t limit) {
  std::string mapped;
  for (std::size_t at = 0; at < stem.size();) {
    append_ascii_form(mapped, text::next_code_point(stem, at, text::BadBytes::per_byte));
  }

  // One space between words, none at the ends.
  std::string text;
  std::size_t start = 0;
  while (start < mapped.size()) {
    auto end = mapped.find(' ', start);
    if (end == std::string::npos) end = mapped.size();
    if (end > start) {
      if (!text.empty()) text += ' ';
      text.append(mapped, start, end - start);
    }
    start = end + 1;
  }

  const auto trimmed = [](char c) { return c == ' ' || c == '_'; };
  auto first = std::find_if_not(text.begin(), text.end(), trimmed);
  auto last = std::find_if_not(text.rbegin(), text.rend(), trimmed).base();
  text = first < last ? std::string(first, last) : std::string();

  if (text.size() > limit) text.resize(static_cast<std::size_t>(limit));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  // A name Windows keeps for a device cannot be opened there, whatever its extension: it is as
  // unusable as no name at all.
  return text.empty() || is_device_name(text) ? std::string("design") : text;
}

CompanionFiles::CompanionFiles(std::span<const std::string> extensions, std::span<const CompanionItem> items,
                               const CompanionItem& design)
    : extensions_(extensions), items_(items), design_key_(design.key), design_stem_(file_stem(design.name)) {}

void CompanionFiles::iterator::seek() {
  done_ = true;
  while (next_extension_ < seq_->extensions_.size()) {
    const std::string& ext = seq_->extensions_[next_extension_++];
    for (std::size_t i = 0; i < seq_->items_.size(); ++i) {
      const CompanionItem& item = seq_->items_[i];
      if (item.key == seq_->design_key_ && lower_ext(item.name) == ext &&
          text::equal_ignoring_ascii_case(file_stem(item.name), seq_->design_stem_)) {
        index_ = i;
        done_ = false;
        return;
      }
    }
  }
}

CompanionFiles companion_files(std::span<const std::string> extensions, std::span<const CompanionItem> items,
                               const CompanionItem& design) {
  return CompanionFiles(extensions, items, design);
}

const data::Profile* profile_by_id(std::span<const data::Profile> profiles, std::string_view id) {
  auto it = std::find_if(profiles.begin(), profiles.end(), [&](const data::Profile& p) { return p.id == id; });
  return it == profiles.end() ? nullptr : &*it;
}

}  // namespace tn::names
