/*
 * Sizes the next report batch from the front of the done list by summing each file's stored size,
 * counting zero for an index the map lacks, with the sum saturating instead of wrapping.
 */
#include "core/import/batch_size.hpp"

#include <algorithm>
#include <limits>

namespace tn::import {

std::uint64_t next_batch_len(std::span<const DoneEntry> entries, const FileMap& files) {
  const std::uint64_t n = entries.size();
  if (files.empty()) return std::min(n, kBatchMostFiles);
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto found = files.find(entries[i].first);
    const std::uint64_t size = found == files.end() ? 0 : found->second.size;
    sum =
        size > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max() : sum + size;
    // Past the first entry, crossing the byte limit stops the batch before entry i: sizes 1.5 GiB
    // then 1 GiB give 1.
    if (i >= 1 && sum > kBatchMostBytes) return i;
    if (i + 1 == kBatchMostFiles) return kBatchMostFiles;
  }
  return n;
}

}  // namespace tn::import
