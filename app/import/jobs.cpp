#include "app/import/jobs.hpp"

#include "app/app_state.hpp"
#include "app/import/active_import.hpp"
#include "app/import/id_args.hpp"
#include "app/import/runs.hpp"
#include "core/import/job_actions.hpp"

namespace tn::app::imports {

bridge::Answer desktop_import_jobs(bridge::Services& services) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  {
    auto db = services.state->imports.store.lock();
    auto jobs = db.list_jobs();
    if (!jobs) return bridge::refuse(bridge::UiError{"error", "Your imports couldn't be listed."});
    for (const auto& job : *jobs) {
      // A job whose creation was sent may be on the server although no id of it came back; its
      // next start asks again under the same client job id. Jobs that never reached the server
      // are removed at start-up.
      if (!job.server_job_id && !job.creation_sent) continue;
      std::uint64_t done = 0, total = 0;
      if (auto progress = import::job_progress(db, job.client_job_id)) {
        done = progress->verified;
        total = progress->total;
      }
      list.push_back(nlohmann::ordered_json{{"jobId", job.client_job_id},
                                            {"rootName", job.root_name},
                                            {"state", import::job_state_word(job.state)},
                                            {"done", done},
                                            {"total", total},
                                            {"createdAt", job.created_at}});
    }
  }
  return bridge::reply(list);
}

bridge::Answer desktop_import_retry(const bridge::Call& call, bridge::Services& services) {
  const auto job_id = job_id_arg(call);
  if (!job_id) return job_id.error();
  ActiveImport share(services.state->imports.active);
  if (auto retried = import::retry_job(*services.state->api, services.state->imports.store, job_id->text()); !retried) {
    return bridge::refuse(bridge::import_error_to_ui(retried.error()));
  }
  auto started = start_import_job(*job_id, services);
  return started ? bridge::reply_null() : bridge::refuse(started.error());
}

}  // namespace tn::app::imports
