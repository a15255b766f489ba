/*
 * Serves the program's pages from a fixed table of brotli-compressed files. page_source finds the
 * entry through lookup_page, which falls back to the index page, and decompresses it on every
 * request. A page that fails to decompress is answered as missing.
 */
#include "app/pages.hpp"

#include <brotli/decode.h>

#include <array>

namespace tn::app {

namespace stored_pages {
std::string_view file_text(std::string_view name);
}

std::span<const StoredPage> embedded_pages() {
  // Built once on first call; the span returned points into this static table.
  static const std::array<StoredPage, 3> table = {{
      {"/index.html", "text/html", stored_pages::file_text("index.html.br")},
      {"/unreachable.html", "text/html", stored_pages::file_text("unreachable.html.br")},
      {"/logo.png", "image/png", stored_pages::file_text("logo.png.br")},
  }};
  return table;
}

const StoredPage* lookup_page(std::span<const StoredPage> table, std::string_view path) {
  auto find = [&](std::string_view key) -> const StoredPage* {
    for (const auto& page : table) {
      if (page.key == key) return &page;
    }
    return nullptr;
  };
  std::string wanted(path);
  // "/help" tries "/help", "/help.html", "/help/index.html" and then "/index.html", so an unknown
  // path gets the index page.
  for (const std::string& key : {wanted, wanted + ".html", wanted + "/index.html", std::string("/index.html")}) {
    if (const StoredPage* page = find(key)) return page;
  }
  return nullptr;
}

std::expected<std::string, std::string> brotli_decompress(std::string_view stored) {
  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (decoder == nullptr) return std::unexpected(std::string("no memory for the decoder"));
  std::string out;
  std::array<std::uint8_t, 16384> buffer{};
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stored.data());
  std::size_t available_in = stored.size();
  // Starts at NEEDS_MORE_OUTPUT so the loop runs at least once.
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = buffer.data();
    std::size_t available_out = buffer.size();
    result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, &next_out, nullptr);
    // Appends only what this pass wrote into the 16 KiB buffer.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  }
  BrotliDecoderDestroyInstance(decoder);
  // Any end other than success fails, including truncated input, where the decoder stops asking
  // for output and asks for more input.
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::unexpected(std::string("damaged compressed page"));
  return out;
}

shell::PageSource page_source(std::span<const StoredPage> table) {
  // The lambda holds only the span, so the table must outlive the page source; embedded_pages'
  // static table does.
  return [table](std::string_view path) -> std::optional<shell::Page> {
    const StoredPage* page = lookup_page(table, path);
    if (page == nullptr) return std::nullopt;
    auto bytes = brotli_decompress(page->stored);
    if (!bytes) return std::nullopt;
    return shell::Page{std::move(*bytes), std::string(page->content_type)};
  };
}

}  // namespace tn::app
