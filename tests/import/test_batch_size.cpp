/*
 * Table test for next_batch_len. It counts how many leading done entries fit in one batch. The
 * batch is capped at 50 entries and at 2 GiB of summed file sizes, with sizes looked up by idx in
 * the file map.
 */
#include "core/import/batch_size.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tn::import {
namespace {

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

struct Case {
  const char* name;
  std::vector<std::uint64_t> sizes;  // one file per size, idx from 0
  std::size_t entries;               // entries handed in (idx from 0); beyond sizes: unknown idx
  bool empty_map;
  std::uint64_t expected;
};

TEST(NextBatchLen, CutsAtFiftyFilesOrTwoGiB) {
  const std::vector<std::uint64_t> sixty_small(60, 1000);
  // A first file larger than the cap still goes alone: 3 GiB gives 1. Exactly 2 GiB fits, and one
  // byte more does not. Two sizes of ~0ull saturate instead of wrapping, so the second file stops
  // the batch.
  const Case cases[] = {
      {"no entries", {1}, 0, false, 0},
      {"sixty small files", sixty_small, 60, false, 50},
      {"3 GiB then 1 KiB", {3 * kGiB, 1024}, 2, false, 1},
      {"1 GiB, 1 GiB, 1 byte", {kGiB, kGiB, 1}, 3, false, 2},
      {"exactly 2 GiB", {kGiB, kGiB}, 2, false, 2},
      {"unknown idx counts 0", {2 * kGiB}, 3, false, 3},
      {"empty map takes at most 50", {}, 70, true, 50},
      {"empty map takes what there is", {}, 7, true, 7},
      {"sizes that overflow saturate", {~0ull, ~0ull}, 2, false, 1},
  };
  for (const auto& c : cases) {
    // With empty_map the map stays empty, so every idx is unknown and counts as 0 bytes. Only the
    // 50-entry cap then applies.
    FileMap files;
    if (!c.empty_map) {
      for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        FileRow row;
        row.idx = static_cast<std::int64_t>(i);
        row.size = c.sizes[i];
        files.emplace(row.idx, row);
      }
    }
    std::vector<DoneEntry> entries;
    for (std::size_t i = 0; i < c.entries; ++i) {
      entries.emplace_back(static_cast<std::int64_t>(i), "etag");
    }
    EXPECT_EQ(next_batch_len(entries, files), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tn::import
