#pragma once
// Unicode white space (the White_Space property) in UTF-8 text: what names and lines are trimmed
// of, and what makes a text blank.
#include <cstddef>
#include <string_view>

namespace tn::text {

bool is_white_space(char32_t code_point);

// The length in bytes of the white-space character at `at`; 0 when another character (or an
// ill-formed sequence) stands there.
std::size_t white_space_length(std::string_view text, std::size_t at = 0);

// True when the text holds white space only (an empty text too).
bool is_blank(std::string_view text);

}  // namespace tn::text
