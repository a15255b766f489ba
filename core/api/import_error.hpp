#pragma once
// The failure of the import operations: job creation on the server and the job runner.
#include <string>
#include <variant>

#include "core/api/api_error.hpp"
#include "core/import/job_store.hpp"

namespace tn::api {

struct ImportError {
  enum class Kind { Api, Store, NotFound, StillChecking };

  Kind kind = Kind::NotFound;
  std::variant<std::monostate, ApiError, import::StoreError> cause;

  static ImportError api(ApiError e) { return {Kind::Api, std::move(e)}; }
  static ImportError store(import::StoreError e) { return {Kind::Store, std::move(e)}; }
  static ImportError not_found() { return {Kind::NotFound, std::monostate{}}; }
  static ImportError still_checking() { return {Kind::StillChecking, std::monostate{}}; }

  bool is(Kind k) const { return kind == k; }
  // The ApiError of an Api failure (nullptr otherwise).
  const ApiError* api_error() const { return std::get_if<ApiError>(&cause); }
  const import::StoreError* store_error() const { return std::get_if<import::StoreError>(&cause); }
  std::string text() const;

  bool operator==(const ImportError&) const = default;
};

}  // namespace tn::api
