#pragma once
// Strict standard base64: alphabet A-Z a-z 0-9 + /, "=" padding to a multiple of four, no
// whitespace, no bits left over in the last character. Anything else does not decode.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tn::text {

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace tn::text
