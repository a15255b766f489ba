#pragma once
// The JSON the page reads for an import run's events: compact, the keys of every object in
// ascending byte order.
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "core/import/import_event_sink.hpp"
#include "core/scan/skipped.hpp"

namespace tn::app {

// {"done":..,"etaSeconds":..|null,"jobId":"..","state":"..","total":..}
nlohmann::json progress_json(const import::ImportProgress& progress);

// {"added":..,"duplicates":..,"failed":..,"failures":[{"reason":"..","relPath":".."}],
//  "jobId":"..","skipped":[...]}
nlohmann::json done_json(const import::ImportDone& done);

// [{"count":N,"kind":"..","names":[..]}, ...] in the given order; `names` only when there are some.
nlohmann::json kind_counts_json(std::span<const scan::KindCount> kinds);

// The event's payload as the page receives it; bytes that are not UTF-8 come out as U+FFFD.
nlohmann::json event_json(const import::ImportEvent& event);

}  // namespace tn::app
