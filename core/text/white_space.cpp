/*
 * Tests for Unicode White_Space code points in UTF-8 text. is_blank walks the text one decoded
 * character at a time through white_space_length and stops at the first character that is not
 * white space.
 */
#include "core/text/white_space.hpp"

#include "core/text/utf8.hpp"

namespace tn::text {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::size_t white_space_length(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  std::size_t next = at;
  // An ill-formed sequence decodes to U+FFFD, which is not in the list, so it gives 0.
  return is_white_space(next_code_point(text, next)) ? next - at : 0;
}

bool is_blank(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = white_space_length(text, at);
    // A length of 0 also prevents an endless loop.
    if (length == 0) return false;
    at += length;
  }
  return true;
}

}  // namespace tn::text
