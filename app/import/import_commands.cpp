/*
 * Fills the dispatcher's table of command bodies with the import commands, each under the name the
 * page calls it by.
 */
#include "app/import/import_commands.hpp"

#include "app/import/choosers.hpp"
#include "app/import/import_events.hpp"
#include "app/import/jobs.hpp"
#include "app/import/review.hpp"
#include "app/import/runs.hpp"
#include "app/import/scan_command.hpp"

namespace tn::app::imports {

void add_import_commands(bridge::Bodies& bodies) {
  using bridge::Call;
  bodies.emplace("desktop_import_choose_folder", desktop_import_choose_folder);
  bodies.emplace("desktop_import_choose_zip", desktop_import_choose_zip);
  bodies.emplace("desktop_import_scan", desktop_import_scan);
  bodies.emplace("desktop_import_review", desktop_import_review);
  bodies.emplace("desktop_import_start", desktop_import_start);
  bodies.emplace("desktop_import_pause", desktop_import_pause);
  bodies.emplace("desktop_import_resume", desktop_import_resume);
  bodies.emplace("desktop_import_cancel", desktop_import_cancel);
  // Dismiss, status and jobs take only the services, so these lambdas fit them to the table's
  // call-and-services shape and ignore the call; Services comes from the using declaration in
  // import_events.hpp.
  bodies.emplace("desktop_import_dismiss", [](const Call&, Services& s) { return desktop_import_dismiss(s); });
  bodies.emplace("desktop_import_status", [](const Call&, Services& s) { return desktop_import_status(s); });
  bodies.emplace("desktop_import_jobs", [](const Call&, Services& s) { return desktop_import_jobs(s); });
  bodies.emplace("desktop_import_retry", desktop_import_retry);
}

}  // namespace tn::app::imports
