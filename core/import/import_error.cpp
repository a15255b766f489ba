#include "core/import/import_error.hpp"

#include <fmt/format.h>

namespace tn::import {

std::string ImportError::text() const {
  switch (kind) {
    case Kind::Api: return fmt::format("api: {}", api_error() ? api_error()->text() : "");
    case Kind::Store:
      // The store's own message; no SQL parameters are in it.
      return store_error() ? fmt::format("store: {} ({})", store_error()->message, store_error()->code) : "store";
    case Kind::NotFound: return "not found";
    case Kind::StillChecking: return "still checking";
  }
  return "unknown";
}

}  // namespace tn::import
