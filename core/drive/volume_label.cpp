#include "core/drive/volume_label.hpp"

namespace tn::drive {

std::string volume_label(std::string_view text, std::uint64_t max, std::string_view fallback) {
  std::string label;
  // Every byte of a multi-byte UTF-8 character is 0x80 or above, so dropping such bytes one by one
  // drops exactly the non-ASCII characters.
  for (char c : text) {
    if (label.size() >= max) break;
    if (c >= 'a' && c <= 'z') {
      label.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      label.push_back(c);
    } else if (c == ' ') {
      label.push_back('_');
    }
  }
  if (label.empty()) return std::string(fallback);
  return label;
}

}  // namespace tn::drive
