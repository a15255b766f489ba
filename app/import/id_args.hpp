#pragma once
// The job or scan id that the import commands take, read and checked, or the answer that
// refuses the call: a record that cannot be read gets its plain text, an id that breaks the rule
// the `invalid` UiError.
#include <expected>

#include "app/bridge/dispatcher.hpp"

namespace tn::app::imports {

std::expected<bridge::JobId, bridge::Answer> job_id_arg(const bridge::Call& call);
std::expected<bridge::JobId, bridge::Answer> scan_id_arg(const bridge::Call& call);

}  // namespace tn::app::imports
