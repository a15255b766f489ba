/*
 * Reads the job or scan id from a call's payload and, through TN_TRY_MAP, turns a reading failure
 * into the answer that bridge::refuse_args makes.
 */
#include "app/import/id_args.hpp"

#include "core/runtime/try.hpp"

namespace tn::app::imports {

std::expected<bridge::JobId, bridge::Answer> job_id_arg(const bridge::Call& call) {
  return TN_TRY_MAP(bridge::read_job_id(call.command, call.payload), bridge::refuse_args);
}

std::expected<bridge::JobId, bridge::Answer> scan_id_arg(const bridge::Call& call) {
  return TN_TRY_MAP(bridge::read_scan_id(call.command, call.payload), bridge::refuse_args);
}

}  // namespace tn::app::imports
