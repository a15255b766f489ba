/*
 * Tests for the diskpart script: the exact eight-line text built from a disk number, an optional
 * partition size and a label, and reading that text back only when it has exactly that shape.
 * Writer and reader are checked as a pair: whatever the writer makes, the reader returns
 * unchanged, and every small edit of a good script is refused. Two output helpers are covered as
 * well: spotting the success phrase in diskpart's output, and trimming a failed run's output to a
 * short detail.
 */
#include "core/drive/diskpart_script.hpp"

#include <gtest/gtest.h>

namespace tn::drive {
namespace {

// With no size the create line carries no size= word, and with 32768 it ends in size=32768; the
// label is always wrapped in double quotes on the format line.
TEST(DiskpartScript, TextIsTheEightLines) {
  EXPECT_EQ(diskpart_script_text({1, std::nullopt, "THREADNEST"}),
            "select disk 1\n"
            "attributes disk clear readonly noerr\n"
            "clean\n"
            "convert mbr\n"
            "create partition primary\n"
            "format fs=fat32 quick label=\"THREADNEST\"\n"
            "assign\n"
            "exit\n");
  EXPECT_EQ(diskpart_script_text({12, 32768, "MY_STICK_1"}),
            "select disk 12\n"
            "attributes disk clear readonly noerr\n"
            "clean\n"
            "convert mbr\n"
            "create partition primary size=32768\n"
            "format fs=fat32 quick label=\"MY_STICK_1\"\n"
            "assign\n"
            "exit\n");
}

TEST(DiskpartScript, ReadsBackWhatItWrites) {
  // The extremes: disk 0 with a one-letter label and no size, and disk 4294967295, the largest
  // 32-bit value, with an 11-character label; the 12-character label below is refused.
  for (const DiskpartScript& script :
       {DiskpartScript{0, std::nullopt, "A"}, DiskpartScript{4294967295u, 32768, "AB-_09XYZWQ"}}) {
    auto read = read_diskpart_script(diskpart_script_text(script));
    ASSERT_TRUE(read.has_value());
    // Equality of the whole DiskpartScript, so disk number, size and label must all survive the
    // round trip.
    EXPECT_EQ(*read, script);
  }
}

TEST(DiskpartScript, RefusesEveryOtherText) {
  const std::string good = diskpart_script_text({3, std::nullopt, "THREADNEST"});
  // replace edits only the first place `from` occurs in the good disk-3 script, so each case
  // differs from an accepted text in one spot.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Each case must be refused: a leading zero, a sign, a number past 32 bits, a doubled space,
  // CRLF, an extra or reordered command, a changed file system, table or partition type, a size
  // that is zero, empty or too large, and a label that is empty, lowercase, 12 characters long or
  // holds a quote and a space.
  const std::string cases[] = {
      "",
      good.substr(0, good.size() - 1),  // no final line feed
      good + "exit\n",                  // after exit
      replace("select disk 3", "select disk 03"),
      replace("select disk 3", "select disk +3"),
      replace("select disk 3", "select disk 4294967296"),
      replace("select disk 3", "select  disk 3"),
      replace("select disk 3\n", "select disk 3\r\n"),
      replace("clean\n", "clean all\n"),
      replace("clean\nconvert mbr\n", "convert mbr\nclean\n"),  // order
      replace("convert mbr", "convert gpt"),
      replace("create partition primary", "create partition primary size=0"),
      replace("create partition primary", "create partition primary size="),
      replace("create partition primary", "create partition primary size=17592186044416"),
      replace("create partition primary", "create partition extended"),
      replace("THREADNEST", ""),
      replace("THREADNEST", "lowercase"),
      replace("THREADNEST", "TWELVE_CHARS"),
      replace("THREADNEST", "A\" B"),
      replace("fs=fat32", "fs=ntfs"),
      replace("assign\n", "assign letter=C\n"),
      replace("assign\n", "delete partition override\n"),
      replace("exit\n", ""),
  };
  // The text is printed on failure, so a case that slipped through is named.
  for (const std::string& text : cases) EXPECT_FALSE(read_diskpart_script(text).has_value()) << text;
}

// The phrase is matched whatever its ASCII case, within a longer message or alone; a translated
// message without it, and empty output, count as failure.
TEST(DiskpartScript, SuccessPhraseIgnoresAsciiCase) {
  EXPECT_TRUE(diskpart_reported_success("DiskPart successfully formatted the volume."));
  EXPECT_TRUE(diskpart_reported_success("SUCCESSFULLY FORMATTED"));
  EXPECT_FALSE(diskpart_reported_success("DiskPart a formaté le volume."));
  EXPECT_FALSE(diskpart_reported_success(""));
}

// Lines that are blank or hold only white space, ASCII or not, are dropped, and a CR ending a line
// is removed. The last four lines left are joined with " / ", and kept lines keep their inner and
// edge spaces. Example: one, two, three, four and five leave "two / three / four / five".
TEST(DiskpartScript, FailureDetailKeepsTheLastFourNonBlankLines) {
  struct Case {
    std::string output;
    std::string detail;
  };
  const Case cases[] = {
      {"one\n\ntwo\n   \nthree\r\nfour\n\nfive\n", "two / three / four / five"},
      {"  kept spaces  \n\t\n", "  kept spaces  "},
      {"a\nb", "a / b"},
      {" \n\t\r\n\xC2\xA0\n\xE3\x80\x80", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(diskpart_failure_detail(c.output), c.detail) << c.output;
}

}  // namespace
}  // namespace tn::drive
