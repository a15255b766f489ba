#pragma once
// Unicode text helpers for names found on disk and in ZIP files (decoding: core/text/utf8.hpp).
#include <string>
#include <string_view>

namespace tn::scan {

// Full Unicode lower-case mapping of UTF-8 text (ill-formed bytes are read lossily first).
std::string lower_text(std::string_view text);

}  // namespace tn::scan
