#include "app/import/id_args.hpp"

#include "core/runtime/try.hpp"

namespace tn::app::imports {
namespace {

bridge::Answer refusal(const bridge::ArgsRefusal& why) { return bridge::refuse(why); }

}  // namespace

std::expected<bridge::JobId, bridge::Answer> job_id_arg(const bridge::Call& call) {
  return TN_TRY_MAP(bridge::read_job_id(call.command, call.payload), refusal);
}

std::expected<bridge::JobId, bridge::Answer> scan_id_arg(const bridge::Call& call) {
  return TN_TRY_MAP(bridge::read_scan_id(call.command, call.payload), refusal);
}

}  // namespace tn::app::imports
