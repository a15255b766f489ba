/*
 * Runs one import job to its end through a Run object. Its start creates the server job when the
 * client holds no session for it, loads the stored files and reports uploads left from an earlier
 * run. The ticket loop then asks the server for tickets, starts an upload task per ticket,
 * collects ended uploads in start order and sends batches through send_batch. Finishing polls the
 * completion call, reads the final status and writes the final file and job states; a stop before
 * finishing pauses the job.
 */
#include "core/import/job_runner.hpp"

#include <algorithm>
#include <deque>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/api/job_completion.hpp"
#include "core/api/job_status.hpp"
#include "core/import/batch_sender.hpp"
#include "core/import/batch_size.hpp"
#include "core/import/file_views.hpp"
#include "core/import/finish_poll.hpp"
#include "core/import/import_records.hpp"
#include "core/import/job_actions.hpp"
#include "core/import/job_creation.hpp"
#include "core/import/progress_estimate.hpp"
#include "core/import/reasks.hpp"
#include "core/import/retry_schedule.hpp"
#include "core/import/run_end.hpp"
#include "core/import/run_failures.hpp"
#include "core/import/upload_starter.hpp"
#include "core/import/upload_tickets.hpp"
#include "core/log/log.hpp"
#include "core/runtime/semaphore.hpp"
#include "core/runtime/try.hpp"
#include "core/scan/skip_rules.hpp"
#include "core/scan/temp_folders.hpp"

namespace tn::import {

namespace {

using namespace std::chrono_literals;
using api::ApiError;
template <class T = void>
using Result = std::expected<T, ImportError>;

constexpr auto kPauseIdle = 500ms;
// collect sends a batch once this many failures wait to be reported, whatever the done list holds.
constexpr std::size_t kDueUnreported = 200;
constexpr log::Target kLogTarget{"threadnest_desktop_core::import"};

ImportError store_error(StoreError e) { return ImportError::store(std::move(e)); }

// One run of one job; its state lives only for a single run_import_job call.
class Run {
 public:
  // upload_ falls back to upload_file_task when the environment brings none; ticket_retry_ reads
  // api_, declared and so initialized before it. sleeper_ binds to the environment's sleeper,
  // which must outlive the run and its upload tasks.
  Run(std::shared_ptr<api::ApiClient> api, JobStore store, std::string job_id, std::shared_ptr<ImportEventSink> sink,
      std::shared_ptr<RunControl> control, RunEnvironment environment, std::stop_token stop)
      : api_(std::move(api)),
        store_(std::move(store)),
        job_id_(std::move(job_id)),
        sink_(std::move(sink)),
        control_(std::move(control)),
        sleeper_(*environment.sleeper),
        temp_root_(std::move(environment.temp_root)),
        stop_(std::move(stop)),
        upload_(environment.upload ? std::move(environment.upload) : UploadStarter(upload_file_task)),
        ticket_retry_(api_->tuning().retry_delay_cap, api_->tuning().retry_limit) {}

  RunOutcome run() {
    auto outcome = body();
    if (!outcome) return RunOutcome{RunOutcome::Error{std::move(outcome.error())}};
    return *std::move(outcome);
  }

 private:
  enum class Ended { Stopped, Normally };

  Result<RunOutcome> body() {
    if (TN_TRY(start()) == Ended::Stopped) return RunOutcome{RunOutcome::Stopped{}};
    if (TN_TRY(ticket_loop()) == Ended::Stopped) return RunOutcome{RunOutcome::Stopped{}};
    return finish();
  }

  // ---- start of a run

  Result<Ended> start() {
    temp_dir_ = temp_root_ ? scan::job_temp_dir(*temp_root_, job_id_) : scan::job_temp_dir(job_id_);
    // A session already in the client means the job exists on the server, so creation is skipped.
    session_ = api_->job_session(job_id_);
    if (!session_) {
      auto created = create_server_job(*api_, store_, job_id_, stop_);
      // A stop cuts the request; whatever became of it, the run ends as a stop at the head of the
      // loop ends it. The server makes or extends a job by its client id, so the next run can ask
      // again.
      if (stop_.stop_requested()) return stop_run();
      const auto outcome = TN_TRY(std::move(created));
      if (const auto* refused = std::get_if<api::Refused>(&outcome.value)) {
        // A plan refusal becomes an Api failure carrying the server's code and message with the
        // status 402.
        return std::unexpected(ImportError::api(ApiError::failed(refused->code, refused->message, 402)));
      }
      // create_server_job put the session into the client, so it is read back here; none means the
      // job cannot run.
      session_ = api_->job_session(job_id_);
      if (!session_) return std::unexpected(ImportError::not_found());
    }

    std::vector<FileRow> rows;
    {
      // Requeueing, the importing state and both reads happen under one lock, so job_ and the rows
      // are read after the state change.
      auto db = store_.lock();
      TN_TRY_MAP(db.requeue_uploading(job_id_), store_error);
      TN_TRY_MAP(db.set_job_state(job_id_, JobState::importing), store_error);
      auto job = TN_TRY_MAP(db.load_job(job_id_), store_error);
      if (!job) return std::unexpected(ImportError::not_found());
      job_ = std::move(*job);
      rows = TN_TRY_MAP(db.load_files(job_id_), store_error);
    }

    files_ = build_file_map(std::move(rows));
    // Extraction folders are written again before any upload, since the temporary folder may be
    // gone.
    recheck_local_files(files_, temp_dir_);
    // total_ is the number of distinct file indexes and stays the total of every progress report.
    total_ = files_.size();
    started_at_ = sleeper_.now();

    concurrency_ = std::make_shared<UploadConcurrency>();

    auto failed = failed_indexes(files_);
    // Failures are noted in ascending index order; a failed file with no stored reason gets
    // kLocalFailed.
    std::sort(failed.begin(), failed.end());
    if (!failed.empty()) {
      const auto reasons = TN_TRY_MAP(store_.lock().load_fail_reasons(job_id_), store_error);
      for (auto idx : failed) {
        const auto found = reasons.find(idx);
        note_failure(failures_, idx,
                     found == reasons.end() ? std::string(kLocalFailed) : normalize_fail_reason(found->second));
      }
    }

    auto earlier = uploaded_as_done(files_);
    // Uploads from an earlier run carry empty ETags and are sent, flushed, before any ticket is
    // asked for; batch_ must exist first because send uses it.
    std::sort(earlier.begin(), earlier.end());

    const auto& tuning = api_->tuning();
    batch_ = new_batch_state(api_->connection(), session_->server_job_id, tuning, stop_, sleeper_);
    TN_TRY(send(earlier, true));
    return Ended::Normally;
  }

  // The end of a stopped run: the job paused, its temporary folder gone.
  Result<Ended> stop_run() {
    TN_TRY_MAP(store_.lock().set_job_state(job_id_, JobState::paused), store_error);
    remove_temp_dir();
    return Ended::Stopped;
  }

  // ---- the ticket loop

  Result<Ended> ticket_loop() {
    for (;;) {
      // The stop is read at the head of each pass; the paths that continue after a cut request end
      // up here.
      if (stop_.stop_requested()) return stop_run();
      if (control_->paused()) {
        progress(kProgressPaused, 0);
        sleep(kPauseIdle);
        continue;
      }

      // The indexes queued since the last request are named in this one, and the queue is emptied.
      std::vector<std::int64_t> named(ticket_queue_.begin(), ticket_queue_.end());
      ticket_queue_.clear();
      auto reply = request_tickets(api_->connection(), session_->server_job_id, named, stop_);
      if (!reply && stop_.stop_requested()) continue;  // the stop cut the request short
      if (!reply) {
        // On failure the retry schedule gives a wait or gives up; after a wait the named indexes
        // go back to the front of the queue so the next request names them again.
        const auto wait = ticket_retry_.after_failure(retry_kind(reply.error()));
        if (!wait) return std::unexpected(ImportError::api(std::move(reply.error())));
        progress(kProgressWaiting, 0);
        sleep(*wait);
        ticket_queue_.insert(ticket_queue_.begin(), named.begin(), named.end());
        continue;
      }
      ticket_retry_.reset();

      // Indexes reasks_ hands back here are marked failed in the store and noted as
      // kLocalSendFailed.
      for (auto idx : reasks_.count_answered_request()) {
        TN_TRY_MAP(store_.lock().set_file_state(job_id_, idx, FileState::failed), store_error);
        note_failure(failures_, idx, kLocalSendFailed);
      }

      // No tickets: when the request named indexes the loop asks again, anything not yet reported
      // is flushed first, and only then does the loop end normally.
      if (reply->items.empty()) {
        if (!named.empty()) continue;
        if (waiting_to_report()) {
          TN_TRY(send(done_list_, true));
          continue;
        }
        return Ended::Normally;
      }

      // Tickets came but none started: after a stop the loop's head ends the run, pending reports
      // are flushed first, and otherwise the run gives up on the offers and goes on to finishing.
      if (TN_TRY(start_uploads(reply->items)) == 0) {
        if (stop_.stop_requested()) continue;
        if (waiting_to_report()) {
          TN_TRY(send(done_list_, true));
          continue;
        }
        log::warn(kLogTarget, "server keeps handing out files that failed on this computer");
        gave_up_on_offers_ = true;
        return Ended::Normally;
      }

      TN_TRY(collect());

      const bool flush = !failures_.unreported.empty() || batch_->batches_with_failures != 0;
      TN_TRY(send(done_list_, flush));

      // When reasks_ has files waiting, the loop pauses for outstanding_pause and then queues them
      // to be named in the next ticket request.
      if (reasks_.waiting()) {
        sleep(api_->tuning().outstanding_pause);
        reasks_.queue_for_tickets(ticket_queue_);
      }
      TN_TRY(importing_progress());
    }
  }

  bool waiting_to_report() const {
    return !batch_->batch_tasks.empty() || !done_list_.empty() || !failures_.unreported.empty();
  }

  // Failed, in-flight and already-uploaded files are not started again, nor an index the job
  // lacks, which also keeps files_.at in start_uploads from throwing.
  bool skip_ticket(std::int64_t idx) const {
    if (failures_.failed_set.contains(idx)) return true;
    if (batch_->in_flight.contains(idx)) return true;
    if (std::any_of(done_list_.begin(), done_list_.end(), [idx](const DoneEntry& e) { return e.first == idx; })) {
      return true;
    }
    return !files_.contains(idx);
  }

  Result<std::size_t> start_uploads(std::vector<api::Ticket>& tickets) {
    std::size_t started = 0;
    for (auto& ticket : tickets) {
      if (skip_ticket(ticket.idx)) continue;
      if (stop_.stop_requested()) continue;
      // Waits for an upload slot; the permit moves into the task, so the slot stays taken for as
      // long as the task holds it.
      auto permit = concurrency_->upload_permits.acquire(stop_);
      if (!permit) break;  // the program is going away
      UploadJob job{api_,      store_, api_->tuning(), session_, job_id_, files_.at(ticket.idx), std::move(ticket),
                    temp_dir_, stop_};
      upload_tasks_.push_back(
          runtime::spawn([upload = upload_, job = std::move(job), concurrency = concurrency_,
                          permit = std::move(*permit), sleeper = &sleeper_](std::stop_token stop) mutable {
            return upload(std::move(job), std::move(concurrency), std::move(permit), *sleeper, stop);
          }));
      ++started;
      // The uploads that have ended are reported while the others go on, not all after the last.
      TN_TRY(collect(false));
    }
    return started;
  }

  // Takes the ended uploads in the order they were started and sends the batches that are due;
  // `wait` waits for every upload, otherwise it stops at the first one still running.
  Result<> collect(bool wait = true) {
    // Tasks are taken only from the front, so one still running holds back later finished ones
    // when wait is false.
    while (!upload_tasks_.empty() && (wait || upload_tasks_.front().is_finished())) {
      auto task = std::move(upload_tasks_.front());
      upload_tasks_.pop_front();
      auto ended = task.join();
      if (!ended) continue;  // an abnormal end: the file stays as the store has it
      apply_upload(ended->idx, std::move(ended->outcome));
      // A batch is due at 50 done files, when the byte limit cuts the done list short, or at 200
      // waiting failures: three done files of 1 GiB give k = 2 < 3, so they are sent.
      const auto n = done_list_.size();
      const auto k = next_batch_len(done_list_, files_);
      if (n >= kBatchMostFiles || k < n || failures_.unreported.size() >= kDueUnreported) {
        if (auto sent = send(done_list_, false); !sent) {
          // Before the send error goes up, the tasks still queued are handed to join_queued_tasks.
          join_queued_tasks(upload_tasks_);
          return sent;
        }
      }
    }
    return {};
  }

  // An uploaded file joins done_list_ with its ETag, a pending one is named in the next ticket
  // request, a failure is noted, and both unreachable kinds go to reasks_.
  void apply_upload(std::int64_t idx, UploadOutcome outcome) {
    std::visit(
        [&](auto& o) {
          using O = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<O, UploadOutcome::Uploaded>) {
            done_list_.emplace_back(idx, std::move(o.etag));
          } else if constexpr (std::is_same_v<O, UploadOutcome::Pending>) {
            ticket_queue_.push_back(idx);
          } else if constexpr (std::is_same_v<O, UploadOutcome::Failed>) {
            note_failure(failures_, idx, o.reason);
          } else if constexpr (std::is_same_v<O, UploadOutcome::StorageUnreachable>) {
            reasks_.storage_unreachable(idx);
          } else if constexpr (std::is_same_v<O, UploadOutcome::Unreachable>) {
            reasks_.unreachable(idx);
          }
        },
        outcome.value);
  }

  Result<> send(std::vector<DoneEntry>& queue, bool flush) {
    return send_batch(job_id_, store_, *batch_, files_, queue, failures_, ticket_queue_, flush);
  }

  // ---- progress

  void progress(std::string_view state, std::uint64_t done) {
    sink_->emit(ImportProgress{job_id_, done, total_, std::nullopt, std::string(state)});
  }

  Result<> importing_progress() {
    // Done is the store's verified count, read under its own lock; the estimate uses the time
    // since start.
    const std::uint64_t verified = TN_TRY_MAP(job_progress(store_, job_id_), store_error).verified;
    const auto eta = estimate_.next(verified, total_, sleeper_.now() - started_at_);
    sink_->emit(ImportProgress{job_id_, verified, total_, eta, std::string(kProgressImporting)});
    return {};
  }

  // ---- finishing and the end of a run

  // Once finishing has begun neither stop nor pause is read: the polls, their waits and the final
  // status read go on to the run's end, so that a cancel does not leave the job "importing".
  Result<RunOutcome> finish() {
    progress(kProgressFinishing, total_);
    const auto& tuning = api_->tuning();
    FinishPollState poll(tuning.retry_delay_cap, tuning.finish_wait_limit);
    RetrySchedule retry(tuning.retry_delay_cap, tuning.retry_limit);
    // An empty stop token makes these waits run their full length.
    const auto finishing_sleep = [this](std::chrono::nanoseconds d) {
      sleeper_.sleep_for(std::chrono::duration_cast<runtime::Clock::duration>(d), std::stop_token{});
    };
    for (;;) {
      // A failed completion call follows its own retry schedule; after an answer, FinishPollState
      // decides to stop, wait, or poll again at once.
      auto answer = api::complete_job(api_->connection(), session_->server_job_id, {}, {});
      if (!answer) {
        const auto wait = retry.after_failure(retry_kind(answer.error()));
        if (!wait) return std::unexpected(ImportError::api(std::move(answer.error())));
        finishing_sleep(*wait);
        continue;
      }
      retry.reset();
      const auto next =
          poll.after_answer(answer->finished, answer->counts.to_link, answer->counts.checking, sleeper_.now());
      if (!next) break;
      if (*next > std::chrono::nanoseconds::zero()) finishing_sleep(*next);
    }

    auto status = TN_TRY_MAP(api::fetch_final_status(api_->connection(), session_->server_job_id), ImportError::api);
    const bool server_finished = status.status == "finished";

    // A server not finished, unless the run gave up on its offers, pauses the job and returns
    // StillChecking so a later run can finish it.
    if (!server_finished && !gave_up_on_offers_) {
      TN_TRY_MAP(store_.lock().set_job_state(job_id_, JobState::paused), store_error);
      remove_temp_dir();
      return std::unexpected(ImportError::still_checking());
    }

    std::vector<FailureRow> rows;
    rows.reserve(status.failures.size());
    std::unordered_set<std::int64_t> server_failed;
    // The server's failures come first in the report, in its order; their indexes mark which files
    // it failed.
    for (auto& failure : status.failures) {
      server_failed.insert(failure.idx);
      rows.push_back(FailureRow{std::move(failure.rel_path), std::move(failure.reason)});
    }
    std::uint64_t extra = 0;
    // After giving up, local failures the server did not name are sorted, appended and counted as
    // extra failures.
    if (gave_up_on_offers_) {
      auto local = unreported_failures(failures_.codes, server_failed);
      std::sort(local.begin(), local.end());
      extra = local.size();
      append_failure_rows(rows, std::move(local), files_);
    }
    const std::uint64_t failed = status.summary.failed + extra;
    // all_verified also requires that the server's failure list names as many distinct files as
    // its summary counts.
    const bool all_verified = server_finished && !status.failures_after && !gave_up_on_offers_ &&
                              server_failed.size() == status.summary.failed;

    {
      auto db = store_.lock();
      const auto states = final_file_states(files_, failures_.failed_set, server_failed, all_verified);
      TN_TRY_MAP(db.set_file_states(job_id_, states), store_error);
      TN_TRY_MAP(db.set_job_state(job_id_, final_job_state(server_finished, failed)), store_error);
    }
    remove_temp_dir();

    // A skip summary that cannot be read reports no skipped kinds.
    auto skipped = parse_skipped(job_.skipped_json);
    ImportDone done{job_id_, status.summary.added, status.summary.duplicates,
                    failed,  std::move(rows),      scan::skip_kinds(skipped ? *skipped : scan::Skipped{})};
    sink_->emit(done);
    return RunOutcome{RunOutcome::Done{std::move(done)}};
  }

  // ---- helpers

  void sleep(std::chrono::nanoseconds d) {
    sleeper_.sleep_for(std::chrono::duration_cast<runtime::Clock::duration>(d), stop_);
  }

  void remove_temp_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(temp_dir_, ignored);
  }

  std::shared_ptr<api::ApiClient> api_;
  JobStore store_;
  std::string job_id_;
  std::shared_ptr<ImportEventSink> sink_;
  std::shared_ptr<RunControl> control_;
  runtime::Sleeper& sleeper_;
  std::optional<std::filesystem::path> temp_root_;
  std::stop_token stop_;
  UploadStarter upload_;
  RetrySchedule ticket_retry_;

  std::shared_ptr<const api::JobSession> session_;
  JobRow job_;
  FileMap files_;
  std::uint64_t total_ = 0;
  runtime::Clock::time_point started_at_;
  std::filesystem::path temp_dir_;
  RunFailures failures_;
  std::deque<std::int64_t> ticket_queue_;
  std::vector<DoneEntry> done_list_;
  Reasks reasks_;
  std::shared_ptr<UploadConcurrency> concurrency_;
  ProgressEstimate estimate_;
  // Set when the server's tickets could not be started; finish then lists local failures and lets
  // an unfinished server status end the run.
  bool gave_up_on_offers_ = false;
  std::unique_ptr<BatchState> batch_;
  // Last: a run that returns early drops its queued handles after everything else they use.
  std::deque<runtime::Task<UploadTaskResult>> upload_tasks_;
};

}  // namespace

RunOutcome run_import_job(std::shared_ptr<api::ApiClient> api, JobStore store, std::string client_job_id,
                          std::shared_ptr<ImportEventSink> sink, std::shared_ptr<RunControl> control,
                          RunEnvironment environment, std::stop_token stop) {
  Run run(std::move(api), std::move(store), std::move(client_job_id), std::move(sink), std::move(control),
          std::move(environment), std::move(stop));
  return run.run();
}

}  // namespace tn::import
