#pragma once
// Import runs started from the page: the registry of runs (each a pause flag and a stop source),
// the run task around the job runner, and start, pause, resume and cancel.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/bridge/dispatcher.hpp"
#include "app/import/import_state.hpp"
#include "core/import/run_control.hpp"

namespace tn::app::imports {

inline constexpr std::string_view kNotRunningMessage = "That import isn't running.";

// The run registered under the job id, whether or not it has ended.
std::expected<ImportRun, bridge::UiError> find_run_control(AppState& state, const bridge::JobId& job_id);
// True while a run of the job has not ended.
bool run_is_live(AppState& state, std::string_view job_id);

// Registers a new run of the job and starts its task, unless one is going.
std::expected<void, bridge::UiError> start_import_job(const bridge::JobId& job_id, bridge::Services& services);

bridge::Answer desktop_import_start(const bridge::Call& call, bridge::Services& services);
bridge::Answer desktop_import_pause(const bridge::Call& call, bridge::Services& services);
bridge::Answer desktop_import_resume(const bridge::Call& call, bridge::Services& services);
bridge::Answer desktop_import_cancel(const bridge::Call& call, bridge::Services& services);

}  // namespace tn::app::imports
