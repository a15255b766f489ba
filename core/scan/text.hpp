#pragma once
// Unicode text helpers for names found on disk and in ZIP files (decoding: core/text/utf8.hpp).
#include <string>
#include <string_view>

namespace tn::scan {

// Full Unicode lower-case mapping of UTF-8 text (ill-formed bytes are read lossily first).
std::string lower_text(std::string_view text);
// True when the text holds U+0000..U+001F or U+007F..U+009F.
bool has_control_character(std::string_view text);

}  // namespace tn::scan
