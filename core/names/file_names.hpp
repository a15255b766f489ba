#pragma once
// File-name helpers shared by the import scan, the USB planner and sweep, the downloads watcher
// and the USB commands. Pure functions of their arguments and the data files; no file system.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/data/import_formats.hpp"
#include "core/data/usb_profiles.hpp"

namespace tn::names {

// The text after the last '.', ASCII letters lowered; empty when there is no '.' or it is the
// first or last character. Takes a name, not a path.
std::string lower_ext(std::string_view name);

// The name before the last '.'; the whole name when there is no '.' or it is the first character.
std::string_view file_stem(std::string_view name);

// The group whose list holds the extension (ASCII case ignored); none for the empty text.
std::optional<data::FileKind> file_kind(std::string_view ext);

// A stem safe for embroidery machines: ASCII letters, digits, space, '-' and '_', at most `limit`
// characters, never empty ("design" when nothing is left, or when what is left is a name Windows
// keeps for a device: CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9 in any case).
std::string ascii_stem(std::string_view stem, std::uint64_t limit);

// One file of the USB planner's input: its name and the key shared by the files listed with one
// design.
struct CompanionItem {
  std::string_view name;
  std::string_view key;
};

// The lazy sequence of companion_files: for each extension in order, the index of the first item
// with the design's key, that extension and the design's stem (ASCII case ignored); an extension
// with no such item yields nothing. It refers to its arguments, which must outlive it.
class CompanionFiles {
 public:
  CompanionFiles(std::span<const std::string> extensions, std::span<const CompanionItem> items,
                 const CompanionItem& design);

  class iterator {
   public:
    using value_type = std::size_t;
    using difference_type = std::ptrdiff_t;

    iterator() = default;
    std::size_t operator*() const { return index_; }
    iterator& operator++() {
      seek();
      return *this;
    }
    void operator++(int) { seek(); }
    friend bool operator==(const iterator& it, std::default_sentinel_t) { return it.done_; }

   private:
    friend class CompanionFiles;
    explicit iterator(const CompanionFiles* seq) : seq_(seq) { seek(); }
    void seek();

    const CompanionFiles* seq_ = nullptr;
    std::size_t next_extension_ = 0;
    std::size_t index_ = 0;
    bool done_ = true;
  };

  iterator begin() const { return iterator(this); }
  std::default_sentinel_t end() const { return {}; }

 private:
  std::span<const std::string> extensions_;
  std::span<const CompanionItem> items_;
  std::string_view design_key_;
  std::string_view design_stem_;
};

// `extensions` is the design profile's `companions` list for lower_ext of the design's name (an
// empty list when the map has no such key); `design` is one of `items`.
CompanionFiles companion_files(std::span<const std::string> extensions, std::span<const CompanionItem> items,
                               const CompanionItem& design);

// The first profile whose id equals `id` exactly (case counts); null when none does.
const data::Profile* profile_by_id(std::span<const data::Profile> profiles, std::string_view id);

}  // namespace tn::names
