#include "core/import/import_records.hpp"

namespace tn::import {

using Json = nlohmann::json;

std::string payload_text(const Json& payload) {
  return payload.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string skipped_json(const Skipped& skipped) {
  // Both keys are always written, byKind first, each map in its key order.
  const Json by_kind(Json::object_t(skipped.by_kind.begin(), skipped.by_kind.end()));
  const Json names(Json::object_t(skipped.names.begin(), skipped.names.end()));
  return "{\"byKind\":" + payload_text(by_kind) + ",\"names\":" + payload_text(names) + "}";
}

std::expected<Skipped, json::Error> parse_skipped(std::string_view text) {
  return json::read(text, [](const json::Value& value) -> std::expected<Skipped, json::Error> {
    json::Record record(value, "Skipped");
    auto by_kind = record.map("byKind", json::read_u64);
    auto names = record.optional("names", [](const json::Value& map) {
      return json::read_map(map, json::read_strings);
    });
    if (auto read = record.finish(); !read) return std::unexpected(std::move(read.error()));
    Skipped skipped;
    for (auto& [kind, count] : by_kind) skipped.by_kind.emplace(kind, count);
    if (names) {
      for (auto& [kind, list] : *names) skipped.names.emplace(kind, std::move(list));
    }
    return skipped;
  });
}

Json kind_counts_json(std::span<const KindCount> kinds) {
  Json list = Json::array();
  for (const KindCount& kind : kinds) {
    Json entry = {{"count", kind.count}, {"kind", kind.kind}};
    if (!kind.names.empty()) entry["names"] = kind.names;
    list.push_back(std::move(entry));
  }
  return list;
}

Json progress_payload(std::string_view job_id, std::uint64_t done, std::uint64_t total,
                      std::optional<std::uint64_t> eta_seconds, std::string_view state) {
  return {{"done", done},
          {"etaSeconds", eta_seconds ? Json(*eta_seconds) : Json(nullptr)},
          {"jobId", job_id},
          {"state", state},
          {"total", total}};
}

Json done_payload(std::string_view job_id, std::uint64_t added, std::uint64_t duplicates,
                  std::uint64_t failed, std::span<const KindCount> skipped,
                  std::span<const FailedFile> failures) {
  Json failure_list = Json::array();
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
