#include "core/api/api_error.hpp"

#include <fmt/format.h>

#include "core/api/import_error.hpp"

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

std::string ImportError::text() const {
  switch (kind) {
    case Kind::Api: return fmt::format("api: {}", api_error() ? api_error()->text() : "");
    case Kind::Store:
      // The store's own message; no SQL parameters are in it.
      return store_error() ? fmt::format("store: {} ({})", store_error()->message,
                                         store_error()->code)
                           : "store";
    case Kind::NotFound: return "not found";
    case Kind::StillChecking: return "still checking";
  }
  return "unknown";
}

}  // namespace tn::api
