#pragma once
// Creating a local import job on the server: its root name and file list go out as NDJSON; the
// server answers with the job's id, data key and chunk size, or refuses it for the user's plan.
#include <cstdint>
#include <expected>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "core/api/api_client.hpp"
#include "core/api/records.hpp"
#include "core/import/import_error.hpp"
#include "core/import/job_store.hpp"

namespace tn::import {

// Objects written with a chunk size outside these bounds could be uploaded but never read back,
// so such a reply is a bad answer.
inline constexpr std::uint64_t kMinChunkSize = 1024;
inline constexpr std::uint64_t kMaxChunkSize = 67'108'864;

struct CreateJobOutcome {
  struct Accepted {
    std::string server_job_id;
    std::string plan;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    bool operator==(const Accepted&) const = default;
  };
  std::variant<Accepted, api::Refused> value;

  bool accepted() const { return std::holds_alternative<Accepted>(value); }
  bool operator==(const CreateJobOutcome&) const = default;
};

// The request body: the job line, then one line per file in the given (ascending idx) order.
std::string job_ndjson(std::string_view client_job_id, const JobRow& job, std::span<const FileRow> files);

// Posts the stored job to "/api/import/jobs", having noted in the store that its creation was
// sent. On acceptance stores the server job id and records the job's JobSession in the client.
std::expected<CreateJobOutcome, ImportError> create_server_job(api::ApiClient& client, const JobStore& store,
                                                               std::string_view client_job_id,
                                                               std::stop_token stop = {});

}  // namespace tn::import
