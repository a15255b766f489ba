#include "core/import/upload_encrypted_file.hpp"

#include <algorithm>
#include <optional>
#include <variant>

#include "core/api/job_status.hpp"
#include "core/import/put_object.hpp"
#include "core/import/run_failures.hpp"
#include "core/import/upload_body_stream.hpp"
#include "core/runtime/channel.hpp"
#include "core/scan/temp_folders.hpp"
#include "core/text/ascii.hpp"
#include "core/tne1/encrypt_file_worker.hpp"
#include "core/tne1/format.hpp"

namespace tn::import {
namespace {

using PutResult = std::expected<std::string, api::ApiError>;

// Store failures do not change the outcome: the next run reads the states again anyway. The
// uploads that end together share a commit.
void write_state(const UploadJob& job, FileState state) {
  (void)job.store.commit_file_state(job.client_job_id, job.row.idx, state);
}

UploadOutcome fail(const UploadJob& job, std::string_view reason) {
  write_state(job, FileState::failed);
  return {UploadOutcome::Failed{std::string(reason)}};
}

UploadOutcome give_up(const UploadJob& job) {
  (void)job.store.lock().add_try(job.client_job_id, job.row.idx);
  return fail(job, kLocalSendFailed);
}

bool is_failed_with(const PutResult& put, auto&& status_test) {
  return !put && put.error().is(api::ApiError::Kind::Failed) && status_test(put.error().status);
}

// The API counts as unreachable when its status query cannot connect or breaks off.
bool api_unreachable(const UploadJob& job, std::stop_token abort) {
  auto status = api::get_job_status(job.api->connection(), job.session->server_job_id, std::move(abort));
  if (status) return false;
  const api::ApiError& error = status.error();
  return error.is(api::ApiError::Kind::Offline) ||
         (error.is(api::ApiError::Kind::Failed) && error.status == api::kNoStatus);
}

// Why the worker's answer ends the upload at once, if it does.
std::optional<std::string_view> local_failure(const tne1::WorkerError& error) {
  using Kind = tne1::WorkerError::Kind;
  switch (error.kind) {
    case Kind::Stopped: return std::nullopt;
    case Kind::NotFound: return kLocalMissing;
    case Kind::UnexpectedEnd:
    case Kind::Changed: return kLocalChanged;
    case Kind::Os:
    case Kind::Other: return kLocalUnreadable;
  }
  return kLocalUnreadable;
}

struct Attempt {
  PutResult put;
  std::optional<std::string> md5;         // unknown when the worker ended without one
  std::optional<std::string_view> local;  // a local failure that ends the upload
  bool aborted = false;                   // the task was aborted and the request cut short
};

tne1::EncryptInput encrypt_input(const UploadJob& job, const std::filesystem::path& path) {
  return tne1::EncryptInput{path,           job.session->data_key, job.ticket.aad_object_id,
                            job.row.sha256, job.row.size,          job.session->chunk_size};
}

// A small object is made whole in this thread before its request starts: no worker to hand it
// over, no paused request to wake, and the request sends it in one go, with its head where it
// fits. A changed or unreadable file then fails before anything is sent.
Attempt run_ready_attempt(const UploadJob& job, const std::filesystem::path& path,
                          const std::shared_ptr<tne1::ProgressClock>& clock, std::stop_token abort) {
  std::string object;
  object.reserve(static_cast<std::size_t>(job.ticket.encrypted_size));
  auto md5 = tne1::encrypt_file(encrypt_input(job, path), *clock, [&object](tne1::Bytes&& piece) {
    object.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  });
  Attempt attempt;
  if (!md5) {
    attempt.local = local_failure(md5.error());
    if (!attempt.local) attempt.local = kLocalUnreadable;
    return attempt;
  }
  attempt.md5 = std::move(*md5);
  attempt.put = put_object(job.api->connection().http, job.ticket.put_url, std::move(object), clock,
                           job.tuning.send_stall_limit, job.tuning.reply_stall_limit, abort);
  attempt.aborted = !attempt.put && abort.stop_requested();
  return attempt;
}

// An abort cuts the request; what the storage made of the bytes sent so far does not matter then.
Attempt run_attempt(const UploadJob& job, const std::filesystem::path& path, runtime::Sleeper& sleeper,
                    std::stop_token abort) {
  const std::uint64_t total = job.ticket.encrypted_size;
  auto clock = std::make_shared<tne1::ProgressClock>([&sleeper] { return sleeper.now(); });
  if (total <= kReadyObjectLimit) return run_ready_attempt(job, path, clock, std::move(abort));
  auto [piece_tx, piece_rx] = runtime::channel<tne1::PieceItem>(tne1::kPieceChannelCapacity);
  auto [result_tx, result_rx] = runtime::oneshot<tne1::WorkerResult>();
  auto waker = std::make_shared<TransferWaker>();

  tne1::start_encrypt_file_worker(tne1::EncryptJob{encrypt_input(job, path), std::move(piece_tx),
                                                   [waker] { waker->wake(); }, clock, std::move(result_tx)});
  clock->stamp();

  Attempt attempt;
  {
    UploadBodyStream body(std::move(piece_rx), total, clock);
    attempt.put = put_object(job.api->connection().http, job.ticket.put_url, body, total, clock,
                             job.tuning.send_stall_limit, job.tuning.reply_stall_limit, waker, abort);
  }  // the body goes, and with it the channel: a worker still sending sees "stopped"
  if (!attempt.put && abort.stop_requested()) {
    // Nothing more of this attempt counts; the worker, which is not joined, sees "stopped".
    attempt.aborted = true;
    return attempt;
  }

  // The worker is a real thread, so its answer is awaited in real time.
  runtime::Sleeper& real = runtime::system_sleeper();
  auto result = result_rx.recv_until(real, real.now() + job.tuning.send_stall_limit);
  if (!result) {
    if (result.error() == runtime::WaitError::TimedOut) attempt.local = kLocalUnreadable;
  } else if (!*result) {
    attempt.local = local_failure(result->error());
  } else {
    attempt.md5 = std::move(**result);
  }
  return attempt;
}

}  // namespace

bool etag_matches(std::string_view etag, std::string_view md5) { return text::equal_ignoring_ascii_case(etag, md5); }

std::filesystem::path local_path(const scan::FileOrigin& origin, const std::filesystem::path& job_temp_dir) {
  if (const auto* zip = std::get_if<scan::FileOrigin::Zip>(&origin.value)) {
    return scan::zip_extract_dir(job_temp_dir, zip->zip_path) / zip->inner;
  }
  return std::get<scan::FileOrigin::File>(origin.value).path;
}

std::chrono::milliseconds retry_wait(std::uint32_t attempts, std::mt19937_64& random) {
  const std::uint64_t base = 1000ull << std::min<std::uint32_t>(attempts == 0 ? 0 : attempts - 1, 4);
  std::uniform_int_distribution<std::uint64_t> pick(base / 2, base);
  return std::chrono::milliseconds(pick(random));
}

UploadOutcome count_send_try(const JobStore& store, std::string_view client_job_id, const FileRow& row) {
  auto db = store.lock();
  auto tries = db.add_try(client_job_id, row.idx);
  if (!tries || *tries >= kMaxTries) {
    (void)db.set_file_state(client_job_id, row.idx, FileState::failed);
    return {UploadOutcome::Failed{std::string(kLocalSendFailed)}};
  }
  (void)db.set_file_state(client_job_id, row.idx, FileState::pending);
  return {UploadOutcome::Pending{}};
}

UploadOutcome upload_encrypted_file(const UploadJob& job, runtime::Sleeper& sleeper, std::stop_token stop) {
  const std::filesystem::path path = local_path(job.row.origin, job.job_temp_dir);
  if (tne1::encrypted_size(job.row.size, job.session->chunk_size) != job.ticket.encrypted_size) {
    return fail(job, kLocalSizeMismatch);
  }
  // Nothing waits for this one: a run cut off before it is committed finds the file pending,
  // which it treats as it would "uploading".
  job.store.queue_file_state(job.client_job_id, job.row.idx, FileState::uploading);
  const auto first_start = sleeper.now();
  thread_local std::mt19937_64 random{std::random_device{}()};

  // An abort (the runner gives up the rest of its pass) and a stop before an attempt both leave
  // the file pending with the tries it had: nothing of this upload is counted against it.
  const auto stopped = [&job] {
    write_state(job, FileState::pending);
    return UploadOutcome{UploadOutcome::Stopped{}};
  };
  for (std::uint32_t attempts = 0;;) {
    if (job.run_stop.stop_requested() || stop.stop_requested()) return stopped();
    ++attempts;
    Attempt attempt = run_attempt(job, path, sleeper, stop);
    if (attempt.aborted) return stopped();
    if (attempt.local) return fail(job, *attempt.local);

    const PutResult& put = attempt.put;
    if (put && attempt.md5 && etag_matches(*put, *attempt.md5)) {
      // Not waited for here: the runner has it committed before it reports the file.
      job.store.queue_file_state(job.client_job_id, job.row.idx, FileState::uploaded);
      return {UploadOutcome::Uploaded{*put}};
    }
    if (!put && put.error().is(api::ApiError::Kind::Offline)) {
      write_state(job, FileState::pending);
      if (api_unreachable(job, stop)) return {UploadOutcome::Unreachable{}};
      return {UploadOutcome::StorageUnreachable{}};
    }
    if (is_failed_with(put, [](std::uint16_t s) { return s == api::kNoStatus; }) && api_unreachable(job, stop)) {
      write_state(job, FileState::pending);
      return {UploadOutcome::Unreachable{}};
    }
    if (stop.stop_requested()) return stopped();
    if (is_failed_with(put, [](std::uint16_t s) { return s == 403; })) {
      return count_send_try(job.store, job.client_job_id, job.row);
    }

    // What is left is retried while attempts and time allow.
    if (attempts >= kMaxAttempts) return give_up(job);
    if (!put && !is_failed_with(put, [](std::uint16_t s) { return s == 429 || s >= 500; })) return give_up(job);
    if (sleeper.now() - first_start >= kUploadBudget) {
      return count_send_try(job.store, job.client_job_id, job.row);
    }
    if (!sleeper.sleep_for(retry_wait(attempts, random), stop)) return stopped();
  }
}

}  // namespace tn::import
