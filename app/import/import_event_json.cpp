/*
 * Builds the JSON the page receives for an import run's progress and end events; nlohmann::json
 * keeps object keys sorted, so every dump lists them in ascending order.
 */
#include "app/import/import_event_json.hpp"

namespace tn::app {

using Json = nlohmann::json;

Json kind_counts_json(std::span<const scan::KindCount> kinds) {
  Json list = Json::array();
  for (const scan::KindCount& kind : kinds) {
    Json entry = {{"count", kind.count}, {"kind", kind.kind}};
    if (!kind.names.empty()) entry["names"] = kind.names;
    list.push_back(std::move(entry));
  }
  return list;
}

Json progress_json(const import::ImportProgress& progress) {
  // A missing ETA becomes JSON null rather than a missing key, so etaSeconds is always present.
  return {{"done", progress.done},
          {"etaSeconds", progress.eta_seconds ? Json(*progress.eta_seconds) : Json(nullptr)},
          {"jobId", progress.job_id},
          {"state", progress.state},
          {"total", progress.total}};
}

Json done_json(const import::ImportDone& done) {
  Json failure_list = Json::array();
  for (const auto& failure : done.failures) {
    failure_list.push_back({{"reason", failure.reason}, {"relPath", failure.rel_path}});
  }
  return {{"added", done.added},   {"duplicates", done.duplicates},
          {"failed", done.failed}, {"failures", std::move(failure_list)},
          {"jobId", done.job_id},  {"skipped", kind_counts_json(done.skipped)}};
}

Json event_json(const import::ImportEvent& event) {
  // Any event that is not progress is read as ImportDone, and std::get throws bad_variant_access
  // if the variant holds anything else.
  if (const auto* progress = std::get_if<import::ImportProgress>(&event)) return progress_json(*progress);
  return done_json(std::get<import::ImportDone>(event));
}

}  // namespace tn::app
