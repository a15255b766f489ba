/*
 * Decodes encoded image bytes with gdk-pixbuf, scaled to the asked width and height, then repacks
 * the pixels into a tightly packed BGRA buffer.
 */
#include "shell/image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "shell/gobject_ref.hpp"

namespace tn::shell {

std::expected<Bitmap, std::string> decode_image_bgra(std::string_view bytes, int width, int height) {
  // The stream reads the caller's bytes in place, with no free function, so it is dropped before
  // returning.
  GObjectRef<GInputStream> stream(
      g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr));
  GError* error = nullptr;
  GObjectRef<GdkPixbuf> pixbuf(
      gdk_pixbuf_new_from_stream_at_scale(stream.get(), width, height, FALSE, nullptr, &error));
  stream.reset();
  if (!pixbuf) {
    // The message is copied before the GError is freed.
    std::string text = error ? error->message : "the image could not be read";
    if (error) g_error_free(error);
    return std::unexpected(text);
  }
  Bitmap bitmap;
  bitmap.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf.get()));
  bitmap.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf.get()));
  const int channels = gdk_pixbuf_get_n_channels(pixbuf.get());
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf.get());
  // A row can be longer than width × channels because of padding, so rows are reached by stride.
  // For example, 3 RGB pixels use 9 bytes, while the stride may be 12.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
  bitmap.bgra.reserve(std::size_t{bitmap.width} * bitmap.height * 4);
  for (std::uint32_t y = 0; y < bitmap.height; ++y) {
    const guchar* row = pixels + static_cast<std::size_t>(y) * stride;
    for (std::uint32_t x = 0; x < bitmap.width; ++x) {
      const guchar* p = row + static_cast<std::size_t>(x) * channels;
      // Pixbuf bytes are R, G, B(, A). For example, (10, 20, 30) becomes 30, 20, 10, 0.
      bitmap.bgra.insert(bitmap.bgra.end(), {p[2], p[1], p[0], static_cast<std::uint8_t>(alpha ? p[3] : 0)});
    }
  }
  return bitmap;
}

}  // namespace tn::shell
