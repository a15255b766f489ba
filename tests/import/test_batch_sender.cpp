#include "core/import/batch_sender.hpp"

#include "core/import/job_creation.hpp"

#include <gtest/gtest.h>

#include "tests/import/job_fixture.hpp"
#include "tests/support/recording_sleeper.hpp"
#include "tests/support/stand_in_cloud.hpp"
#include "tests/support/stand_in_faults.hpp"

namespace tn::import {
namespace {

using namespace std::chrono_literals;
using namespace test_fixture;
using tn::test::Endpoint;
using tn::test::Fault;
using tn::test::fault;
using tn::test::RecordingSleeper;

class BatchSender : public ::testing::Test {
 protected:
  BatchSender() : store(open_store(sandbox)) {
    cloud.set_token("token");
    insert_job(store, job, plain_items(300));
    auto http = http::HttpClient::build(tn::test::stand_in_http_settings());
    client = std::make_shared<api::ApiClient>(api::ApiTuning{}, *http, cloud.base());
    client->set_session("token", std::nullopt);
    auto created = create_server_job(*client, store, job);
    // Every test needs a server job id. Failing here throws out of the fixture constructor, which
    // fails the test before its body runs.
    if (!created || !created->accepted()) throw std::runtime_error("no server job");
    server_job_id = client->job_session(job)->server_job_id;
  }

  BatchTaskInput task_input(std::vector<api::DoneFile> done) {
    // The input shares the fixture's limit and recording sleeper, so a test can read the waits and
    // the limit changes after the call returns.
    return BatchTaskInput{client->connection(), server_job_id, std::move(done), {}, api::ApiTuning{}, limit, &sleeper};
  }
  std::unique_ptr<BatchState> state() {
    // Real ticks: the waits end as soon as a batch task does.
    return new_batch_state(client->connection(), server_job_id, api::ApiTuning{}, stop.get_token(),
                           runtime::system_sleeper());
  }

  tn::test::Sandbox sandbox;
  tn::test::StandInCloud cloud;
  JobStore store;
  std::string job = "job-1";
  std::shared_ptr<api::ApiClient> client;
  std::string server_job_id;
  RecordingSleeper sleeper;
  std::shared_ptr<BatchLimit> limit = std::make_shared<BatchLimit>();
  std::stop_source stop;
  RunFailures failures;
  std::deque<std::int64_t> ticket_queue;
};

TEST_F(BatchSender, ServerErrorsAreRetriedWithDoublingWaits) {
  // Three scripted 500s, and then the unscripted fourth call succeeds. That gives four calls and
  // waits of 1, 2 and 4 s. The success adds one to the streak and leaves the limit at 2.
  cloud.script(Endpoint::Complete, std::vector<Fault>(3, fault([](Fault& f) { f.status = 500; })));
  auto reply = complete_batch_task(task_input({}), {});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(cloud.count(Endpoint::Complete), 4u);
  EXPECT_EQ(sleeper.sleeps(), (std::vector<runtime::Clock::duration>{1s, 2s, 4s}));
  EXPECT_EQ(limit->limit(), 2u);
  EXPECT_EQ(limit->streak(), 1u);
}

TEST_F(BatchSender, ThrottlingWaitsTwoSecondsAndHalvesTheLimit) {
  cloud.script(Endpoint::Complete, {fault([](Fault& f) { f.status = 429; })});
  auto reply = complete_batch_task(task_input({}), {});
  ASSERT_TRUE(reply);
  // One 429 gives a single 2 s wait and halves the limit from 2 to 1. The later success still
  // counts one in the streak.
  EXPECT_EQ(sleeper.sleeps(), (std::vector<runtime::Clock::duration>{2s}));
  EXPECT_EQ(limit->limit(), 1u);
  EXPECT_EQ(limit->streak(), 1u);
}

TEST_F(BatchSender, NotFoundIsNotRetried) {
  cloud.script(Endpoint::Complete, {fault([](Fault& f) { f.status = 404; })});
  auto reply = complete_batch_task(task_input({}), {});
  // A 404 is returned as the error at once, after a single call.
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().status, 404);
  EXPECT_EQ(cloud.count(Endpoint::Complete), 1u);
}

TEST_F(BatchSender, TwentyRetriesThenTheTaskGivesUp) {
  cloud.script(Endpoint::Complete, std::vector<Fault>(21, fault([](Fault& f) { f.status = 502; })));
  auto reply = complete_batch_task(task_input({}), {});
  ASSERT_FALSE(reply);
  // 21 scripted 502s give 21 calls with 20 waits between them, the last wait being 30 s. The task
  // then returns an error.
  EXPECT_EQ(cloud.count(Endpoint::Complete), 21u);
  EXPECT_EQ(sleeper.sleeps().size(), 20u);
  EXPECT_EQ(sleeper.sleeps().back(), 30s);
}

TEST_F(BatchSender, TwoHundredFailuresABatchWrittenBeforeTheyAreSent) {
  // 250 failures and no done files. They are sent as one request of 200 and one of 50, all 250
  // reasons are stored, and nothing is left unreported.
  for (int i = 0; i < 250; ++i) note_failure(failures, i, kLocalMissing);
  auto batch = state();
  std::vector<DoneEntry> queue;
  auto sent = send_batch(job, store, *batch, {}, queue, failures, ticket_queue, true);
  ASSERT_TRUE(sent);
  const auto calls = cloud.requests(Endpoint::Complete);
  ASSERT_EQ(calls.size(), 2u);
  auto first = nlohmann::json::parse(calls[0].body);
  auto second = nlohmann::json::parse(calls[1].body);
  EXPECT_EQ(first.at("done"), nlohmann::json::array());
  EXPECT_EQ(first.at("failed").size() + second.at("failed").size(), 250u);
  // Either request may carry the 200, so the test accepts both orders.
  EXPECT_TRUE(first.at("failed").size() == 200u || second.at("failed").size() == 200u);
  auto reasons = store.lock().load_fail_reasons(job);
  ASSERT_TRUE(reasons);
  EXPECT_EQ(reasons->size(), 250u);
  EXPECT_TRUE(failures.unreported.empty());
  EXPECT_EQ(batch->batches_with_failures, 0u);
}

TEST_F(BatchSender, DoneFilesGoInBatchesOfFiftyAndLeaveInFlightWhenClosed) {
  auto batch = state();
  std::vector<DoneEntry> queue;
  // 120 done entries give three Complete calls. After the send returns, the queue, the in-flight
  // set and the task list are all empty.
  for (int i = 0; i < 120; ++i) queue.emplace_back(i, "");
  auto sent = send_batch(job, store, *batch, {}, queue, failures, ticket_queue, true);
  ASSERT_TRUE(sent);
  EXPECT_EQ(cloud.count(Endpoint::Complete), 3u);
  EXPECT_TRUE(queue.empty());
  EXPECT_TRUE(batch->in_flight.empty());
  EXPECT_TRUE(batch->batch_tasks.empty());
}

TEST_F(BatchSender, AFinalErrorEndsTheSendWhenReaped) {
  cloud.script(Endpoint::Complete, {fault([](Fault& f) { f.status = 404; })});
  auto batch = state();
  std::vector<DoneEntry> queue{{1, ""}};
  auto sent = send_batch(job, store, *batch, {}, queue, failures, ticket_queue, true);
  // The 404 from the batch task comes back from send_batch as an API error that keeps the status.
  ASSERT_FALSE(sent);
  ASSERT_TRUE(sent.error().api_error());
  EXPECT_EQ(sent.error().api_error()->status, 404);
}

TEST_F(BatchSender, StopEndsAFlushWaitEarly) {
  // A batch that the server keeps answering late: the flush returns once stop is set.
  cloud.script(Endpoint::Complete, {[] {
                 Fault f;
                 f.delay_head = 60s;  // never answers while the test runs
                 return f;
               }()});
  auto batch = state();
  std::vector<DoneEntry> queue{{1, ""}};
  // Stop is requested before the send. The wait for the stalled task therefore ends at once with
  // success, and the task is still in the state.
  stop.request_stop();
  auto sent = send_batch(job, store, *batch, {}, queue, failures, ticket_queue, true);
  ASSERT_TRUE(sent);
  EXPECT_EQ(batch->batch_tasks.size(), 1u);  // still running; dropping the state cancels it
}

}  // namespace
}  // namespace tn::import
