#include "core/import/import_records.hpp"

namespace tn::import {

using nlohmann::json;

std::string payload_text(const json& payload) {
  return payload.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string skipped_json(const Skipped& skipped) {
  // Both keys are always written, byKind first, each map in its key order.
  const json by_kind(json::object_t(skipped.by_kind.begin(), skipped.by_kind.end()));
  const json names(json::object_t(skipped.names.begin(), skipped.names.end()));
  return "{\"byKind\":" + payload_text(by_kind) + ",\"names\":" + payload_text(names) + "}";
}

std::expected<Skipped, std::string> parse_skipped(std::string_view) {
  return std::unexpected(std::string("not read yet"));
}

json kind_counts_json(std::span<const KindCount> kinds) {
  json list = json::array();
  for (const KindCount& kind : kinds) {
    json entry = {{"count", kind.count}, {"kind", kind.kind}};
    if (!kind.names.empty()) entry["names"] = kind.names;
    list.push_back(std::move(entry));
  }
  return list;
}

json progress_payload(std::string_view job_id, std::uint64_t done, std::uint64_t total,
                      std::optional<std::uint64_t> eta_seconds, std::string_view state) {
  return {{"done", done},
          {"etaSeconds", eta_seconds ? json(*eta_seconds) : json(nullptr)},
          {"jobId", job_id},
          {"state", state},
          {"total", total}};
}

json done_payload(std::string_view job_id, std::uint64_t added, std::uint64_t duplicates,
                  std::uint64_t failed, std::span<const KindCount> skipped,
                  std::span<const FailedFile> failures) {
  json failure_list = json::array();
  for (const FailedFile& failure : failures) {
    failure_list.push_back({{"reason", failure.reason}, {"relPath", failure.rel_path}});
  }
  return {{"added", added},
          {"duplicates", duplicates},
          {"failed", failed},
          {"failures", std::move(failure_list)},
          {"jobId", job_id},
          {"skipped", kind_counts_json(skipped)}};
}

}  // namespace tn::import
