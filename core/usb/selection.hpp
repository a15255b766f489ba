#pragma once
// The page's selection of designs, kept as the page sent it: written into the file list request
// and compared with the selection a preview fetched for.
#include <optional>
#include <string>
#include <string_view>

#include "core/json/strict_reader.hpp"

namespace tn::usb {

// The selection as compact JSON with object keys in byte order (a key given twice keeps its
// later value), numbers as written, and, when given, the member "after" set to the cursor.
std::string selection_body(const json::Value& selection, std::optional<std::string_view> after = std::nullopt);

// Equal as JSON values: the same type; objects with the same keys and equal values in any order;
// arrays element by element; texts byte for byte; numbers only when both are integers or both are
// written with a fraction or exponent, and equal (so 1 and 1.0 differ).
bool same_json(const json::Value& a, const json::Value& b);

}  // namespace tn::usb
