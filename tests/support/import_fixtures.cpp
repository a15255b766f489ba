/*
 * Builds synthetic scan results for tests: each of the `count` items gets a path, a hex SHA-256
 * text, a size and an origin derived from its index alone.
 */
#include "tests/support/import_fixtures.hpp"

#include <fmt/format.h>

namespace tn::test {

std::vector<tn::scan::ScanItem> scan_items(std::size_t count) {
  std::vector<tn::scan::ScanItem> items;
  items.reserve(count);
  for (std::size_t n = 0; n < count; ++n) {
    tn::scan::ScanItem item;
    item.rel_path = fmt::format("designs/folder {}/rose-{}.pes", n / 100, n);
    item.sha256 = fmt::format("{:064x}", n * 2654435761u);
    item.size = 1000 + n * 7;
    // Index 2, 5, 8 and so on come from a ZIP named by n / 3, so each pack ZIP holds exactly one
    // item (n = 5 gives pack-1.zip), and items 0 to 99 share folder 0.
    item.origin = n % 3 == 2
                      ? tn::scan::FileOrigin::zip(fmt::format("/home/me/zips/pack-{}.zip", n / 3),
                                                  fmt::format("pack/rose-{}.pes", n))
                      : tn::scan::FileOrigin::file(fmt::format("/home/me/designs/folder {}/rose-{}.pes", n / 100, n));
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace tn::test
