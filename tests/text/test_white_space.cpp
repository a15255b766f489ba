/*
 * Tests the white-space set one code point at a time, then the byte-level helpers that measure a
 * white-space character in UTF-8 text and tell whether a text is blank.
 */
#include "core/text/white_space.hpp"

#include <gtest/gtest.h>

namespace tn::text {
namespace {

TEST(WhiteSpace, EveryCharacterOfTheSetAndNothingElse) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u200A',
                     U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  // Near misses outside the set: other controls, the Mongolian vowel separator, zero-width space
  // and the byte order mark.
  for (char32_t c : {U'\0', U'\u0008', U'\u000E', U'_', U'\u180E', U'\u200B', U'\uFEFF', U'\uFFFD'}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  }
}

TEST(WhiteSpace, LengthAndBlankText) {
  struct Case {
    std::string_view text;
    std::size_t at, length;
  };
  // white_space_length is the byte length of the white-space character at `at`, or 0. An
  // incomplete sequence counts as 0, which is why is_blank refuses a text ending in one.
  const Case cases[] = {
      {" a", 0, 1},           {"a ", 0, 0},       {"a ", 1, 1}, {"\xC2\xA0", 0, 2},
      {"\xE3\x80\x80", 0, 3}, {"\xE2\x80", 0, 0},  // cut short: not white space
      {"\xC2", 0, 0},         {"", 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(white_space_length(c.text, c.at), c.length) << c.text << " at " << c.at;

  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\xE1\x9A\x80\xE2\x80\xAF\r\n"));
  EXPECT_FALSE(is_blank(" \xE2\x80"));
  EXPECT_FALSE(is_blank(" x "));
}

}  // namespace
}  // namespace tn::text
