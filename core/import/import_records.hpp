#pragma once
// The records an import keeps: the skip summary stored with a job (compact JSON, keys in
// ascending byte order) and the failed files a finished run lists.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/strict_reader.hpp"
#include "core/scan/skipped.hpp"

namespace tn::import {

// The skip summary as stored in the job's `skipped_json`:
// {"byKind":{...},"names":{...}}, both maps always written, entries in key order.
std::string skipped_json(const scan::Skipped& skipped);

// Reads a stored skip summary. `byKind` is required, `names` optional, other keys are skipped,
// `byKind` or `names` given twice is refused, nothing may follow the object. Callers go on with
// an empty summary when it fails.
std::expected<scan::Skipped, json::Error> parse_skipped(std::string_view text);

// One failed file as "import:done" lists it, by its path; the completion call names a failed file
// by its index instead (api::FailedFile).
struct FailureRow {
  std::string rel_path;
  std::string reason;
  bool operator==(const FailureRow&) const = default;
};

// JSON as compact text that never fails on a text that is not valid UTF-8 (such bytes come out
// as U+FFFD).
std::string payload_text(const nlohmann::json& payload);

}  // namespace tn::import
