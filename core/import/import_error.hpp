#pragma once
// The failure of the import operations: job creation on the server and the job runner.
#include <string>
#include <variant>

#include "core/api/api_error.hpp"
#include "core/import/job_store.hpp"

namespace tn::import {

struct ImportError {
  enum class Kind { Api, Store, NotFound, StillChecking };

  Kind kind = Kind::NotFound;
  std::variant<std::monostate, api::ApiError, StoreError> cause;

  static ImportError api(api::ApiError e) { return {Kind::Api, std::move(e)}; }
  static ImportError store(StoreError e) { return {Kind::Store, std::move(e)}; }
  static ImportError not_found() { return {Kind::NotFound, std::monostate{}}; }
  static ImportError still_checking() { return {Kind::StillChecking, std::monostate{}}; }

  bool is(Kind k) const { return kind == k; }
  // The ApiError of an Api failure (nullptr otherwise).
  const api::ApiError* api_error() const { return std::get_if<api::ApiError>(&cause); }
  const StoreError* store_error() const { return std::get_if<StoreError>(&cause); }
  std::string text() const;

  bool operator==(const ImportError&) const = default;
};

}  // namespace tn::import
