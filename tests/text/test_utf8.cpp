/*
 * Tests the UTF-8 reader under its two rules for bad bytes, the validity check, lossy conversion
 * to text, and ASCII-only case folding. Each expectation is a short byte string against code
 * points or text written out by hand.
 */
#include "core/text/utf8.hpp"

#include <gtest/gtest.h>

#include "core/text/ascii.hpp"

namespace tn::text {
namespace {

// The code points read from the bytes under one replacement rule.
std::u32string decoded(std::string_view bytes, BadBytes rule) {
  std::u32string out;
  // The loop relies on next_code_point moving `at` forward on every call, bad bytes included; each
  // call adds one code point.
  for (std::size_t at = 0; at < bytes.size();) out.push_back(next_code_point(bytes, at, rule));
  return out;
}

TEST(Utf8, TheTwoReplacementRulesDifferOnlyOnCutSequences) {
  struct Case {
    std::string_view bytes;
    std::u32string per_subpart, per_byte;
  };
  // Whole bad sequences such as a surrogate or an overlong NUL give one U+FFFD per byte under both
  // rules. A valid start that is cut short gives one U+FFFD for the whole prefix under per_subpart
  // but one per byte under per_byte, so E2 82 before A gives one or two.
  const Case cases[] = {
      {"a\xC3\xA9", U"a\u00E9", U"a\u00E9"},
      {"\xEF\xBF\xBD", U"\uFFFD", U"\uFFFD"},
      {"\xFF", U"\uFFFD", U"\uFFFD"},
      {"\xE2\x82"
       "A",
       U"\uFFFDA", U"\uFFFD\uFFFDA"},                                  // a cut three-byte sequence
      {"\xF0\x9F\x98", U"\uFFFD", U"\uFFFD\uFFFD\uFFFD"},              // a cut four-byte sequence
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD", U"\uFFFD\uFFFD\uFFFD"},  // a surrogate
      {"\xC0\x80", U"\uFFFD\uFFFD", U"\uFFFD\uFFFD"},                  // an overlong NUL
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decoded(c.bytes, BadBytes::per_subpart), c.per_subpart) << c.bytes;
    EXPECT_EQ(decoded(c.bytes, BadBytes::per_byte), c.per_byte) << c.bytes;
  }
}

TEST(Utf8, ValidityAndLossyText) {
  EXPECT_TRUE(is_valid_utf8("\xC3\x89toile \xEF\xBF\xBD"));
  EXPECT_FALSE(is_valid_utf8("a\xE2\x82"));
  EXPECT_EQ(lossy_text("a\xE2\x82"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Ascii, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(lower_ascii("PES.Dst-\xC3\x89"), "pes.dst-\xC3\x89");
  EXPECT_TRUE(equal_ignoring_ascii_case("Content-Type", "content-TYPE"));
  EXPECT_FALSE(equal_ignoring_ascii_case("\xC3\x89", "\xC3\xA9"));
  EXPECT_FALSE(equal_ignoring_ascii_case("abc", "abcd"));
}

}  // namespace
}  // namespace tn::text
