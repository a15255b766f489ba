/*
 * Tests the rules applied to each listed file: check_file adds it to the ScanState's candidates
 * and total_size, or counts a skip reason, sometimes with an example name. Also covered are
 * junk-name matching, the top-level only filter, the cap on example names, the summary text for
 * each reason and the text helpers the rules use.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto/digest.hpp"
#include "core/scan/skip_rules.hpp"
#include "core/scan/text.hpp"
#include "core/text/utf8.hpp"

namespace tn::scan {
namespace {

using crypto::sha256_hex;
using text::has_control_character;
using text::is_valid_utf8;
using text::lossy_text;

using tn::scan::FileOrigin;

TEST(IsJunkName, Table) {
  struct Case {
    std::string path;
    bool junk;
  };
  // Whole path components match: __MACOSX and Thumbs.db in any letter case and a last component
  // starting with "._", while thumbs.db.old, rose._x.pes and ds_store show that partial matches
  // don't count.
  const Case cases[] = {
      {"a/__MACOSX/b/c.pes", true},
      {"__macosx", true},
      {"x/.Spotlight-V100", true},
      {"Thumbs.DB", true},
      {"sub/._rose.pes", true},
      {"desktop.ini", true},
      {"thumbs.db.old", false},
      {"rose._x.pes", false},
      {"", false},
      {"a//b/", false},
      {"a/.DS_Store", true},
      {"a/ds_store", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_junk_name(c.path), c.junk) << c.path;
}

struct Checked {
  std::string rel;
  std::uint64_t size;
};

// Files go through one shared state in list order, which decides which of a set of case twins is
// kept; each gets a made-up disk path under /disk/.
ScanState check_all(const std::vector<Checked>& files, std::optional<std::set<std::string>> only = std::nullopt) {
  ScanState state(std::move(only));
  for (const auto& f : files) check_file(state, f.rel, "/disk/" + f.rel, f.size, FileOrigin::file("/disk/" + f.rel));
  return state;
}

std::vector<std::string> accepted(const ScanState& state) {
  std::vector<std::string> out;
  for (const auto& c : state.candidates) out.push_back(c.rel_path);
  return out;
}

TEST(CheckFile, EachRuleRecordsItsReason) {
  struct Case {
    std::string rel;
    std::uint64_t size;
    std::string reason;  // empty: accepted
  };
  // Split and old-style archive volumes are other_archive, while design.r7a, a plain .001 and a
  // bare .7z pass; big.rar is also too big but the archive rule wins; exactly kMaxFileBytes passes
  // and one byte more is too_large; a 255-byte name passes while the 256-byte name under d/ and
  // names holding a tab, DEL or another control character are long_name.
  const Case cases[] = {
      {"Designs.7z.001", 1, "other_archive"},
      {"sub/Designs.part2.rar", 1, "other_archive"},
      {"old.R07", 1, "other_archive"},
      {"design.r7a", 1, ""},
      {"file.001", 1, ""},
      {".7z", 1, ""},
      {"big.rar", 6 * kMaxFileBytes / 5, "other_archive"},  // first rule wins
      {"exact.pes", kMaxFileBytes, ""},
      {"over.pes", kMaxFileBytes + 1, "too_large"},
      {std::string(255, 'a'), 1, ""},
      {"d/" + std::string(256, 'b'), 1, "long_name"},
      {"tab\there.pes", 1, "long_name"},
      {"nel\xC2\x85.pes", 1, "long_name"},
      {"del\x7F.pes", 1, "long_name"},
  };
  for (const auto& c : cases) {
    auto state = check_all({{c.rel, c.size}});
    if (c.reason.empty()) {
      EXPECT_EQ(accepted(state), std::vector<std::string>{c.rel}) << c.rel;
      EXPECT_TRUE(state.skipped.by_kind.empty()) << c.rel;
      EXPECT_EQ(state.total_size, c.size);
    } else {
      EXPECT_TRUE(state.candidates.empty()) << c.rel;
      EXPECT_EQ(state.skipped.by_kind, (std::map<std::string, std::uint64_t>{{c.reason, 1}})) << c.rel;
      // Only other_archive keeps example names; too_large and long_name are only counted.
      if (c.reason == "other_archive") {
        EXPECT_EQ(state.skipped.names.at("other_archive"), std::vector<std::string>{c.rel});
      } else {
        EXPECT_TRUE(state.skipped.names.empty()) << c.rel;
      }
    }
  }
}

TEST(CheckFile, NamesThatDifferOnlyInCaseAreListedTwice) {
  // Case folding reaches past ASCII, so all three match; the first is kept and only its 3 bytes
  // count toward total_size, while the later two are counted as same_name without names.
  auto state = check_all({{"Sub/Étoile.pes", 3}, {"sub/étoile.PES", 4}, {"SUB/ÉTOILE.pes", 5}});
  EXPECT_EQ(accepted(state), std::vector<std::string>{"Sub/Étoile.pes"});
  EXPECT_EQ(state.skipped.by_kind.at("same_name"), 2u);
  EXPECT_FALSE(state.skipped.names.contains("same_name"));
  EXPECT_EQ(state.total_size, 3u);
}

TEST(CheckFile, OnlyLimitsToTopLevelNamesWithoutCounting) {
  std::vector<Checked> files{{"root.pes", 1}, {"A/x.pes", 1}, {"B/y.pes", 1}, {"A/z.rar", 1}};
  // Files outside the named top-level folders are neither kept nor counted, but the rules still
  // act inside them, so A/z.rar is other_archive; "" stands for files at the root and an empty set
  // keeps nothing.
  auto a = check_all(files, std::set<std::string>{"A"});
  EXPECT_EQ(accepted(a), std::vector<std::string>{"A/x.pes"});
  EXPECT_EQ(a.skipped.by_kind, (std::map<std::string, std::uint64_t>{{"other_archive", 1}}));
  auto with_root = check_all(files, std::set<std::string>{"", "B"});
  EXPECT_EQ(accepted(with_root), (std::vector<std::string>{"root.pes", "B/y.pes"}));
  auto none = check_all(files, std::set<std::string>{});
  EXPECT_TRUE(none.candidates.empty());
  EXPECT_TRUE(none.skipped.by_kind.empty());
}

TEST(CountSkip, KeepsAtMostAThousandExamples) {
  Skipped skipped;
  // After 1000 example names further ones are only counted, so the list ends at l999 while the
  // count reaches 1003.
  for (int i = 0; i < 1003; ++i) count_skip_example(skipped, "link", "l" + std::to_string(i));
  count_skip(skipped, "unknown");
  EXPECT_EQ(skipped.by_kind.at("link"), 1003u);
  ASSERT_EQ(skipped.names.at("link").size(), 1000u);
  EXPECT_EQ(skipped.names.at("link").back(), "l999");
  EXPECT_EQ(skipped.by_kind.at("unknown"), 1u);
  EXPECT_FALSE(skipped.names.contains("unknown"));
}

TEST(SkipSummary, LinesAndKinds) {
  Skipped skipped;
  skipped.by_kind = {{"big_zip", 2}, {"system", 40}, {"zzz", 1}};
  skipped.names = {{"big_zip", {"a.zip", "b.zip"}}};
  std::vector<std::string> lines;
  // system gets no line at all, and a kind with no known text is shown as an extension, "1 .zzz";
  // skip_kinds lists every kind in key order with its names, empty where none were kept.
  for (auto line : skip_summary_lines(skipped.by_kind)) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"2 ZIP files too big to open", "1 .zzz"}));
  EXPECT_EQ(skip_kinds(skipped),
            (std::vector<KindCount>{{"big_zip", {"a.zip", "b.zip"}, 2}, {"system", {}, 40}, {"zzz", {}, 1}}));
}

TEST(SkipSummary, EveryKnownReasonHasItsLine) {
  const std::pair<std::string_view, std::string_view> lines[] = {
      {"unreadable", "1 it couldn't read"},
      {"executable", "1 programs"},
      {"too_large", "1 too big to add"},
      {"damaged_zip", "1 ZIP files it couldn't open"},
      {"protected_zip", "1 ZIP files with a password"},
      {"deep_zip", "1 ZIP files inside too many other ZIP files"},
      {"big_zip", "1 ZIP files too big to open"},
      {"other_archive", "1 archive files Threadnest can't open yet"},
      {"packed_tight", "1 packed far tighter than real designs"},
      {"long_name", "1 with very long names"},
      {"same_name", "1 listed twice"},
      {"link", "1 shortcuts to other places"},
      {"unknown", "1 with no file type"},
  };
  for (const auto& [kind, line] : lines) EXPECT_EQ(skip_summary_line(kind, 1), line);
  // Counts are printed as plain digits, without separators.
  EXPECT_EQ(skip_summary_line("unreadable", 12345), "12345 it couldn't read");
}

TEST(Text, LossyLowerAndControls) {
  EXPECT_EQ(lossy_text("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_FALSE(is_valid_utf8("a\xFF"));
  EXPECT_TRUE(is_valid_utf8("Étoile"));
  // Lowering reaches past ASCII, and one capital may become more than one character.
  EXPECT_EQ(lower_text("ÉTOILE İ ΣA"), "étoile i\xCC\x87 σa");
  EXPECT_TRUE(has_control_character("a\x1F"));
  EXPECT_FALSE(has_control_character("a\xC2\xA0"));
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace tn::scan
