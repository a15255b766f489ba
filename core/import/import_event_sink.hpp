#pragma once
// What a run of an import job reports while it runs, and where it sends it. The events are plain
// records; only the program's page bridge turns them into the JSON the page reads. The runner
// never learns whether an event reached the page, so emit returns nothing and must not fail.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/import/run_outcome.hpp"

namespace tn::import {

// The words of a progress report's `state`.
inline constexpr std::string_view kProgressImporting = "importing";
inline constexpr std::string_view kProgressWaiting = "waiting";
inline constexpr std::string_view kProgressFinishing = "finishing";
inline constexpr std::string_view kProgressPaused = "paused";

// How far a run has come: `done` of `total` files, an estimate of the seconds left when there is
// one, and what the run is doing.
struct ImportProgress {
  std::string job_id;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::optional<std::uint64_t> eta_seconds;
  std::string state;
  bool operator==(const ImportProgress&) const = default;
};

// Every event a run sends; the run's end (ImportDone) is sent once, last.
using ImportEvent = std::variant<ImportProgress, ImportDone>;

class ImportEventSink {
 public:
  virtual ~ImportEventSink() = default;
  virtual void emit(ImportEvent event) = 0;
};

}  // namespace tn::import
