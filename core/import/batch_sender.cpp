/*
 * Reports a run's finished and failed files to the server through concurrent batch tasks and
 * applies their answers. send_batch cuts the queue into batches, records each batch's file indices
 * in BatchState under its task id, and spawns a task running complete_batch_task. close_batch
 * undoes that bookkeeping when the task ends, and apply_reply passes the verdicts to the store.
 * The BatchLimit shared with every task caps how many tasks run, and the run's stop token is read
 * only by wait_task_or_tick.
 */
#include "core/import/batch_sender.hpp"

#include <algorithm>

#include "core/import/batch_size.hpp"
#include "core/import/retry_schedule.hpp"
#include "core/import/verdicts.hpp"
#include "core/runtime/try.hpp"

namespace tn::import {

using namespace std::chrono_literals;

namespace {

constexpr auto kStopCheck = 250ms;
constexpr auto kThrottledLeastWait = 2s;

// Only a Failed answer with status 429 or 503 counts: it lowers the shared limit and puts a floor
// under the wait.
bool throttled(const api::ApiError& error) {
  return error.is(api::ApiError::Kind::Failed) && (error.status == 429 || error.status == 503);
}

}  // namespace

BatchReply complete_batch_task(const BatchTaskInput& input, std::stop_token stop) {
  const std::chrono::nanoseconds cap = input.tuning.retry_delay_cap;
  RetrySchedule schedule(cap, input.tuning.retry_limit);
  for (;;) {
    auto reply = api::complete_job(input.api, input.server_job_id, input.done, input.failed, stop);
    if (reply) {
      input.batch_limit->note_reply();
      return reply;
    }
    // The limit drops on every throttled answer, including the one that exhausts the retries.
    if (throttled(reply.error())) input.batch_limit->note_throttled();
    auto wait = schedule.after_failure(retry_kind(reply.error()));
    if (!wait) return reply;
    if (throttled(reply.error())) {
      // The floor is two seconds unless the cap is lower: with a 30 s cap a 500 ms delay becomes 2
      // s, and with a 1 s cap it becomes 1 s.
      wait = std::max<std::chrono::nanoseconds>(*wait, std::min<std::chrono::nanoseconds>(cap, kThrottledLeastWait));
    }
    if (!input.sleeper->sleep_for(std::chrono::duration_cast<runtime::Clock::duration>(*wait), stop)) {
      return reply;  // cancelled with the run; nobody reads this
    }
  }
}

BatchState::BatchState(api::ApiConnection api_in, std::string server_job_id_in, api::ApiTuning tuning_in,
                       std::stop_token stop_in, runtime::Sleeper& sleeper_in)
    : server_job_id(std::move(server_job_id_in)),
      tuning(tuning_in),
      api(std::move(api_in)),
      stop(std::move(stop_in)),
      sleeper(&sleeper_in) {}

std::unique_ptr<BatchState> new_batch_state(api::ApiConnection api, std::string server_job_id, api::ApiTuning tuning,
                                            std::stop_token stop, runtime::Sleeper& sleeper) {
  return std::make_unique<BatchState>(std::move(api), std::move(server_job_id), tuning, std::move(stop), sleeper);
}

BatchReply close_batch(BatchState& batch, runtime::Finished<BatchReply> ended) {
  // extract finds and removes the record in one step, so an id with no record changes nothing; the
  // batch's files leave in_flight whatever the answer was.
  if (auto entry = batch.batch_files.extract(ended.id)) {
    for (auto idx : entry.mapped().done) batch.in_flight.erase(idx);
    if (entry.mapped().carried_failures) --batch.batches_with_failures;
  }
  if (!ended.result) return std::unexpected(api::ApiError::bad_answer());
  return std::move(*ended.result);
}

BatchWait wait_task_or_tick(BatchState& batch) {
  for (;;) {
    if (batch.stop.stop_requested()) return WaitStopped{};
    if (batch.batch_tasks.empty()) return NoBatchTask{};
    // Each wait lasts at most 250 ms before the loop looks at the stop flag again, so a stop is
    // noticed even while calls hang.
    auto ended = batch.batch_tasks.join_next_until(*batch.sleeper, batch.sleeper->now() + kStopCheck);
    if (ended) return close_batch(batch, std::move(*ended));
  }
}

namespace {

std::expected<void, ImportError> apply_reply(BatchReply reply, std::string_view client_job_id, const JobStore& store,
                                             RunFailures& failures, std::deque<std::int64_t>& ticket_queue) {
  const auto accepted = TN_TRY_MAP(std::move(reply), ImportError::api);
  TN_TRY_MAP(apply_outcomes(store, client_job_id, accepted.outcomes, failures, ticket_queue), ImportError::store);
  return {};
}

}  // namespace

std::expected<void, ImportError> send_batch(std::string_view client_job_id, const JobStore& store, BatchState& batch,
                                            const FileMap& files, std::vector<DoneEntry>& queue, RunFailures& failures,
                                            std::deque<std::int64_t>& ticket_queue, bool flush) {
  for (;;) {
    // Reap what has ended, without waiting.
    while (auto ended = batch.batch_tasks.try_join_next()) {
      auto applied = apply_reply(close_batch(batch, std::move(*ended)), client_job_id, store, failures, ticket_queue);
      if (!applied) return applied;
    }
    const bool nothing_to_send = queue.empty() && failures.unreported.empty();
    // With nothing queued it waits only when flushing with tasks still running. With work queued
    // it waits only when the running tasks reach the limit, for example two running under a limit
    // of 2.
    const bool must_wait = nothing_to_send ? (flush && !batch.batch_tasks.empty())
                                           : batch.batch_tasks.size() >= batch.batch_limit->limit();
    if (nothing_to_send && !must_wait) return {};
    if (must_wait) {
      auto waited = wait_task_or_tick(batch);
      // A stop returns success and leaves the unsent entries in the queue.
      if (!std::holds_alternative<BatchReply>(waited)) return {};
      auto applied = apply_reply(std::get<BatchReply>(std::move(waited)), client_job_id, store, failures, ticket_queue);
      if (!applied) return applied;
      continue;
    }

    // Cut a batch. The uploads queue their "uploaded" states without waiting for them: each is
    // committed before the server hears of its file, so a run cut off after the report finds the
    // file uploaded and reports it again rather than sending it twice.
    store.commit_queued();
    const auto k = static_cast<std::size_t>(next_batch_len(queue, files));
    std::vector<api::DoneFile> done;
    done.reserve(k);
    for (std::size_t i = 0; i < k; ++i) done.push_back({queue[i].first, std::move(queue[i].second)});
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(k));
    // Each batch carries at most kBatchMostFailures failures; the rest wait for a later pass of
    // the loop.
    const auto f = std::min(kBatchMostFailures, failures.unreported.size());
    std::vector<std::pair<std::int64_t, std::string>> failed_part(
        std::make_move_iterator(failures.unreported.begin()),
        std::make_move_iterator(failures.unreported.begin() + static_cast<std::ptrdiff_t>(f)));
    failures.unreported.erase(failures.unreported.begin(),
                              failures.unreported.begin() + static_cast<std::ptrdiff_t>(f));

    if (!failed_part.empty()) {
      // The reasons are stored before the task starts, so the store has them before the server can
      // hear of them.
      TN_TRY_MAP(store.lock().set_fail_reasons(client_job_id, failed_part), ImportError::store);
    }

    // Keyed by task id, this record lets close_batch remove the files from in_flight and decrement
    // batches_with_failures.
    BatchState::BatchFiles record{{}, !failed_part.empty()};
    record.done.reserve(done.size());
    for (const auto& file : done) {
      batch.in_flight.insert(file.idx);
      record.done.push_back(file.idx);
    }
    if (record.carried_failures) ++batch.batches_with_failures;

    BatchTaskInput input{batch.api,    batch.server_job_id, std::move(done), {},
                         batch.tuning, batch.batch_limit,   batch.sleeper};
    input.failed.reserve(failed_part.size());
    for (auto& [idx, code] : failed_part) input.failed.push_back({idx, std::move(code)});
    // The task owns the moved input. The loop then continues until the queue and the failures are
    // empty, or a stop ends the wait.
    const auto id = batch.batch_tasks.spawn(
        [input = std::move(input)](std::stop_token stop) { return complete_batch_task(input, stop); });
    batch.batch_files.emplace(id, std::move(record));
  }
}

}  // namespace tn::import
