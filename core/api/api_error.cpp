/*
 * Renders an ApiError for logs. Timeout and transfer are Failed, so they read as "timeout (599): "
 * followed by the broke-off message.
 */
#include "core/api/api_error.hpp"

#include <fmt/format.h>

namespace tn::api {

std::string ApiError::text() const {
  switch (kind) {
    case Kind::SignedOut: return "signed out";
    case Kind::Offline: return "offline";
    case Kind::BadAnswer: return "bad answer";
    case Kind::Failed: return fmt::format("{} ({}): {}", code, status, message);
  }
  return "unknown";
}

}  // namespace tn::api
