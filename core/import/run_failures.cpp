/*
 * Maps stored failure codes onto the known local codes and records each file's local failure once,
 * queuing each new record for reporting.
 */
#include "core/import/run_failures.hpp"

#include <array>

namespace tn::import {

std::string normalize_fail_reason(std::string_view code) {
  static constexpr std::array kKnown{kLocalMissing,   kLocalChanged,    kLocalUnreadable,
                                     kLocalTriesUsed, kLocalSendFailed, kLocalSizeMismatch};
  for (auto known : kKnown) {
    if (code == known) return std::string(known);
  }
  return std::string(kLocalFailed);
}

void note_failure(RunFailures& failures, std::int64_t idx, std::string_view code) {
  const bool was_failed = !failures.failed_set.insert(idx).second;
  // A file already failed but without a code, such as a server failure, still gets its first local
  // code recorded and queued.
  if (was_failed && failures.codes.contains(idx)) return;
  failures.codes[idx] = std::string(code);
  failures.unreported.emplace_back(idx, std::string(code));
}

}  // namespace tn::import
