/*
 * Turns the import status variant into the page's JSON and applies progress reports to it. kind()
 * picks its word by the variant's index, so the name table must follow the order of the variant's
 * alternatives. to_json writes kind first, then the fields of the alternative it holds;
 * ordered_json keeps insertion order.
 */
#include "app/import/import_status.hpp"

#include <chrono>

namespace tn::app::imports {
namespace {

using ordered = nlohmann::ordered_json;

ordered parts_json(const std::vector<ImportStatus::OfferPart>& parts) {
  ordered list = ordered::array();
  for (const auto& p : parts) {
    ordered item = ordered::object();
    // Each part is written as groups, then files, and ordered_json keeps that order in the output.
    item["groups"] = p.groups;
    item["files"] = p.files;
    list.push_back(std::move(item));
  }
  return list;
}

// An absent text becomes JSON null, so the key is still written.
ordered nullable(const std::optional<std::string>& text) { return text ? ordered(*text) : ordered(nullptr); }

}  // namespace

std::string_view ImportStatus::kind() const {
  static constexpr std::string_view kNames[] = {"idle",      "scanning", "reviewing", "review",
                                                "importing", "done",     "tooMany",   "problem"};
  // For example, a Review value has index 3 and gives "review"; each new alternative needs a name
  // at its own index here.
  return kNames[value.index()];
}

bool ImportStatus::busy() const {
  return std::holds_alternative<Scanning>(value) || std::holds_alternative<Reviewing>(value) ||
         std::holds_alternative<Importing>(value);
}

ordered ImportStatus::to_json() const {
  ordered out = ordered::object();
  out["kind"] = std::string(kind());
  std::visit(
      [&out](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Scanning>) {
          out["scanId"] = s.scan_id;
          out["folder"] = s.folder;
          out["phase"] = s.phase;
          out["found"] = s.found;
          out["checked"] = s.checked;
          out["total"] = s.total;
          out["startedAt"] = s.started_at;
        } else if constexpr (std::is_same_v<T, Reviewing>) {
          out["scanId"] = s.scan_id;
          out["folder"] = s.folder;
          out["files"] = s.files;
          out["bytes"] = s.bytes;
          out["startedAt"] = s.started_at;
        } else if constexpr (std::is_same_v<T, Review>) {
          out["folder"] = s.folder;
          out["scan"] = s.scan;
          out["result"] = s.result;
        } else if constexpr (std::is_same_v<T, Importing>) {
          out["jobId"] = s.job_id;
          out["folder"] = s.folder;
          out["done"] = s.done;
          out["total"] = s.total;
          out["eta"] = s.eta ? ordered(*s.eta) : ordered(nullptr);
          out["paused"] = s.paused;
          out["state"] = s.state;
          out["startedAt"] = s.started_at;
        } else if constexpr (std::is_same_v<T, Done>) {
          out["folder"] = s.folder;
          out["result"] = s.result;
        } else if constexpr (std::is_same_v<T, TooMany>) {
          out["folder"] = s.folder;
          out["path"] = s.path;
          ordered offer = ordered::object();
          offer["files"] = s.offer.files;
          offer["maxFiles"] = s.offer.max_files;
          offer["parts"] = parts_json(s.offer.parts);
          offer["tooBig"] = parts_json(s.offer.too_big);
          out["offer"] = std::move(offer);
          ordered started = ordered::array();
          for (bool b : s.started) started.push_back(b);
          out["started"] = std::move(started);
        } else if constexpr (std::is_same_v<T, Problem>) {
          out["folder"] = s.folder;
          out["message"] = s.message;
          out["jobId"] = nullable(s.job_id);
          out["retry"] = nullable(s.retry);
        }
      },
      value);
  return out;
}

std::uint64_t millis_since_epoch(std::chrono::system_clock::time_point time) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  // A time before the epoch has a negative count, which becomes 0 before the unsigned cast instead
  // of wrapping; for example, -5 ms gives 0.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void apply_progress(ImportStatus& status, const import::ImportProgress& progress) {
  auto* importing = std::get_if<ImportStatus::Importing>(&status.value);
  // A report that arrives after the status has become done, idle or anything else but importing
  // changes nothing.
  if (importing == nullptr) return;
  // Counts and ETA follow only importing and finishing reports; a paused or any other report keeps
  // the last counts, while paused and state always follow the report.
  if (progress.state == import::kProgressImporting || progress.state == import::kProgressFinishing) {
    importing->done = progress.done;
    importing->total = progress.total;
    importing->eta = progress.eta_seconds;
  }
  // For example, a paused report sets paused to true and the next importing report sets it back to
  // false.
  importing->paused = progress.state == import::kProgressPaused;
  importing->state = progress.state;
}

}  // namespace tn::app::imports
