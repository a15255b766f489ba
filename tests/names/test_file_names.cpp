/*
 * Checks the file-name helpers with tables of input and expected output, and prints each failing
 * input beside its result. Extension and stem splitting are tested at the edges around dots.
 * file_kind is tested against mixed-case extensions, and ascii_stem against accents, quotes, bytes
 * that are not UTF-8, Windows device names and length limits. companion_files is read as a range
 * of item indexes, checked against a USB profile's companion extensions and against hand-built
 * lists, and profile_by_id is checked as an exact id lookup.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/data/usb_profiles.hpp"
#include "core/names/file_names.hpp"

namespace names = tn::names;
using tn::data::FileKind;

// Only the text after the last dot counts, and a dot at the very start gives no extension: ".pes"
// yields "" but "..pes" yields "pes". Only ASCII letters are lowered, so "PÉS" keeps its É and
// gives "pÉs".
TEST(FileNames, LowerExt) {
  const std::pair<const char*, const char*> cases[] = {
      {"Rose.PES", "pes"}, {"a.b.Dst", "dst"}, {"rose", ""}, {".pes", ""}, {"rose.", ""},
      {"..pes", "pes"},    {"x.PÉS", "pÉs"},   {"", ""},     {".", ""},    {"a.B", "b"},
  };
  for (const auto& [name, ext] : cases) EXPECT_EQ(names::lower_ext(name), ext) << name;
}

// The stem drops the last dot and what follows it, unless that dot opens the name: ".pes" stays
// whole, while "..pes" gives "." and "rose." gives "rose".
TEST(FileNames, FileStem) {
  const std::pair<const char*, const char*> cases[] = {
      {"Rose.PES", "Rose"}, {"a.b.c", "a.b"}, {".pes", ".pes"}, {"rose", "rose"},
      {"rose.", "rose"},    {"..pes", "."},   {"", ""},         {".", "."},
  };
  for (const auto& [name, stem] : cases) EXPECT_EQ(names::file_stem(name), stem) << name;
}

// file_kind takes a bare extension without its dot and ignores case, as with "PES", "3MF" and
// "Lbrn2". It gives no kind for an unknown, empty, dotted or space-padded extension.
TEST(FileNames, FileKind) {
  const std::pair<const char*, std::optional<FileKind>> cases[] = {
      {"PES", FileKind::Embroidery}, {"inf", FileKind::Companion}, {"3MF", FileKind::ThreeD}, {"csv", FileKind::Data},
      {"Lbrn2", FileKind::Cut},      {"woff2", FileKind::Font},    {"zip", std::nullopt},     {"", std::nullopt},
      {".pes", std::nullopt},        {"pes ", std::nullopt},
  };
  for (const auto& [ext, kind] : cases) EXPECT_EQ(names::file_kind(ext), kind) << ext;
}

TEST(FileNames, AsciiStem) {
  const std::pair<std::string, std::string> cases[] = {
      {"Crème Brûlée", "Creme Brulee"},
      {"Tom's  Roses & Bees", "Toms Roses and Bees"},
      {"rock \u2019n\u2019 roll", "rock n roll"},
      {"\u2018quoted\u2019", "quoted"},
      {"my.design.v2", "my_design_v2"},
      {"__ Rose __", "Rose"},
      {"Ærø", "AEro"},
      {"Straße", "Strasse"},
      {"-rose-", "-rose-"},
      {"a\tb", "a_b"},
      {"\u6a31\u82b1", "design"},
      {"\u00d0", "design"},
      {"a\u00d7\u00f7\u00fd\u00fe\u00ff\u00a0x", "a______x"},
      {"\U0001F339 rose", "rose"},
      {"  a   b  ", "a b"},
      {"_ _ a _ _", "a"},
      {"", "design"},
      {"\xff\xfe", "design"},  // bytes that are not UTF-8: one '_' each, then trimmed
      {"a\xc3", "a"},          // a cut-off sequence
      {"\xc0\xaf"
       "b",
       "b"},  // an over-long form is not a character
  };
  // A limit of 40 is longer than every input here, so only the folding is under test.
  for (const auto& [stem, safe] : cases) EXPECT_EQ(names::ascii_stem(stem, 40), safe) << stem;
}

TEST(FileNames, AsciiStemOfANameWindowsKeepsForADevice) {
  // Such a name opens on no Windows computer, with any extension: it is made safe as a name with
  // nothing usable left.
  for (const std::string stem :
       {"CON", "con", "Prn", "aux", "NUL", "nUl", "COM1", "com9", "LPT1", "lpt9", " CON ", "_NUL_", "Aux "}) {
    // Case and surrounding spaces or '_' do not hide a device name: " CON " and "_NUL_" are
    // trimmed and then rejected.
    EXPECT_EQ(names::ascii_stem(stem, 40), "design") << stem;
  }
  // Only a bare device name is rejected. A longer word, COM0, COM10 or a device name with more
  // text after it passes unchanged.
  for (const std::string stem : {"CONSOLE", "COM0", "COM10", "LPT", "NULL", "ACON", "CON-2", "PRN_1", "com1 a"}) {
    EXPECT_EQ(names::ascii_stem(stem, 40), stem) << stem;
  }
  // What the limit leaves counts.
  EXPECT_EQ(names::ascii_stem("AUXILIARY", 3), "design");
  // The dot becomes '_', so "COM1_tar" is not a device name and is kept.
  EXPECT_EQ(names::ascii_stem("COM1.tar", 40), "COM1_tar");
}

// The limit cuts after folding. A space left at the cut is trimmed, so "abcdefghij klm" at 11
// gives "abcdefghij", but a cut '_' or '-' stays. A limit of 0 leaves nothing and gives "design",
// and '&' at 2 keeps only "an" of "and".
TEST(FileNames, AsciiStemLimits) {
  struct Case {
    std::string stem;
    std::uint64_t limit;
    std::string safe;
  };
  const Case cases[] = {
      {std::string(45, 'x'), 40, std::string(40, 'x')},
      {"abcdefghij klm", 11, "abcdefghij"},
      {"abc_def", 4, "abc_"},
      {"abc-def", 4, "abc-"},
      {"rose", 0, "design"},
      {"é", 1, "e"},
      {"&", 2, "an"},
      {"a b", 18446744073709551615u, "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(names::ascii_stem(c.stem, c.limit), c.safe) << c.stem << " " << c.limit;
}

namespace {

// Drains a CompanionFiles range into a vector so that a whole sequence of indexes can be compared
// at once.
std::vector<std::size_t> collect(names::CompanionFiles files) {
  std::vector<std::size_t> out;
  for (std::size_t index : files) out.push_back(index);
  return out;
}

}  // namespace

TEST(FileNames, CompanionFiles) {
  // The profile's companion list is keyed by the lowercased extension of the main file; at()
  // throws, and so fails the test, if there is no entry for "exp".
  const auto* bernina = names::profile_by_id(tn::data::usb_profiles().profiles, "bernina");
  ASSERT_NE(bernina, nullptr);
  const auto& extensions = bernina->companions.at(names::lower_ext("Rose.exp"));
  const std::vector<names::CompanionItem> items = {
      {"Rose.exp", "d1"}, {"Rose.inf", "d2"}, {"rose.INF", "d1"}, {"Rose.bmp", "d1"}, {"Rose.inf", "d1"},
  };
  // Item 1 differs in its second field, so it is skipped. Item 2 matches "inf" despite its case.
  // Item 4 is left out because "inf" already matched at item 2, so only the first match of each
  // extension is returned.
  EXPECT_EQ(collect(names::companion_files(extensions, items, items[0])), (std::vector<std::size_t>{2, 3}));

  const std::vector<std::string> none;
  // An empty extension list yields an empty range.
  EXPECT_TRUE(collect(names::companion_files(none, items, items[0])).empty());

  // An extension with no match yields nothing and the next one is still searched.
  const std::vector<std::string> three = {"xyz", "bmp", "inf"};
  // Results follow the order of the extension list, not the order of items, so bmp's item 3 comes
  // before inf's item 2.
  EXPECT_EQ(collect(names::companion_files(three, items, items[0])), (std::vector<std::size_t>{3, 2}));

  // The stem must match whole, not only as a prefix.
  const std::vector<names::CompanionItem> other = {{"Rose.exp", "k"}, {"Roses.inf", "k"}, {"Ros.inf", "k"}};
  EXPECT_TRUE(collect(names::companion_files(extensions, other, other[0])).empty());
}

// begin() and each ++ step onto the next match in turn, and after the last match the iterator
// equals end().
TEST(FileNames, CompanionFilesIsLazy) {
  const std::vector<std::string> extensions = {"inf", "bmp"};
  const std::vector<names::CompanionItem> items = {{"a.exp", "k"}, {"a.inf", "k"}, {"a.bmp", "k"}};
  auto files = names::companion_files(extensions, items, items[0]);
  auto it = files.begin();
  ASSERT_NE(it, files.end());
  EXPECT_EQ(*it, 1u);
  ++it;
  ASSERT_NE(it, files.end());
  EXPECT_EQ(*it, 2u);
  ++it;
  EXPECT_EQ(it, files.end());
}

// The lookup returns a pointer into the profile table itself. Ids must match exactly: another
// case, a trailing space, an empty id or a prefix all give nullptr.
TEST(FileNames, ProfileById) {
  const auto& profiles = tn::data::usb_profiles().profiles;
  const auto* janome = names::profile_by_id(profiles, "janome");
  ASSERT_NE(janome, nullptr);
  EXPECT_EQ(janome->name, "Janome / elna");
  EXPECT_EQ(janome, &profiles[1]);
  const char* unknown[] = {"Janome", "", "janome ", "jan"};
  for (const char* id : unknown) EXPECT_EQ(names::profile_by_id(profiles, id), nullptr) << id;
}
