#pragma once
// The record of the files that failed in one run of an import job, and the failure codes of
// files that fail on this computer.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tn::import {

inline constexpr std::string_view kLocalMissing = "local_missing";
inline constexpr std::string_view kLocalChanged = "local_changed";
inline constexpr std::string_view kLocalUnreadable = "local_unreadable";
inline constexpr std::string_view kLocalSizeMismatch = "local_size_mismatch";
inline constexpr std::string_view kLocalSendFailed = "local_send_failed";
inline constexpr std::string_view kLocalTriesUsed = "local_tries_used";
inline constexpr std::string_view kLocalFailed = "local_failed";

// idx to failure code.
using FailureCodes = std::unordered_map<std::int64_t, std::string>;
using FailureEntry = std::pair<std::int64_t, std::string>;

struct RunFailures {
  std::vector<FailureEntry> unreported;         // not yet handed to a batch, oldest first
  std::unordered_set<std::int64_t> failed_set;  // every file of the run that failed
  FailureCodes codes;                           // the code noted for each local failure
};

// A stored code of an earlier run, or "local_failed" when it is not one we know: an old or
// damaged word must not reach the server as a reason.
std::string normalize_fail_reason(std::string_view code);

// Records a local failure once: the first code noted for a file stays and is reported once.
void note_failure(RunFailures& failures, std::int64_t idx, std::string_view code);

}  // namespace tn::import
