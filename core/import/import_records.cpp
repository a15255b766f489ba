/*
 * Writes and reads the job's skip summary as JSON, and turns JSON into compact text that replaces
 * bytes that are not valid UTF-8 instead of throwing.
 */
#include "core/import/import_records.hpp"

#include "core/runtime/try.hpp"

namespace tn::import {

using Json = nlohmann::json;

// Indent -1 gives one line, and ensure_ascii false keeps non-ASCII text as UTF-8.
std::string payload_text(const Json& payload) { return payload.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string skipped_json(const scan::Skipped& skipped) {
  // Both keys are always written, byKind first, each map in its key order.
  const Json by_kind(Json::object_t(skipped.by_kind.begin(), skipped.by_kind.end()));
  const Json names(Json::object_t(skipped.names.begin(), skipped.names.end()));
  return "{\"byKind\":" + payload_text(by_kind) + ",\"names\":" + payload_text(names) + "}";
}

std::expected<scan::Skipped, json::Error> parse_skipped(std::string_view text) {
  return json::read(text, [](const json::Value& value) -> std::expected<scan::Skipped, json::Error> {
    json::Record record(value, "Skipped");
    auto by_kind = record.map("byKind", json::read_u64);
    auto names =
        record.optional("names", [](const json::Value& map) { return json::read_map(map, json::read_strings); });
    // The record's check runs before any value is used, so a refused or incomplete object returns
    // its error and by_kind and names are never read.
    TN_TRY(record.finish());
    scan::Skipped skipped;
    for (auto& [kind, count] : by_kind) skipped.by_kind.emplace(kind, count);
    if (names) {
      for (auto& [kind, list] : *names) skipped.names.emplace(kind, std::move(list));
    }
    return skipped;
  });
}

}  // namespace tn::import
