/*
 * Creates the job on the server from its stored rows: loads the job and files under one lock,
 * sends them as NDJSON, and reads the answer as either a refusal or an accepted job. An accepted
 * job's chunk size and base64 data key are checked before the server id is stored and the session
 * is given to the client.
 */
#include "core/import/job_creation.hpp"

#include <fmt/format.h>

#include "core/api/json_text.hpp"
#include "core/api/paths.hpp"
#include "core/runtime/try.hpp"
#include "core/text/base64.hpp"

namespace tn::import {

std::string job_ndjson(std::string_view client_job_id, const JobRow& job, std::span<const FileRow> files) {
  std::string out;
  // A size guess only: about 128 bytes a file line plus the job line; longer lines just grow the
  // string.
  out.reserve(64 + job.root_name.size() + files.size() * 128);
  // Keys in byte order, written directly so that the bytes are fixed.
  out += R"({"clientJobId":)";
  api::append_json_string(out, client_job_id);
  // keepRoot is left out when false, so the key order clientJobId, keepRoot, rootName holds either
  // way.
  if (job.keep_root) out += R"(,"keepRoot":true)";
  out += R"(,"rootName":)";
  api::append_json_string(out, job.root_name);
  out += "}\n";
  for (const auto& file : files) {
    out += R"({"relPath":)";
    api::append_json_string(out, file.rel_path);
    out += R"(,"sha256":)";
    api::append_json_string(out, file.sha256);
    // The doubled brace is fmt's escape for the closing brace of the file object.
    out += fmt::format(R"(,"size":{}}})", file.size);
    out += '\n';
  }
  return out;
}

std::expected<CreateJobOutcome, ImportError> create_server_job(api::ApiClient& client, const JobStore& store,
                                                               std::string_view client_job_id, std::stop_token stop) {
  JobRow job;
  std::vector<FileRow> files;
  {
    // The lock is dropped at the end of this block, before the request goes out.
    auto db = store.lock();
    auto row = TN_TRY_MAP(db.load_job(client_job_id), ImportError::store);
    if (!row) return std::unexpected(ImportError::not_found());
    job = std::move(*row);
    files = TN_TRY_MAP(db.load_files(client_job_id), ImportError::store);
  }

  auto request = TN_TRY_MAP(
      client.authorized_request(http::HttpRequest::post(client.api_url(api::kImportJobsPath), "application/x-ndjson",
                                                        job_ndjson(client_job_id, job, files))),
      ImportError::api);
  // Noted before it goes: a program cut off after the server made the job but before its answer
  // was stored must still find the job and ask again under the same client job id.
  if (!job.creation_sent) TN_TRY_MAP(store.lock().mark_creation_sent(client_job_id), ImportError::store);
  const auto reply =
      TN_TRY_MAP(api::send_checked(client.connection(), std::move(request), std::move(stop)), ImportError::api);
  const auto bad_answer = [] { return std::unexpected(ImportError::api(api::ApiError::bad_answer())); };

  const auto ok = reply.is_object() ? reply.find("ok") : reply.end();
  // Only an object whose ok is the boolean true counts as accepted; a missing or non-boolean ok
  // falls to the refusal reading.
  const bool accepted = reply.is_object() && ok != reply.end() && ok->is_boolean() && ok->get<bool>();
  if (!accepted) {
    auto refused = api::read_value<api::Refused>(reply);
    if (!refused) return bad_answer();
    return CreateJobOutcome{std::move(*refused)};
  }
  auto created = api::read_value<api::CreatedJob>(reply);
  if (!created) return bad_answer();
  if (created->chunk_size < kMinChunkSize || created->chunk_size > kMaxChunkSize) return bad_answer();
  auto key = text::base64_decode(created->data_key);
  if (!key) return bad_answer();

  // Storing the id comes before giving the client its session, so a store failure leaves no
  // session and the next run's start creates the job again under the same client id.
  TN_TRY_MAP(store.lock().set_server_job_id(client_job_id, created->job_id), ImportError::store);
  client.put_job_session(std::string(client_job_id),
                         api::JobSession{created->job_id, std::move(*key), created->chunk_size});

  CreateJobOutcome::Accepted accepted_job{created->job_id, created->plan, files.size(), 0};
  for (const auto& f : files) accepted_job.bytes += f.size;
  return CreateJobOutcome{std::move(accepted_job)};
}

}  // namespace tn::import
