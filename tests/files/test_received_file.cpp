/*
 * Tests check_received_file, which takes an optional header file name and the body bytes, then
 * returns a cleaned name with its kind or a ReceivedFileError. Bodies start like the named type,
 * since a PDF name with PNG content, or the reverse, is refused.
 */
#include "core/files/received_file.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tn::files {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

const std::vector<std::uint8_t> kPdf = bytes("%PDF-1.7\n...");
const std::vector<std::uint8_t> kPng = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00};

TEST(ReceivedFile, NamesAreCleaned) {
  struct Case {
    const char* header;
    const char* cleaned;
  };
  // Escapes are decoded before cleaning, so %3A acts as ':'. ':', '?', '/', '\\' and '|' become
  // '-', and tabs and line feeds become spaces trimmed at the ends. Leading dots, spaces before
  // the extension and wide spaces go, and the extension is lowercased.
  const Case cases[] = {
      {"Invoice: March?.PDF", "Invoice- March-.pdf"},
      {"Invoice%3A March%3F.PDF", "Invoice- March-.pdf"},
      {"%E2%9C%93 done.pdf", "\xE2\x9C\x93 done.pdf"},
      {"..report.pdf", "report.pdf"},
      {" . . report.pdf", "report.pdf"},
      {".\t\t.f.\t.f.pdf", "f. .f.pdf"},
      {"a%09b%0Ac.pdf", "a b c.pdf"},
      {"%09report.pdf%0A", "report.pdf"},
      {"a+b.pdf", "a+b.pdf"},
      {"x/y\\z|w.pdf", "x-y-z-w.pdf"},
      {"report.tar.pdf", "report.tar.pdf"},
      {"report .pdf", "report.pdf"},
      {"%C2%A0nbsp%E3%80%80.pdf", "nbsp.pdf"},
  };
  for (const Case& c : cases) {
    auto got = check_received_file(c.header, kPdf);
    ASSERT_TRUE(got) << c.header;
    EXPECT_EQ(got->name, c.cleaned) << c.header;
    EXPECT_EQ(got->kind, SaveFileKind::pdf);
  }
}

TEST(ReceivedFile, LongStemsAreCutTo116Characters) {
  std::string stem(115, 'a');
  auto got = check_received_file(stem + "  bbbbbbbbbb.pdf", kPdf);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, stem + ".pdf");  // the cut leaves "a...a " and the space goes
  // The cut counts characters, not bytes: 200 two-byte characters keep 116 of them, which is 232
  // bytes.
  std::string accented;
  for (int i = 0; i < 200; ++i) accented += "%C3%A9";
  got = check_received_file(accented + ".txt", bytes("hello"));
  ASSERT_TRUE(got);
  std::string want;
  for (int i = 0; i < 116; ++i) want += "\xC3\xA9";
  EXPECT_EQ(got->name, want + ".txt");
}

TEST(ReceivedFile, Refusals) {
  struct Case {
    const char* name;
    std::optional<std::string_view> header;
    std::vector<std::uint8_t> body;
    ReceivedFileError error;
  };
  // An empty body is reported as too_big, not invalid.
  const std::vector<Case> cases = {
      {"no name", std::nullopt, kPdf, ReceivedFileError::invalid},
      {"bad escape", "a%ZZ.pdf", kPdf, ReceivedFileError::invalid},
      {"cut escape", "a.pdf%4", kPdf, ReceivedFileError::invalid},
      {"lone percent", "a%.pdf", kPdf, ReceivedFileError::invalid},
      {"not UTF-8", "a%FF.pdf", kPdf, ReceivedFileError::invalid},
      {"only dots", ".pdf", kPdf, ReceivedFileError::invalid},
      {"no dot", "report", kPdf, ReceivedFileError::invalid},
      {"other type", "report.doc", kPdf, ReceivedFileError::invalid},
      {"empty stem", " .pdf", kPdf, ReceivedFileError::invalid},
      {"png named pdf", "a.pdf", kPng, ReceivedFileError::invalid},
      {"pdf named png", "a.png", kPdf, ReceivedFileError::invalid},
      {"text with NUL", "a.txt", {'a', 0, 'b'}, ReceivedFileError::invalid},
      {"text not UTF-8", "a.txt", {0xC3, 0x28}, ReceivedFileError::invalid},
      {"short pdf", "a.pdf", bytes("%PDF"), ReceivedFileError::invalid},
      {"empty body", "a.pdf", {}, ReceivedFileError::too_big},
  };
  for (const Case& c : cases) {
    auto got = check_received_file(c.header, c.body);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
  }
}

TEST(ReceivedFile, SizeLimit) {
  // A body of exactly kMaxReceivedBytes passes and one more byte is refused. The PDF start is
  // copied in so only size decides.
  std::vector<std::uint8_t> body(kMaxReceivedBytes, 'a');
  std::copy(kPdf.begin(), kPdf.end(), body.begin());
  EXPECT_TRUE(check_received_file("a.pdf", body));
  body.push_back('a');
  EXPECT_EQ(check_received_file("a.pdf", body).error(), ReceivedFileError::too_big);
}

// Only printable ASCII and tab pass; a UTF-8 byte, a line feed or no header gives nullopt.
TEST(ReceivedFile, HeaderNamesMustBeVisibleAscii) {
  EXPECT_EQ(usable_header_name("a\tb.pdf"), "a\tb.pdf");
  EXPECT_EQ(usable_header_name("r\xC3\xA9.pdf"), std::nullopt);
  EXPECT_EQ(usable_header_name("a\nb.pdf"), std::nullopt);
  EXPECT_EQ(usable_header_name(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tn::files
