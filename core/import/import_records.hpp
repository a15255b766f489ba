#pragma once
// The JSON forms an import keeps and sends: the skip summary stored with a job, the list of skip
// kinds for the page, and the payloads of the events "import:progress" and "import:done".
// Everything is compact, with the keys of every object in ascending byte order.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/import/skipped.hpp"
#include "core/json/strict_reader.hpp"

namespace tn::import {

// The skip summary as stored in the job's `skipped_json`:
// {"byKind":{...},"names":{...}}, both maps always written, entries in key order.
std::string skipped_json(const Skipped& skipped);

// Reads a stored skip summary. `byKind` is required, `names` optional, other keys are skipped,
// `byKind` or `names` given twice is refused, nothing may follow the object. Callers go on with
// an empty summary when it fails.
std::expected<Skipped, json::Error> parse_skipped(std::string_view text);

// [{"count":N,"kind":"..","names":[..]}, ...] in the given order; `names` only when there are some.
nlohmann::json kind_counts_json(std::span<const KindCount> kinds);

// The words of the progress payload's `state`.
inline constexpr std::string_view kProgressImporting = "importing";
inline constexpr std::string_view kProgressWaiting = "waiting";
inline constexpr std::string_view kProgressFinishing = "finishing";
inline constexpr std::string_view kProgressPaused = "paused";

// {"done":..,"etaSeconds":..|null,"jobId":"..","state":"..","total":..}
nlohmann::json progress_payload(std::string_view job_id, std::uint64_t done, std::uint64_t total,
                                std::optional<std::uint64_t> eta_seconds, std::string_view state);

// One failed file as listed in the done payload.
struct FailedFile {
  std::string rel_path;
  std::string reason;
  bool operator==(const FailedFile&) const = default;
};

// {"added":..,"duplicates":..,"failed":..,"failures":[{"reason":"..","relPath":".."}],
//  "jobId":"..","skipped":[...]}
nlohmann::json done_payload(std::string_view job_id, std::uint64_t added, std::uint64_t duplicates,
                            std::uint64_t failed, std::span<const KindCount> skipped,
                            std::span<const FailedFile> failures);

// A payload as the text that goes to the page: compact, and never failing on a text that is not
// valid UTF-8 (such bytes come out as U+FFFD).
std::string payload_text(const nlohmann::json& payload);

}  // namespace tn::import
