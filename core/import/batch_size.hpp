#pragma once
// How many uploaded files go into the next batch report: at most 50, and no more than 2 GiB of
// their sizes, except that the first file always goes whatever its size.
#include <cstdint>
#include <span>

#include "core/import/file_views.hpp"

namespace tn::import {

inline constexpr std::uint64_t kBatchMostFiles = 50;
inline constexpr std::uint64_t kBatchMostBytes = 2'147'483'648;
inline constexpr std::size_t kBatchMostFailures = 200;

std::uint64_t next_batch_len(std::span<const DoneEntry> entries, const FileMap& files);

}  // namespace tn::import
