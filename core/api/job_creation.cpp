/*
 * Creates the server job for a stored client job. It loads the job and its file rows under the
 * store lock, sends them as NDJSON, and reads the reply. An accepted job has its server id written
 * to the store and its session (id, decoded key, chunk size) recorded in the client. A refusal
 * comes back as a normal outcome rather than an error.
 */
#include "core/api/job_creation.hpp"

#include <fmt/format.h>

#include "core/api/base64.hpp"
#include "core/api/json_text.hpp"
#include "core/api/paths.hpp"

namespace tn::api {

// The first line holds the job header; each file follows as {"relPath":..,"sha256":..,"size":N} on
// its own line, with every line ending in "\n".
std::string job_ndjson(std::string_view client_job_id, const import::JobRow& job,
                       std::span<const import::FileRow> files) {
  std::string out;
  out.reserve(64 + job.root_name.size() + files.size() * 128);
  // Keys in byte order, written directly so that the bytes are fixed.
  out += R"({"clientJobId":)";
  append_json_string(out, client_job_id);
  // keepRoot appears only when true, so a false value adds no key at all.
  if (job.keep_root) out += R"(,"keepRoot":true)";
  out += R"(,"rootName":)";
  append_json_string(out, job.root_name);
  out += "}\n";
  for (const auto& file : files) {
    out += R"({"relPath":)";
    append_json_string(out, file.rel_path);
    out += R"(,"sha256":)";
    append_json_string(out, file.sha256);
    out += fmt::format(R"(,"size":{}}})", file.size);
    out += '\n';
  }
  return out;
}

std::expected<CreateJobOutcome, ImportError> create_server_job(ApiClient& client,
                                                               std::string_view client_job_id,
                                                               std::stop_token stop) {
  import::JobRow job;
  std::vector<import::FileRow> files;
  {
    auto db = client.store().lock();
    auto row = db.load_job(client_job_id);
    if (!row) return std::unexpected(ImportError::store(row.error()));
    // load_job yields an error (a Store failure) or an empty row (NotFound).
    if (!*row) return std::unexpected(ImportError::not_found());
    job = std::move(**row);
    auto rows = db.load_files(client_job_id);
    if (!rows) return std::unexpected(ImportError::store(rows.error()));
    files = std::move(*rows);
  }

  auto request = client.authorized_request(HttpRequest::post(
      client.api_url(kImportJobsPath), "application/x-ndjson", job_ndjson(client_job_id, job, files)));
  if (!request) return std::unexpected(ImportError::api(request.error()));
  auto reply = send_checked(client.connection(), std::move(*request), std::move(stop));
  if (!reply) return std::unexpected(ImportError::api(reply.error()));

  const auto ok = reply->is_object() ? reply->find("ok") : reply->end();
  // Only a boolean true "ok" counts as acceptance. A missing or non-boolean "ok" is read as a
  // Refused; if that also fails, the result is BadAnswer.
  const bool accepted = reply->is_object() && ok != reply->end() && ok->is_boolean() && ok->get<bool>();
  if (!accepted) {
    auto refused = read_value<Refused>(*reply);
    if (!refused) return std::unexpected(ImportError::api(ApiError::bad_answer()));
    return CreateJobOutcome{std::move(*refused)};
  }
  auto created = read_value<CreatedJob>(*reply);
  if (!created) return std::unexpected(ImportError::api(ApiError::bad_answer()));
  // An out-of-range chunk size or an undecodable key is rejected before anything is stored.
  if (created->chunk_size < kMinChunkSize || created->chunk_size > kMaxChunkSize) {
    return std::unexpected(ImportError::api(ApiError::bad_answer()));
  }
  auto key = base64_decode(created->data_key);
  if (!key) return std::unexpected(ImportError::api(ApiError::bad_answer()));

  {
    auto db = client.store().lock();
    // The store is written before the session map, so a store failure leaves no session recorded.
    if (auto stored = db.set_server_job_id(client_job_id, created->job_id); !stored) {
      return std::unexpected(ImportError::store(stored.error()));
    }
  }
  client.put_job_session(std::string(client_job_id),
                         JobSession{created->job_id, std::move(*key), created->chunk_size});

  CreateJobOutcome::Accepted accepted_job{created->job_id, created->plan, files.size(), 0};
  // bytes starts at 0 and becomes the sum of the file sizes.
  for (const auto& f : files) accepted_job.bytes += f.size;
  return CreateJobOutcome{std::move(accepted_job)};
}

}  // namespace tn::api
