#pragma once
// Writing request bodies byte for byte: JSON strings with the standard escapes (quote,
// backslash, control characters; everything else as UTF-8).
#include <string>
#include <string_view>

namespace tn::api {

// Appends the text as a JSON string; bytes that are not UTF-8 become U+FFFD.
void append_json_string(std::string& out, std::string_view text);

}  // namespace tn::api
