#pragma once
// Text helpers for names found on disk and in ZIP files: on Linux a name is bytes, while the
// import keeps and compares UTF-8 text.
#include <string>
#include <string_view>

namespace tn::scan {

bool is_valid_utf8(std::string_view bytes);
// The bytes read as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string lossy_text(std::string_view bytes);
// Full Unicode lower-case mapping of UTF-8 text (ill-formed bytes are read lossily first).
std::string lower_text(std::string_view text);
// True when the text holds U+0000..U+001F or U+007F..U+009F.
bool has_control_character(std::string_view text);
// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// 32 raw digest bytes as 64 lower-case hexadecimal digits.
std::string hex_digest(const unsigned char* digest, std::size_t size);

}  // namespace tn::scan
