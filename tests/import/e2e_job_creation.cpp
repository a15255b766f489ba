// Job creation against the stand-in cloud: the NDJSON it sends byte for byte, what an acceptance
// stores (the server job and its session), refusals, replies that do not read, and failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/api/api_client.hpp"
#include "core/import/job_creation.hpp"
#include "tests/import/job_fixture.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/stand_in_cloud.hpp"

namespace tn::import {
namespace {

using test::Endpoint;
using test::Fault;
using namespace std::chrono_literals;

// The hash is a fixed 64-character text and the origin path varies only with the size; the tests
// need only the path, hash and size to appear in the request.
scan::ScanItem item(std::string rel_path, std::uint64_t size) {
  return {std::move(rel_path), std::string(64, 'a'), scan::FileOrigin::file("/x/" + std::to_string(size)), size};
}

// Member order matters: cloud comes before client, whose initializer reads cloud.base(), and
// sandbox before store, which is opened inside it.
class JobCreation : public ::testing::Test {
 protected:
  // Signs the client in, so requests carry a token; the failure test clears it to check the
  // signed-out path.
  JobCreation() { client.set_session("test-token", std::nullopt); }

  static std::shared_ptr<const http::HttpClient> test_http() {
    http::HttpSettings settings = tn::test::stand_in_http_settings();
    settings.connect = 2s;
    settings.read = 5s;
    return *http::HttpClient::build(settings);
  }
  // A fatal failure inside a helper only returns from the helper, not the test, so callers carry
  // on after a failed insert.
  void store_job(const std::string& id, std::string root_name, bool keep_root, std::vector<scan::ScanItem> items) {
    ASSERT_TRUE(store.lock().insert_scanned_job(id, "/x", root_name, "{}", keep_root, items));
  }
  // Both value() calls throw if the load fails or the job is absent, so such a test fails with an
  // exception rather than an expectation.
  std::optional<std::string> stored_server_id(const std::string& id) {
    return store.lock().load_job(id).value().value().server_job_id;
  }
  // std::get throws if the creation was refused, since only an acceptance holds a server job id.
  std::string accepted_job(const std::string& client_job_id) {
    store_job(client_job_id, "Root", false, {item("a.pes", 10)});
    auto outcome = create_server_job(client, store, client_job_id);
    EXPECT_TRUE(outcome && outcome->accepted());
    return std::get<CreateJobOutcome::Accepted>(outcome->value).server_job_id;
  }

  tn::test::StandInCloud cloud;
  tn::test::Sandbox sandbox;
  JobStore store = test_fixture::open_store(sandbox);
  api::ApiClient client{api::ApiTuning{}, test_http(), cloud.base()};
};

TEST_F(JobCreation, JobCreationSendsTheNdjsonByteForByte) {
  // The root name tests escaping: the quote becomes \" and the backslash \\, while the UTF-8 bytes
  // of é pass through unchanged.
  store_job("c1", "My \"Designs\" \\ caf\xc3\xa9", true, {item("a/b.pes", 1024), item("c.jef", 0)});
  store_job("c2", "Plain", false, {});
  ASSERT_TRUE(create_server_job(client, store, "c1"));
  ASSERT_TRUE(create_server_job(client, store, "c2"));
  const auto log = cloud.requests(Endpoint::CreateJob);
  ASSERT_EQ(log.size(), 2u);
  const std::string sha(64, 'a');
  // First comes a header line with clientJobId, keepRoot and rootName, then one line per file with
  // relPath, sha256 and size, each ending in a newline, the last included.
  EXPECT_EQ(log[0].body,
            "{\"clientJobId\":\"c1\",\"keepRoot\":true,\"rootName\":\"My \\\"Designs\\\" \\\\ caf\xc3\xa9\"}\n"
            "{\"relPath\":\"a/b.pes\",\"sha256\":\"" +
                sha +
                "\",\"size\":1024}\n"
                "{\"relPath\":\"c.jef\",\"sha256\":\"" +
                sha + "\",\"size\":0}\n");
  // keepRoot is left out when false, and a job with no files sends only the header line.
  EXPECT_EQ(log[1].body, "{\"clientJobId\":\"c2\",\"rootName\":\"Plain\"}\n");
  EXPECT_EQ(log[0].header("content-type"), "application/x-ndjson");
  EXPECT_EQ(log[0].header("content-length"), std::to_string(log[0].body.size()));
}

TEST_F(JobCreation, AcceptanceStoresTheServerJobAndItsSession) {
  store_job("c1", "Root", false, {item("a.pes", 10), item("b.pes", 32)});
  const auto outcome = create_server_job(client, store, "c1");
  ASSERT_TRUE(outcome);
  const auto& accepted = std::get<CreateJobOutcome::Accepted>(outcome->value);
  EXPECT_EQ(accepted.files, 2u);
  // bytes is the sum of the file sizes: 10 + 32 = 42.
  EXPECT_EQ(accepted.bytes, 42u);
  EXPECT_EQ(accepted.plan, "maker");
  EXPECT_EQ(stored_server_id("c1"), accepted.server_job_id);
  const auto session = client.job_session("c1");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->server_job_id, accepted.server_job_id);
  EXPECT_EQ(session->data_key, cloud.job(accepted.server_job_id)->data_key);
  EXPECT_EQ(session->chunk_size, 65536u);
}

TEST_F(JobCreation, SessionsAreKeptPerClientJobAndReplacedByALaterCreation) {
  store_job("c1", "Root", false, {item("a.pes", 1)});
  store_job("c2", "Root", false, {item("a.pes", 1)});
  ASSERT_TRUE(create_server_job(client, store, "c1"));
  ASSERT_TRUE(create_server_job(client, store, "c2"));
  const auto first = client.job_session("c1");
  EXPECT_NE(first->server_job_id, client.job_session("c2")->server_job_id);
  // Creating again for c1 replaces both its session and its stored server id, and leaves c2
  // untouched.
  ASSERT_TRUE(create_server_job(client, store, "c1"));
  const auto second = client.job_session("c1");
  EXPECT_NE(second->server_job_id, first->server_job_id);
  EXPECT_EQ(stored_server_id("c1"), second->server_job_id);
  EXPECT_FALSE(first->server_job_id.empty());  // an earlier holder keeps its session intact
  EXPECT_EQ(client.job_session("unknown"), nullptr);
}

// Refusals arrive either as an object or as a five-element array in the order code, needed,
// available, plan, message, and both read into the same Refused value. Neither touches the stored
// id or the session left by the earlier acceptance.
TEST_F(JobCreation, RefusalsInObjectAndArrayFormLeaveTheJobAsItWas) {
  const std::string earlier = accepted_job("c1");
  const api::Refused refusal{"quota", 10, 5, "free", "Too big."};
  cloud.refuse_jobs(refusal);
  auto outcome = create_server_job(client, store, "c1");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->value, (CreateJobOutcome{refusal}.value));
  cloud.refuse_jobs(std::nullopt);
  cloud.script(Endpoint::CreateJob, {Fault::answer(200, R"(["quota",10,5,"free","Too big."])")});
  outcome = create_server_job(client, store, "c1");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->value, (CreateJobOutcome{refusal}.value));
  EXPECT_EQ(stored_server_id("c1"), earlier);
  EXPECT_EQ(client.job_session("c1")->server_job_id, earlier);
}

TEST_F(JobCreation, CreationRepliesThatDoNotReadAreBadAnswers) {
  // Every case shares these counts; each body differs only in ok, dataKey and chunkSize.
  const std::string counts = R"("counts":{"total":1,"toSend":1,"toLink":0,"verified":0,"failed":0})";
  const std::string ok = R"({"ok":true,"jobId":"s","plan":"p",)" + counts;
  struct {
    const char* name;
    std::string body;
    bool accepted;
  } cases[] = {
      {"ok without chunkSize", ok + R"(,"dataKey":"QUJD"})", false},
      {"ok as a string", R"({"ok":"true","jobId":"s"})", false},
      {"ok with refusal keys but false", R"({"ok":false,"code":"c","needed":1,"available":0,"plan":"p","message":"m"})",
       true},
      {"bad base64 character", ok + R"(,"dataKey":"QU*D","chunkSize":65536})", false},
      {"missing padding", ok + R"(,"dataKey":"QQ","chunkSize":65536})", false},
      {"sixteen byte key", ok + R"(,"dataKey":"AAAAAAAAAAAAAAAAAAAAAA==","chunkSize":65536})", true},
      {"chunk size 1023", ok + R"(,"dataKey":"","chunkSize":1023})", false},
      {"chunk size 1024", ok + R"(,"dataKey":"","chunkSize":1024})", true},
      {"chunk size 64 MiB", ok + R"(,"dataKey":"","chunkSize":67108864})", true},
      {"chunk size above 64 MiB", ok + R"(,"dataKey":"","chunkSize":67108865})", false},
      {"chunk size with fraction", ok + R"(,"dataKey":"","chunkSize":65536.0})", false},
      {"repeated key keeps the last", ok + R"(,"dataKey":"","chunkSize":1,"chunkSize":2048})", true},
  };
  // One job serves every case; accepted cases change its stored id, so before is read again each
  // time.
  store_job("c1", "Root", false, {item("a.pes", 1)});
  for (const auto& c : cases) {
    cloud.script(Endpoint::CreateJob, {Fault::answer(200, c.body)});
    const auto before = stored_server_id("c1");
    const auto outcome = create_server_job(client, store, "c1");
    if (c.accepted) {
      EXPECT_TRUE(outcome) << c.name;
    } else {
      // A reply that does not read must leave the stored server id as it was.
      EXPECT_EQ(outcome, std::unexpected(ImportError::api(api::ApiError::bad_answer()))) << c.name;
      EXPECT_EQ(stored_server_id("c1"), before) << c.name;
    }
  }
}

TEST_F(JobCreation, CreationFailuresBeforeAndAfterSending) {
  // An unknown job fails before any request goes out.
  EXPECT_EQ(create_server_job(client, store, "nobody"), std::unexpected(ImportError::not_found()));
  EXPECT_TRUE(cloud.requests().empty());
  store_job("c1", "Root", false, {item("a.pes", 1)});
  cloud.script(Endpoint::CreateJob, {Fault::answer(401)});
  // A 401 reply maps to signed_out.
  EXPECT_EQ(create_server_job(client, store, "c1"), std::unexpected(ImportError::api(api::ApiError::signed_out())));
  client.set_session(std::nullopt, std::nullopt);
  // With no session the same error comes back without a request: the count stays at the single 401
  // call.
  EXPECT_EQ(create_server_job(client, store, "c1"), std::unexpected(ImportError::api(api::ApiError::signed_out())));
  EXPECT_EQ(cloud.count(Endpoint::CreateJob), 1u);
}

}  // namespace
}  // namespace tn::import
