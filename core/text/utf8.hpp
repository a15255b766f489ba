#pragma once
// UTF-8 decoding for names read from disks and ZIP files: on Linux a name is bytes, while the
// program keeps and compares UTF-8 text.
#include <cstddef>
#include <string>
#include <string_view>

namespace tn::text {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// How much of an ill-formed sequence one U+FFFD stands for.
enum class BadBytes {
  // The longest prefix that could have started a valid sequence (at least one byte), as the
  // Unicode standard recommends: what every stored and shown text uses.
  per_subpart,
  // Each byte on its own: a file name made safe for a machine gives one "_" per unreadable byte.
  per_byte,
};

// Decodes the code point at `at` and moves `at` past it; ill-formed input gives U+FFFD.
char32_t next_code_point(std::string_view bytes, std::size_t& at, BadBytes rule = BadBytes::per_subpart);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t code_point);

bool is_valid_utf8(std::string_view bytes);
// The bytes read as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string lossy_text(std::string_view bytes);
// True when the text holds U+0000..U+001F or U+007F..U+009F.
bool has_control_character(std::string_view text);

}  // namespace tn::text
