#pragma once
// The one remembered state of adding designs, as the page shows it, and the edits that the
// import run's reports make to it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/import/import_event_sink.hpp"

namespace tn::app::imports {

struct ImportStatus {
  struct Idle {};
  struct Scanning {
    std::string scan_id, folder, phase;
    std::uint64_t found = 0, checked = 0, total = 0, started_at = 0;
  };
  struct Reviewing {
    std::string scan_id, folder;
    std::uint64_t files = 0, bytes = 0, started_at = 0;
  };
  struct Review {
    std::string folder;
    nlohmann::ordered_json scan, result;
  };
  struct Importing {
    std::string job_id, folder;
    std::uint64_t done = 0, total = 0;
    std::optional<std::uint64_t> eta;
    bool paused = false;
    std::string state;
    std::uint64_t started_at = 0;
  };
  struct Done {
    std::string folder;
    nlohmann::ordered_json result;
  };
  struct OfferPart {
    std::vector<std::string> groups;
    std::uint64_t files = 0;
  };
  struct Offer {
    std::uint64_t files = 0, max_files = 0;
    std::vector<OfferPart> parts, too_big;
  };
  struct TooMany {
    std::string folder, path;
    Offer offer;
    std::vector<bool> started;
  };
  struct Problem {
    std::string folder, message;
    std::optional<std::string> job_id, retry;
  };

  std::variant<Idle, Scanning, Reviewing, Review, Importing, Done, TooMany, Problem> value;

  // "idle", "scanning", ...
  std::string_view kind() const;
  // scanning, reviewing and importing hold up a new scan and count as running work.
  bool busy() const;
  // One object, `kind` first, then the kind's fields in their order.
  nlohmann::ordered_json to_json() const;
};

// Milliseconds since 1970 of a system time, 0 before it.
std::uint64_t millis_since_epoch(std::chrono::system_clock::time_point time);

// What a progress report does to the status: only an `importing` status changes.
void apply_progress(ImportStatus& status, const import::ImportProgress& progress);

}  // namespace tn::app::imports
