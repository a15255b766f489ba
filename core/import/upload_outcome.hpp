#pragma once
// How the upload of one file ended, and so what the job runner does with the file next.
#include <string>
#include <variant>

namespace tn::import {

struct UploadOutcome {
  // Stored under this ETag (quotes trimmed, case as the storage sent it); state "uploaded".
  struct Uploaded {
    std::string etag;
    bool operator==(const Uploaded&) const = default;
  };
  // The send was refused or the time budget ran out; a fresh ticket is needed. State "pending".
  struct Pending {
    bool operator==(const Pending&) const = default;
  };
  // The file failed on this computer; `reason` is one of the "local_" codes. State "failed".
  struct Failed {
    std::string reason;
    bool operator==(const Failed&) const = default;
  };
  // The storage host could not be reached while the API answered. State "pending".
  struct StorageUnreachable {
    bool operator==(const StorageUnreachable&) const = default;
  };
  // Neither the storage nor the API could be reached. State "pending".
  struct Unreachable {
    bool operator==(const Unreachable&) const = default;
  };
  // The run was stopped before an attempt began. State "pending".
  struct Stopped {
    bool operator==(const Stopped&) const = default;
  };

  std::variant<Uploaded, Pending, Failed, StorageUnreachable, Unreachable, Stopped> value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  bool operator==(const UploadOutcome&) const = default;
};

}  // namespace tn::import
