/*
 * Reads UTF-8 one code point at a time with a single decoder that follows the standard's
 * well-formedness ranges. next_code_point chooses how many bytes one U+FFFD stands for, and the
 * other functions build on it: lossy_text re-encodes, is_valid_utf8 stops at the first bad
 * sequence, and has_control_character tests each decoded value.
 */
#include "core/text/utf8.hpp"

namespace tn::text {
namespace {

// Decodes one code point at `pos`; on an ill-formed sequence gives U+FFFD, moves past the longest
// prefix that could have started a valid sequence and sets `ill_formed`.
char32_t decode(std::string_view s, std::size_t& pos, bool& ill_formed) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  // ill_formed is set before any check and cleared only after a full sequence, so every early
  // return reports ill-formed. The caller must keep pos below s.size().
  ill_formed = true;
  std::size_t need = 0;
  char32_t cp = 0;
  // These bounds apply to the second byte only and are reset to 80..BF after it. E0 and F0 raise
  // the bound to refuse overlong forms, and F4 lowers it to stop above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++pos;
    return kReplacementCharacter;
  }
  std::size_t i = pos + 1;
  for (std::size_t k = 0; k < need; ++k, ++i) {
    if (i >= s.size()) {
      // Stopping before the offending byte lets it start the next sequence. For example, E2 82 41
      // gives one U+FFFD for E2 82, then "A".
      pos = i;
      return kReplacementCharacter;
    }
    unsigned char b = byte(i);
    if (b < lo || b > hi) {
      pos = i;
      return kReplacementCharacter;
    }
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  pos = i;
  ill_formed = false;
  return cp;
}

}  // namespace

char32_t next_code_point(std::string_view bytes, std::size_t& at, BadBytes rule) {
  const std::size_t start = at;
  bool ill_formed = false;
  const char32_t cp = decode(bytes, at, ill_formed);
  // This backs up so that each bad byte gets its own U+FFFD: E2 82 then gives two.
  if (ill_formed && rule == BadBytes::per_byte) at = start + 1;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    bool ill_formed = false;
    decode(bytes, pos, ill_formed);
    if (ill_formed) return false;
  }
  return true;
}

std::string lossy_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) append_utf8(out, next_code_point(bytes, pos));
  return out;
}

bool has_control_character(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = next_code_point(text, pos);
    // U+FFFD is outside these ranges, so ill-formed bytes alone never count as a control
    // character.
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  }
  return false;
}

}  // namespace tn::text
