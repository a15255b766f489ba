#pragma once
// The program's own pages: the splash page, the page shown when the web application cannot be
// reached, and their logo, stored brotli-compressed in the program
// and served under the program's local origin.
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "shell/application.hpp"

namespace tn::app {

struct StoredPage {
  std::string_view key;           // "/index.html"
  std::string_view content_type;  // "text/html"
  std::string_view stored;        // brotli-compressed bytes
};

// The embedded page table.
std::span<const StoredPage> embedded_pages();

// The path itself, then with ".html", then with "/index.html", then "/index.html"; null when
// none of those is in the table.
const StoredPage* lookup_page(std::span<const StoredPage> table, std::string_view path);

std::expected<std::string, std::string> brotli_decompress(std::string_view stored);

// What the shell serves the program's own pages from.
shell::PageSource page_source(std::span<const StoredPage> table);

}  // namespace tn::app
