#pragma once
// What a run of an import job gives back to the bridge's run task.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/import/file_views.hpp"
#include "core/import/import_error.hpp"
#include "core/scan/skipped.hpp"

namespace tn::import {

// The result of a run that reached its end; "import:done" carries the same.
struct ImportDone {
  std::string job_id;
  std::uint64_t added = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t failed = 0;
  std::vector<FailureRow> failures;
  std::vector<scan::KindCount> skipped;
  bool operator==(const ImportDone&) const = default;
};

struct RunOutcome {
  struct Done {
    ImportDone done;
  };
  struct Stopped {};
  struct Error {
    ImportError error;
  };

  std::variant<Done, Stopped, Error> value;

  bool is_done() const { return std::holds_alternative<Done>(value); }
  bool is_stopped() const { return std::holds_alternative<Stopped>(value); }
  bool is_error() const { return std::holds_alternative<Error>(value); }
  const ImportDone* done() const {
    const auto* d = std::get_if<Done>(&value);
    return d ? &d->done : nullptr;
  }
  const ImportError* error() const {
    const auto* e = std::get_if<Error>(&value);
    return e ? &e->error : nullptr;
  }
};

}  // namespace tn::import
