// The job runner from start to end against the stand-in cloud: real scans, real encryption and
// uploads over loopback, the runner's waits on a fast manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "app/page_events.hpp"
#include "core/import/job_creation.hpp"
#include "tests/import/run_world.hpp"
#include "tests/support/stand_in_faults.hpp"
#include "tests/support/wait_for.hpp"

namespace tn::import {
namespace {

using namespace std::chrono_literals;
using namespace test_fixture;
using tn::test::Endpoint;
using tn::test::Fault;
using tn::test::fault;

// The progress states in order, with runs of the same state folded into one.
std::vector<std::string> folded_states(const RecordingSink& sink) {
  // Folds runs of a state: paused, paused, importing, importing, finishing becomes paused,
  // importing, finishing.
  std::vector<std::string> folded;
  for (const auto& state : sink.progress_states()) {
    if (folded.empty() || folded.back() != state) folded.push_back(state);
  }
  return folded;
}

// Requires exactly one done event, placed last and directly after a progress event in state
// finishing.
void expect_done_last(const RecordingSink& sink) {
  const auto events = sink.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, app::events::kImportDone);
  EXPECT_EQ(
      std::count_if(events.begin(), events.end(), [](const Event& e) { return e.name == app::events::kImportDone; }),
      1);
  // Checked before indexing size() - 2, so a log with only the done event cannot read out of
  // range.
  ASSERT_GE(events.size(), 2u);
  ASSERT_TRUE(events[events.size() - 2].progress());
  EXPECT_EQ(events[events.size() - 2].progress()->state, "finishing");
}

// Upload starter that runs the real upload and calls `before` with each request first.
UploadStarter watching(std::function<void(const UploadJob&)> before) {
  // before runs synchronously on the starter's thread before the upload task is built, so a test
  // sees each upload as it starts and can stop the run then.
  return [before](UploadJob job, std::shared_ptr<UploadConcurrency> concurrency, runtime::Semaphore::Permit permit,
                  runtime::Sleeper& sleeper, std::stop_token stop) {
    before(job);
    return upload_file_task(std::move(job), std::move(concurrency), std::move(permit), sleeper, stop);
  };
}

class JobRunnerE2E : public ::testing::Test {
 protected:
  RunWorld world;
};

TEST_F(JobRunnerE2E, ThousandFilesSomeInNestedZipsAllArriveOnce) {
  // 400 + 600 makes the 1000 files that added and the PUT count expect.
  world.make_job(400, 600);
  auto control = std::make_shared<RunControl>();
  const auto outcome = world.run(world.new_client(), control);
  ASSERT_TRUE(outcome.is_done()) << (outcome.error() ? outcome.error()->text() : "stopped");
  const auto& done = *outcome.done();
  EXPECT_EQ(done.job_id, world.job());
  EXPECT_EQ(done.added, 1000u);
  EXPECT_EQ(done.failed, 0u);
  EXPECT_TRUE(done.failures.empty());
  world.expect_all_verified();
  // tries 0 on every row means no upload was repeated.
  for (const auto& row : world.files()) EXPECT_EQ(row.tries, 0u) << row.rel_path;
  // Stored once each: one PUT per file.
  EXPECT_EQ(world.cloud().count(Endpoint::PutObject), 1000u);

  EXPECT_EQ(folded_states(world.sink()), (std::vector<std::string>{"importing", "finishing"}));
  expect_done_last(world.sink());
  const auto events = world.sink().events();
  ASSERT_TRUE(events.front().progress());
  // The first progress event carries no ETA.
  EXPECT_FALSE(events.front().progress()->eta_seconds);
  std::uint64_t last_done = 0;
  // While importing, total stays 1000 and done never falls.
  for (const auto& e : events) {
    if (!e.progress() || e.progress()->state != "importing") continue;
    EXPECT_EQ(e.progress()->total, 1000u);
    EXPECT_GE(e.progress()->done, last_done);
    last_done = e.progress()->done;
  }
  ASSERT_TRUE(events.back().done());
  EXPECT_EQ(*events.back().done(), (ImportDone{world.job(), 1000, 0, 0, {}, {}}));
  // The job's temporary folder is removed once the run ends.
  EXPECT_FALSE(std::filesystem::exists(world.job_temp()));
}

TEST_F(JobRunnerE2E, PausedRunAsksForNothingUntilResumed) {
  world.make_job(30, 0);
  auto control = std::make_shared<RunControl>();
  control->pause = true;
  auto client = world.new_client();
  // The task captures by reference, so it must be joined before world or client go away; the test
  // keeps going after failures to reach that join.
  auto task = runtime::spawn([&] { return world.run(client, control); });
  // On a failure the test goes on, so that the run is resumed and joined below.
  EXPECT_TRUE(tn::test::eventually([&] { return world.sink().count(app::events::kImportProgress, "paused") >= 5; }));
  // While paused the run still reports progress but asks the server for no tickets.
  EXPECT_EQ(world.cloud().count(Endpoint::Tickets), 0u);
  for (const auto& e : world.sink().events()) {
    ASSERT_TRUE(e.progress());
    EXPECT_EQ(e.progress()->done, 0u);
    EXPECT_EQ(e.progress()->total, 30u);
  }
  control->pause = false;
  auto outcome = task.join();
  ASSERT_TRUE(outcome && outcome->is_done());
  EXPECT_EQ(folded_states(world.sink()), (std::vector<std::string>{"paused", "importing", "finishing"}));
  world.expect_all_verified();
}

TEST_F(JobRunnerE2E, StopInThePassPausesTheJobAndANewRunFinishesIt) {
  world.make_job(100, 120);
  auto control = std::make_shared<RunControl>();
  std::stop_source stop;
  std::atomic<int> started{0};
  auto client = world.new_client();
  auto first = world.run(client, control, watching([&](const UploadJob&) {
                           // Uploads start on several threads, so the counter is atomic and only
                           // the starter that reaches 40 requests the stop.
                           if (++started == 40) stop.request_stop();
                         }),
                         stop.get_token());
  ASSERT_TRUE(first.is_stopped());
  EXPECT_EQ(world.job_state(), "paused");
  EXPECT_FALSE(std::filesystem::exists(world.job_temp()));
  EXPECT_EQ(world.sink().count(app::events::kImportDone), 0u);
  std::size_t moved = 0;
  for (const auto& row : world.files()) {
    // A stopped run leaves no file in the middle of an upload.
    EXPECT_NE(row.state, FileState::uploading) << row.rel_path;
    if (row.state != FileState::pending) ++moved;
  }
  EXPECT_GE(moved, 1u);
  // 100 + 120 = 220 files: at least one moved, but not all.
  EXPECT_LT(moved, 220u);

  // The same program runs the job again: the ZIP files are extracted anew.
  auto second = world.run(client, std::make_shared<RunControl>());
  ASSERT_TRUE(second.is_done()) << (second.error() ? second.error()->text() : "stopped");
  world.expect_all_verified();
}

TEST_F(JobRunnerE2E, RestartInTheMiddleOfARunLosesNothing) {
  world.make_job(80, 80);
  // The first run ends early: its second batch report is refused for good, so files are left
  // uploaded without a verdict.
  world.cloud().script(Endpoint::Complete, {Fault{}, Fault{}, fault([](Fault& f) { f.status = 404; })});
  auto first_client = world.new_client();
  auto first = world.run(first_client, std::make_shared<RunControl>());
  ASSERT_TRUE(first.is_error());
  EXPECT_EQ(world.job_state(), "importing");
  // A crash would also leave files in the middle of their upload.
  {
    auto db = world.store().lock();
    // Files 150 and 151 are marked uploading to play a crash mid-upload; the second run must take
    // them up again.
    ASSERT_TRUE(db.set_file_state(world.job(), 150, FileState::uploading));
    ASSERT_TRUE(db.set_file_state(world.job(), 151, FileState::uploading));
  }
  std::size_t uploaded = 0;
  for (const auto& row : world.files()) uploaded += row.state == FileState::uploaded;
  EXPECT_GE(uploaded, 1u);

  // After the restart the server job is made again; the stand-in makes a new one on every
  // creation where the maker's server extends the job, so the new client keeps the session.
  auto second_client = world.new_client();
  // The second client copies the first one's session for this job.
  second_client->put_job_session(world.job(), *first_client->job_session(world.job()));
  auto second = world.run(second_client, std::make_shared<RunControl>());
  ASSERT_TRUE(second.is_done()) << (second.error() ? second.error()->text() : "stopped");
  world.expect_all_verified();
  // Every one of the 80 + 80 files counts as added in the finishing run.
  EXPECT_EQ(second.done()->added, 160u);
}

TEST_F(JobRunnerE2E, RetryVerdictsUseUpTheTriesOfAFile) {
  world.make_job(12, 0);
  // File 3 gets five retry verdicts in a row; after five tries it is failed with local_tries_used
  // while the rest verify.
  world.cloud().script_verdicts(3, std::vector<tn::test::Verdict>(5, {"retry", std::nullopt}));
  auto outcome = world.run(world.new_client(), std::make_shared<RunControl>());
  ASSERT_TRUE(outcome.is_done()) << (outcome.error() ? outcome.error()->text() : "stopped");
  EXPECT_EQ(outcome.done()->failed, 1u);
  ASSERT_EQ(outcome.done()->failures.size(), 1u);
  EXPECT_EQ(outcome.done()->failures[0].reason, "local_tries_used");
  EXPECT_EQ(world.job_state(), "needs_retry");
  for (const auto& row : world.files()) {
    if (row.idx == 3) {
      EXPECT_EQ(row.state, FileState::failed);
      EXPECT_EQ(row.tries, 5u);
    } else {
      EXPECT_EQ(row.state, FileState::verified);
    }
  }
  // The failure reason is also kept in the store, keyed by file index.
  auto reasons = world.store().lock().load_fail_reasons(world.job());
  ASSERT_TRUE(reasons);
  EXPECT_EQ(reasons->at(3), "local_tries_used");
}

TEST_F(JobRunnerE2E, ServerFailuresOverSeveralStatusPages) {
  world.make_job(20, 0);
  // With two failures per page, the five bad files span three pages (2 + 2 + 1), hence at least
  // three status calls.
  world.cloud().set_failure_page_size(2);
  const std::set<std::int64_t> bad{1, 4, 9, 10, 17};
  for (auto idx : bad) world.cloud().script_verdicts(idx, {{"failed", "corrupt"}});
  auto outcome = world.run(world.new_client(), std::make_shared<RunControl>());
  ASSERT_TRUE(outcome.is_done()) << (outcome.error() ? outcome.error()->text() : "stopped");
  EXPECT_EQ(outcome.done()->failed, 5u);
  EXPECT_EQ(outcome.done()->failures.size(), 5u);
  EXPECT_GE(world.cloud().count(Endpoint::Status), 3u);
  EXPECT_EQ(world.job_state(), "needs_retry");
  for (const auto& row : world.files()) {
    EXPECT_EQ(row.state, bad.contains(row.idx) ? FileState::failed : FileState::verified) << row.idx;
  }
}

TEST_F(JobRunnerE2E, ThrottledTicketRequestsAreWaitedOut) {
  world.make_job(10, 0);
  // Twenty throttled ticket replies give twenty waiting events, and then the run goes on.
  world.cloud().script(Endpoint::Tickets, std::vector<Fault>(20, fault([](Fault& f) { f.status = 429; })));
  auto outcome = world.run(world.new_client(), std::make_shared<RunControl>());
  ASSERT_TRUE(outcome.is_done()) << (outcome.error() ? outcome.error()->text() : "stopped");
  EXPECT_EQ(world.sink().count(app::events::kImportProgress, "waiting"), 20u);
  world.expect_all_verified();
}

TEST_F(JobRunnerE2E, TheTwentyFirstThrottledTicketRequestEndsTheRun) {
  world.make_job(3, 0);
  // One more throttled reply than the previous test ends the run with the 429 error and leaves the
  // job importing.
  world.cloud().script(Endpoint::Tickets, std::vector<Fault>(21, fault([](Fault& f) { f.status = 429; })));
  auto outcome = world.run(world.new_client(), std::make_shared<RunControl>());
  ASSERT_TRUE(outcome.is_error());
  ASSERT_TRUE(outcome.error()->api_error());
  EXPECT_EQ(outcome.error()->api_error()->status, 429);
  EXPECT_EQ(world.job_state(), "importing");
}

TEST_F(JobRunnerE2E, OfflineTicketRequestsAreWaitedOutWithoutCount) {
  world.make_job(5, 0);
  auto client = world.new_client();
  // The server job is made against the live base, so only later requests meet the closed port.
  ASSERT_TRUE(create_server_job(*client, world.store(), world.job()));
  // Nothing listens on the base now.
  const auto live = world.cloud().base();
  client->set_session(std::string(RunWorld::kToken), "http://127.0.0.1:" + std::to_string(tn::test::closed_port()));
  auto task = runtime::spawn([&] { return world.run(client, std::make_shared<RunControl>()); });
  // 25 waiting events exceed the 20 allowed for throttling, showing that offline waits are not
  // counted.
  EXPECT_TRUE(tn::test::eventually([&] { return world.sink().count(app::events::kImportProgress, "waiting") >= 25; }));
  // Pointing the client back at the live base lets the spawned run finish.
  client->set_session(std::string(RunWorld::kToken), live);
  auto outcome = task.join();
  ASSERT_TRUE(outcome && outcome->is_done());
  world.expect_all_verified();
}

TEST_F(JobRunnerE2E, ThrottledBatchReportsAreRetried) {
  world.make_job(120, 0);
  world.cloud().script(Endpoint::Complete, std::vector<Fault>(6, fault([](Fault& f) { f.status = 429; })));
  auto outcome = world.run(world.new_client(), std::make_shared<RunControl>());
  ASSERT_TRUE(outcome.is_done()) << (outcome.error() ? outcome.error()->text() : "stopped");
  world.expect_all_verified();
}

TEST_F(JobRunnerE2E, AServerThatIsNotFinishedEndsStillChecking) {
  world.make_job(6, 6);
  // The server hands out nothing, so the loop ends with every file still to send there; its
  // polls keep reporting files in checking until the wait limit.
  Fault nothing;
  nothing.status = 200;
  nothing.body = R"({"items":[]})";
  nothing.skip_handler = true;
  // The ticket reply is an empty items list, so nothing is ever uploaded.
  world.cloud().script(Endpoint::Tickets, {nothing});
  api::Counts checking;
  checking.total = 12;
  checking.to_link = 5;
  checking.checking = 3;
  // 80 scripted replies outnumber the 64 polls made, so the script never runs dry before the
  // limit.
  world.cloud().script_complete_counts(std::vector<std::pair<api::Counts, bool>>(80, {checking, false}));
  auto outcome = world.run(world.new_client(), std::make_shared<RunControl>());
  ASSERT_TRUE(outcome.is_error());
  EXPECT_TRUE(outcome.error()->is(import::ImportError::Kind::StillChecking));
  // Polls 2, 4, 8 and then 15 s apart: the one at 914 s is past the 900 s limit.
  EXPECT_EQ(world.cloud().count(Endpoint::Complete), 64u);
  // Giving up while the server is still checking pauses the job, clears its temporary folder and
  // sends no done event.
  EXPECT_EQ(world.job_state(), "paused");
  EXPECT_FALSE(std::filesystem::exists(world.job_temp()));
  EXPECT_EQ(world.sink().count(app::events::kImportDone), 0u);
  EXPECT_EQ(folded_states(world.sink()), std::vector<std::string>{"finishing"});
}

TEST_F(JobRunnerE2E, ALocallyMissingFileIsReportedAndTheJobNeedsARetry) {
  world.make_job(8, 0);
  const auto victim = world.items().at(5);
  // The file behind item 5 is deleted before the run, so reading it fails.
  std::filesystem::remove(std::get<scan::FileOrigin::File>(victim.origin.value).path);
  auto outcome = world.run(world.new_client(), std::make_shared<RunControl>());
  ASSERT_TRUE(outcome.is_done()) << (outcome.error() ? outcome.error()->text() : "stopped");
  EXPECT_EQ(outcome.done()->failed, 1u);
  ASSERT_EQ(outcome.done()->failures.size(), 1u);
  EXPECT_EQ(outcome.done()->failures[0].rel_path, victim.rel_path);
  // The missing file is reported under its own relative path with reason local_missing.
  EXPECT_EQ(outcome.done()->failures[0].reason, "local_missing");
  EXPECT_EQ(world.job_state(), "needs_retry");
}

}  // namespace
}  // namespace tn::import
