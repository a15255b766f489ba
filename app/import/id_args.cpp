#include "app/import/id_args.hpp"

#include <string>
#include <variant>

#include "core/runtime/try.hpp"

namespace tn::app::imports {
namespace {

bridge::Answer refusal(const bridge::ArgsRefusal& why) {
  if (const auto* text = std::get_if<std::string>(&why)) return bridge::refuse_text(*text);
  return bridge::refuse(std::get<bridge::UiError>(why));
}

}  // namespace

std::expected<bridge::JobId, bridge::Answer> job_id_arg(const bridge::Call& call) {
  return TN_TRY_MAP(bridge::read_job_id(call.command, call.payload), refusal);
}

std::expected<bridge::JobId, bridge::Answer> scan_id_arg(const bridge::Call& call) {
  return TN_TRY_MAP(bridge::read_scan_id(call.command, call.payload), refusal);
}

}  // namespace tn::app::imports
