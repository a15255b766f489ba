// The runner's loop against the stand-in cloud with uploads that never touch the network: the
// ticket passes, batches, verdicts, finishing and the end states, each failure of an upload
// told by a scripted outcome.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "app/page_events.hpp"
#include "core/import/job_creation.hpp"
#include "core/import/job_runner.hpp"
#include "tests/import/fast_clock.hpp"
#include "tests/import/job_fixture.hpp"
#include "tests/import/recording_sink.hpp"
#include "tests/support/stand_in_cloud.hpp"
#include "tests/support/wait_for.hpp"

namespace tn::import {
namespace {

using namespace std::chrono_literals;
using namespace test_fixture;
using tn::test::Endpoint;
using tn::test::Fault;
using tn::test::Verdict;

// Uploads that end as scripted per file (Uploaded when nothing is scripted), writing the state
// the real upload would write.
class ScriptedUploads {
 public:
  // Outcomes are appended to that file's queue; each later upload of the file consumes one from
  // the front.
  void script(std::int64_t idx, std::vector<UploadOutcome> outcomes) {
    std::lock_guard lock(mutex_);
    for (auto& o : outcomes) scripts_[idx].push_back(std::move(o));
  }
  // Zero for a file that was never started.
  std::size_t calls(std::int64_t idx) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(idx);
    return it == calls_.end() ? 0 : it->second;
  }
  std::size_t total_calls() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [idx, c] : calls_) n += c;
    return n;
  }

  // The returned starter captures `this`, so this object must outlive every run that uses it.
  UploadStarter starter() {
    return [this](UploadJob job, std::shared_ptr<UploadConcurrency>, runtime::Semaphore::Permit permit,
                  runtime::Sleeper&, std::stop_token) {
      const auto idx = job.ticket.idx;
      // The default when nothing is scripted: an upload whose ETag is "etag-" followed by the
      // index, e.g. etag-7.
      UploadOutcome outcome{UploadOutcome::Uploaded{"etag-" + std::to_string(idx)}};
      {
        std::lock_guard lock(mutex_);
        // The call is counted even when a stop later replaces the outcome.
        ++calls_[idx];
        auto& queue = scripts_[idx];
        if (!queue.empty()) {
          outcome = std::move(queue.front());
          // Each scripted outcome is used once, in the order given.
          queue.erase(queue.begin());
        }
      }
      // The stop check comes after the queue pop, so a scripted outcome is consumed even on a
      // stopped run.
      if (job.run_stop.stop_requested()) outcome = UploadOutcome{UploadOutcome::Stopped{}};
      // Uploaded maps to uploaded and Failed to failed; every other outcome (Pending,
      // StorageUnreachable, Stopped and the rest) leaves the file pending.
      FileState state = FileState::pending;
      if (outcome.is<UploadOutcome::Uploaded>()) state = FileState::uploaded;
      if (outcome.is<UploadOutcome::Failed>()) state = FileState::failed;
      (void)job.store.lock().set_file_state(job.client_job_id, idx, state);
      // The permit handed to the starter is given back before the result is returned.
      permit.release();
      return UploadTaskResult{idx, std::move(outcome)};
    };
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::int64_t, std::vector<UploadOutcome>> scripts_;
  std::map<std::int64_t, std::size_t> calls_;
};

// Declaration order is also initialisation order: sandbox comes before store, which the
// constructor opens inside it, and cloud comes before the client built from its address.
class RunLoop : public ::testing::Test {
 protected:
  RunLoop() : store(open_store(sandbox)) {
    cloud.set_token("token");
    insert_job(store, job, plain_items(files));
    auto http = http::HttpClient::build(tn::test::stand_in_http_settings());
    client = std::make_shared<api::ApiClient>(api::ApiTuning{}, *http, cloud.base());
    client->set_session("token", std::nullopt);
    // No object is really stored: the server takes every reported file unless told otherwise.
    for (int i = 0; i < files; ++i) cloud.script_verdicts(i, {{"verified", std::nullopt}});
  }

  // The fast clock stands in for every wait and the scripted starter for every upload. The
  // fixture's stop token lets a test end the run from another thread.
  RunOutcome run() {
    RunEnvironment environment;
    environment.sleeper = &fast.clock();
    environment.temp_root = sandbox.path("tmp");
    environment.upload = uploads.starter();
    return run_import_job(client, store, job, sink, control, std::move(environment), stop.get_token());
  }
  // value() throws if loading fails, which turns a store error into a test error.
  std::vector<FileRow> rows() { return store.lock().load_files(job).value(); }
  std::string job_state() { return std::string(job_state_word(store.lock().load_job(job).value()->state)); }

  static constexpr int files = 30;
  tn::test::Sandbox sandbox;
  tn::test::StandInCloud cloud;
  JobStore store;
  std::string job = "job-1";
  std::shared_ptr<api::ApiClient> client;
  FastClock fast;
  ScriptedUploads uploads;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<RunControl> control = std::make_shared<RunControl>();
  std::stop_source stop;
};

// Each of the 30 files is uploaded exactly once and ends verified; the job finishes and the last
// event sent is the done event.
TEST_F(RunLoop, EveryFileUploadedReportedAndVerified) {
  const auto outcome = run();
  ASSERT_TRUE(outcome.is_done()) << (outcome.error() ? outcome.error()->text() : "stopped");
  EXPECT_EQ(outcome.done()->added, static_cast<std::uint64_t>(files));
  EXPECT_EQ(uploads.total_calls(), static_cast<std::size_t>(files));
  for (const auto& row : rows()) EXPECT_EQ(row.state, FileState::verified);
  EXPECT_EQ(job_state(), "finished");
  EXPECT_EQ(sink->events().back().name, app::events::kImportDone);
}

Fault with_body(std::string body) {
  Fault f;
  f.status = 200;
  f.body = std::move(body);
  f.skip_handler = true;
  return f;
}

// Files 1 and 2 are failed (1 with the reason "stalled"), 3 is uploaded and 4 is mid-upload. The
// run must report 1, 2 and 3 before it asks for its first tickets.
TEST_F(RunLoop, EarlierRunsAreTakenUpBeforeTheFirstTicketRequest) {
  {
    auto db = store.lock();
    ASSERT_TRUE(db.set_file_state(job, 1, FileState::failed));
    ASSERT_TRUE(db.set_fail_reasons(job, std::vector<std::pair<std::int64_t, std::string>>{{1, "stalled"}}));
    ASSERT_TRUE(db.set_file_state(job, 2, FileState::failed));
    ASSERT_TRUE(db.set_file_state(job, 3, FileState::uploaded));
    ASSERT_TRUE(db.set_file_state(job, 4, FileState::uploading));
  }
  const auto outcome = run();
  ASSERT_TRUE(outcome.is_done()) << (outcome.error() ? outcome.error()->text() : "stopped");

  const auto requests = cloud.requests();
  auto first_tickets =
      std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.endpoint == Endpoint::Tickets; });
  ASSERT_NE(first_tickets, requests.end());
  auto first_report =
      std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.endpoint == Endpoint::Complete; });
  // The requests are kept in the order received, so comparing iterators shows the report came
  // first.
  ASSERT_LT(first_report, first_tickets);
  // File 3 is reported done with an empty ETag. Files 1 and 2 are reported as local_failed, which
  // replaces the stored "stalled".
  EXPECT_EQ(
      nlohmann::json::parse(first_report->body),
      nlohmann::json::parse(
          R"({"done":[{"etag":"","idx":3}],"failed":[{"idx":1,"reason":"local_failed"},{"idx":2,"reason":"local_failed"}]})"));

  EXPECT_EQ(uploads.calls(1), 0u);
  EXPECT_EQ(uploads.calls(2), 0u);
  EXPECT_EQ(uploads.calls(3), 0u);
  // Only file 4 is started, so the "uploading" state was put back to pending rather than counted
  // as done or failed.
  EXPECT_EQ(uploads.calls(4), 1u);  // requeued from "uploading"
  EXPECT_EQ(outcome.done()->failed, 2u);
  EXPECT_EQ(job_state(), "needs_retry");
  auto reasons = store.lock().load_fail_reasons(job).value();
  EXPECT_EQ(reasons.at(1), "local_failed");
}

TEST_F(RunLoop, StorageOutOfReachInEveryPassFailsAtTheTenthAnsweredRequest) {
  // 20 unreachable outcomes are scripted, more than the 10 calls the runner makes, so a success
  // never masks the limit.
  uploads.script(7, std::vector<UploadOutcome>(20, UploadOutcome{UploadOutcome::StorageUnreachable{}}));
  // The stand-in hands out only waiting files; file 7 stays waiting there until reported.
  const auto outcome = run();
  ASSERT_TRUE(outcome.is_done()) << (outcome.error() ? outcome.error()->text() : "stopped");
  EXPECT_EQ(uploads.calls(7), 10u);
  ASSERT_EQ(outcome.done()->failures.size(), 1u);
  EXPECT_EQ(outcome.done()->failures[0].reason, "local_send_failed");
  for (const auto& row : rows()) {
    EXPECT_EQ(row.state, row.idx == 7 ? FileState::failed : FileState::verified) << row.idx;
  }
  // Every pass after the first names the file again.
  const auto tickets = cloud.requests(Endpoint::Tickets);
  ASSERT_GE(tickets.size(), 10u);
  // The first pass asks with an empty body; the next one names the file still waiting.
  EXPECT_EQ(tickets[0].body, "{}");
  EXPECT_EQ(tickets[1].body, R"({"idx":[7]})");
}

TEST_F(RunLoop, PendingFileIsNamedInTheNextRequestAtOnce) {
  // One pending outcome, then the default success, so the file goes up on its second call.
  uploads.script(5, {UploadOutcome{UploadOutcome::Pending{}}});
  const auto outcome = run();
  ASSERT_TRUE(outcome.is_done());
  const auto tickets = cloud.requests(Endpoint::Tickets);
  ASSERT_GE(tickets.size(), 2u);
  EXPECT_EQ(tickets[1].body, R"({"idx":[5]})");
  EXPECT_EQ(uploads.calls(5), 2u);
}

TEST_F(RunLoop, ServerOfferingOnlyLocallyFailedFilesEndsTheLoop) {
  uploads.script(4, {UploadOutcome{UploadOutcome::Failed{"local_missing"}}});
  const std::string offer =
      R"({"items":[{"idx":4,"aadObjectId":"o","encryptedSize":47,"putUrl":"http://127.0.0.1:1/x"}]})";
  // The first ticket request is answered normally; the second offers only file 4 again, with a URL
  // that is never fetched because uploads here are scripted.
  cloud.script(Endpoint::Tickets, {Fault{}, with_body(offer)});
  const auto outcome = run();
  ASSERT_TRUE(outcome.is_done()) << (outcome.error() ? outcome.error()->text() : "stopped");
  // Only two ticket requests are made: after an offer of nothing but locally failed files, the
  // loop stops instead of asking again.
  EXPECT_EQ(cloud.count(Endpoint::Tickets), 2u);
  EXPECT_EQ(uploads.calls(4), 1u);
  EXPECT_EQ(outcome.done()->failed, 1u);
  ASSERT_EQ(outcome.done()->failures.size(), 1u);
  EXPECT_EQ(outcome.done()->failures[0].reason, "local_missing");
  EXPECT_EQ(job_state(), "needs_retry");
}

TEST_F(RunLoop, StopWhilePausedEndsTheRunPaused) {
  // The run starts paused on another thread; at least three "paused" progress events show it is
  // idling in its pause loop before the stop arrives.
  control->pause = true;
  auto task = runtime::spawn([&] { return run(); });
  // On a failure the test goes on, so that the run is stopped and joined below.
  EXPECT_TRUE(tn::test::eventually([&] { return sink->count(app::events::kImportProgress, "paused") >= 3; }));
  stop.request_stop();
  auto outcome = task.join();
  ASSERT_TRUE(outcome && outcome->is_stopped());
  EXPECT_EQ(job_state(), "paused");
  // A paused run never requests tickets and never sends a done event.
  EXPECT_EQ(cloud.count(Endpoint::Tickets), 0u);
  EXPECT_EQ(sink->count(app::events::kImportDone), 0u);
}

TEST_F(RunLoop, RefusedJobCreationEndsWithThePlanRefusal) {
  // A plan refusal becomes a failed error with code plan_limit, the refusal's message and status
  // 402; the job stays in review.
  cloud.refuse_jobs(api::Refused{"plan_limit", 30, 10, "free", "Your plan is full."});
  const auto outcome = run();
  ASSERT_TRUE(outcome.is_error());
  ASSERT_TRUE(outcome.error()->api_error());
  EXPECT_EQ(*outcome.error()->api_error(), api::ApiError::failed("plan_limit", "Your plan is full.", 402));
  EXPECT_EQ(job_state(), "review");
}

TEST_F(RunLoop, DeletedJobIsNotFound) {
  // The job exists on the server, but deleting it locally makes the run end with NotFound.
  ASSERT_TRUE(create_server_job(*client, store, job));
  ASSERT_TRUE(store.lock().delete_job(job));
  const auto outcome = run();
  ASSERT_TRUE(outcome.is_error());
  EXPECT_TRUE(outcome.error()->is(import::ImportError::Kind::NotFound));
}

TEST_F(RunLoop, SignedOutTicketRequestEndsTheRunWithoutWaiting) {
  // A 401 answer to the ticket request ends the run with signed_out at once: no "waiting" progress
  // is sent and the job stays importing.
  cloud.script(Endpoint::Tickets, {[] {
                 Fault f;
                 f.status = 401;
                 f.skip_handler = true;
                 return f;
               }()});
  const auto outcome = run();
  ASSERT_TRUE(outcome.is_error());
  EXPECT_EQ(*outcome.error()->api_error(), api::ApiError::signed_out());
  EXPECT_EQ(sink->count(app::events::kImportProgress, "waiting"), 0u);
  EXPECT_EQ(job_state(), "importing");
}

}  // namespace
}  // namespace tn::import
