#pragma once
// Reading an image into 32-bit pixels in the order the system's bitmaps use: blue, green, red,
// alpha, rows from top to bottom.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tn::shell {

struct Bitmap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bgra;
};

// An image without an alpha channel reads with alpha 0 everywhere.
std::expected<Bitmap, std::string> decode_image_bgra(std::string_view bytes, int width, int height);

}  // namespace tn::shell
