#pragma once
// The upload of one file of an import job: encrypt it (on a thread of its own while the request
// sends, or whole beforehand when the object is small), PUT the object to
// the ticket's storage URL, check the storage's ETag against the MD5 of what was sent, retry what
// can be retried, and keep the file's state and try count in the job store.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/api/api_client.hpp"
#include "core/api/records.hpp"
#include "core/import/job_store.hpp"
#include "core/import/upload_outcome.hpp"
#include "core/runtime/clock.hpp"
#include "core/tne1/encrypt_file_worker.hpp"

namespace tn::import {

inline constexpr std::uint32_t kMaxAttempts = 5;
inline constexpr std::uint32_t kMaxTries = 5;
inline constexpr std::chrono::seconds kUploadBudget{600};
// Objects up to this size are encrypted whole before their request: no more memory than the
// piece channel of a streamed attempt holds at its fullest.
inline constexpr std::uint64_t kReadyObjectLimit = tne1::kPieceChannelCapacity * tne1::kMaxPiece;

// Everything one file's upload needs; the per-file task hands it over.
struct UploadJob {
  std::shared_ptr<const api::ApiClient> api;
  JobStore store;
  api::ApiTuning tuning;
  std::shared_ptr<const api::JobSession> session;
  std::string client_job_id;
  FileRow row;
  api::Ticket ticket;
  std::filesystem::path job_temp_dir;
  // The run's stop, read before each attempt.
  std::stop_token run_stop;
};

// The storage's ETag names the object's MD5: same length, equal when ASCII letters are compared
// without case.
bool etag_matches(std::string_view etag, std::string_view md5);

// Where the file's bytes are read from: the file itself, or its copy in the ZIP's extraction
// folder.
std::filesystem::path local_path(const scan::FileOrigin& origin, const std::filesystem::path& job_temp_dir);

// The wait before attempt `attempts` + 1: a random whole number of milliseconds from b/2 to b,
// b = 1 s doubled per earlier attempt up to 16 s.
std::chrono::milliseconds retry_wait(std::uint32_t attempts, std::mt19937_64& random);

// The refused send counted as a try of the file: Pending while tries stay below 5, else Failed
// "local_send_failed". Both writes under one hold of the store's lock.
UploadOutcome count_send_try(const JobStore& store, std::string_view client_job_id, const FileRow& row);

// Back-off waits and the time budget run on `sleeper`. `stop` aborts the upload: it cuts the
// request or the wait in hand, and the file is left pending with its tries as they were
// (UploadOutcome::Stopped), unless the storage already took the object.
UploadOutcome upload_encrypted_file(const UploadJob& job, runtime::Sleeper& sleeper = runtime::system_sleeper(),
                                    std::stop_token stop = {});

}  // namespace tn::import
