/*
 * Decides for each file a scan finds whether it becomes a candidate or is counted under a skip
 * reason, and keeps that bookkeeping: counts per reason, capped example lists, and the review
 * lines. path_facts works out what depends on the path alone, so it can run ahead of time. The
 * second check_file overload then applies the rules in order against the shared ScanState, whose
 * seen set lets the first of two same-named paths win.
 */
#include "core/scan/skip_rules.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/scan/text.hpp"
#include "core/text/ascii.hpp"
#include "core/text/utf8.hpp"

namespace tn::scan {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The whole path when it has no '/'.
std::string_view last_part(std::string_view rel_path) {
  auto slash = rel_path.rfind('/');
  return slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
}

// Numbered parts (Designs.7z.001, old.r07) count as the archive they belong to.
bool is_other_archive(std::string_view rel_path, const ImportRules& rules) {
  // Lowered with lower_text so list entries match in any case. For "Designs.7z.001", the ".001"
  // ending is cut, leaving "designs.7z", whose "7z" is then looked up. For "old.r07", the ending
  // starts with a letter, so it is kept.
  std::string name = lower_text(last_part(rel_path));
  auto dot = name.rfind('.');
  if (dot != std::string::npos && name.size() - dot == 4 && is_ascii_digit(name[dot + 1]) &&
      is_ascii_digit(name[dot + 2]) && is_ascii_digit(name[dot + 3])) {
    name.resize(dot);
  }
  dot = name.rfind('.');
  // A name like ".7z" has no stem and is not taken as an archive.
  if (dot == std::string::npos || dot == 0) return false;
  std::string_view ext = std::string_view(name).substr(dot + 1);
  if (std::ranges::find(rules.other_archives.extensions, ext) != rules.other_archives.extensions.end()) {
    return true;
  }
  // Three characters (code points), the last two ASCII digits, beginning with a part letter.
  auto characters = std::ranges::count_if(ext, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  if (characters != 3 || !is_ascii_digit(ext[ext.size() - 1]) || !is_ascii_digit(ext[ext.size() - 2])) {
    return false;
  }
  return std::ranges::any_of(rules.other_archives.part_letters,
                             [&](const std::string& letter) { return letter.size() <= 3 && ext.starts_with(letter); });
}

// Checks every '/'-separated part, empty ones included. A part longer than 255 bytes or holding a
// control character marks the whole path.
bool has_long_or_control_part(std::string_view rel_path) {
  std::size_t start = 0;
  while (true) {
    auto slash = rel_path.find('/', start);
    auto part = rel_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.size() > 255 || tn::text::has_control_character(part)) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace

// operator[] creates the reason at zero the first time it is met.
void count_skip(Skipped& skipped, std::string_view kind) { ++skipped.by_kind[std::string(kind)]; }

void count_skip_example(Skipped& skipped, std::string_view kind, std::string_view name) {
  count_skip(skipped, kind);
  auto& names = skipped.names[std::string(kind)];
  // The count always grows, but only the first kMaxSkipExamples names are kept; the next one is
  // counted without being listed.
  if (names.size() < kMaxSkipExamples) names.emplace_back(name);
}

std::string skip_summary_line(std::string_view kind, std::uint64_t count) {
  struct Line {
    std::string_view kind;
    std::string_view text;
  };
  static constexpr Line kLines[] = {
      {skip::kUnreadable, "{} it couldn't read"},
      {skip::kExecutable, "{} programs"},
      {skip::kTooLarge, "{} too big to add"},
      {skip::kDamagedZip, "{} ZIP files it couldn't open"},
      {skip::kProtectedZip, "{} ZIP files with a password"},
      {skip::kDeepZip, "{} ZIP files inside too many other ZIP files"},
      {skip::kBigZip, "{} ZIP files too big to open"},
      {skip::kOtherArchive, "{} archive files Threadnest can't open yet"},
      {skip::kPackedTight, "{} packed far tighter than real designs"},
      {skip::kLongName, "{} with very long names"},
      {skip::kSameName, "{} listed twice"},
      {skip::kLink, "{} shortcuts to other places"},
      {skip::kUnknown, "{} with no file type"},
  };
  for (const auto& line : kLines) {
    // fmt::runtime is needed because the format text comes from the table at run time, not from a
    // literal checked at compile time.
    if (line.kind == kind) return fmt::format(fmt::runtime(line.text), count);
  }
  // A reason with no table line shows as its count and key, e.g. "exe" with 3 gives "3 .exe".
  return fmt::format("{} .{}", count, kind);
}

std::vector<KindCount> skip_kinds(const Skipped& skipped) {
  std::vector<KindCount> kinds;
  kinds.reserve(skipped.by_kind.size());
  for (const auto& [kind, count] : skipped.by_kind) {
    // Reasons recorded through count_skip alone have no names entry and get an empty list.
    auto names = skipped.names.find(kind);
    kinds.push_back(KindCount{kind, names == skipped.names.end() ? std::vector<std::string>{} : names->second, count});
  }
  return kinds;
}

namespace {}  // namespace

bool is_junk_name(std::string_view path, const ImportRules& rules) {
  std::string_view last;
  for (auto part_range : std::views::split(path, '/')) {
    std::string_view part(part_range.begin(), part_range.end());
    // Empty parts from a leading, doubled or trailing '/' are passed over, so last ends as the
    // last non-empty part.
    if (part.empty()) continue;
    last = part;
    // The list is written in lower case; a folder named like a leftover in any case is one.
    for (const auto& folder : rules.junk.folders) {
      if (text::equal_ignoring_ascii_case(part, folder)) return true;
    }
  }
  // Only the last part is checked against the file names and prefixes, lowered in ASCII only and
  // then compared exactly.
  std::string name = text::lower_ascii(last);
  if (std::ranges::find(rules.junk.files, name) != rules.junk.files.end()) return true;
  return std::ranges::any_of(rules.junk.file_prefixes,
                             [&](const std::string& prefix) { return name.starts_with(prefix); });
}

std::string_view top_level_name(std::string_view rel_path) {
  auto slash = rel_path.find('/');
  // "Set1/a.pes" gives "Set1", and "a.pes" gives empty.
  return slash == std::string_view::npos ? std::string_view{} : rel_path.substr(0, slash);
}

PathFacts path_facts(std::string_view rel_path, const ImportRules& rules) {
  return PathFacts{is_other_archive(rel_path, rules), has_long_or_control_part(rel_path), lower_text(rel_path)};
}

void check_file(ScanState& state, std::string_view rel_path, std::string_view path, std::uint64_t size,
                tn::scan::FileOrigin origin) {
  const auto* file = std::get_if<tn::scan::FileOrigin::File>(&origin.value);
  // read_path is left empty when it would repeat the folder file's own path;
  // ScanCandidate::read_path() falls back to that path.
  std::string read_path = file != nullptr && file->path == path ? std::string() : std::string(path);
  PathFacts facts = path_facts(rel_path, *state.rules);
  check_file(state, std::string(rel_path), std::move(read_path), size, std::move(origin), std::move(facts));
}

void check_file(ScanState& state, std::string rel_path, std::string read_path, std::uint64_t size,
                tn::scan::FileOrigin origin, PathFacts facts) {
  // Files outside the chosen top-level names are dropped with no reason recorded. A file at the
  // root has an empty top-level name, so it is dropped unless "" is in the set.
  if (state.only && !state.only->contains(std::string(top_level_name(rel_path)))) return;
  // Only the first matching rule counts. For example, a 6 GiB .rar is recorded as other_archive,
  // not too_large.
  if (facts.other_archive) {
    count_skip_example(state.skipped, skip::kOtherArchive, rel_path);
    return;
  }
  if (size > kMaxFileBytes) {
    count_skip(state.skipped, skip::kTooLarge);
    return;
  }
  if (facts.long_name) {
    count_skip(state.skipped, skip::kLongName);
    return;
  }
  // The same-name check runs last, so a file skipped for another reason never claims its key.
  // After "A/x.PES" is accepted, "a/X.pes" is counted as same_name.
  if (!state.seen.insert(std::move(facts.same_name_key)).second) {
    count_skip(state.skipped, skip::kSameName);
    return;
  }
  // total_size sums accepted files only.
  state.total_size += size;
  state.candidates.push_back(ScanCandidate{std::move(rel_path), std::move(read_path), std::move(origin), size});
}

}  // namespace tn::scan
