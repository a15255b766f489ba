#include "core/import/upload_encrypted_file.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/import/upload_file_task.hpp"
#include "core/runtime/task.hpp"
#include "core/scan/temp_folders.hpp"
#include "core/tne1/decoder.hpp"
#include "core/tne1/format.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/skipping_sleeper.hpp"
#include "tests/support/stand_in_cloud.hpp"
#include "tests/support/stand_in_faults.hpp"
#include "tests/support/tne1_reference.hpp"

namespace tn::import {
namespace {

using namespace std::chrono_literals;
using test::closed_port;
using test::Endpoint;
using test::Fault;
using test::fault;

constexpr std::string_view kClientJob = "client-1";
constexpr std::string_view kToken = "token-1";
constexpr std::uint64_t kChunk = 1024;

// Sends back only the given status code, with skip_handler set, so nothing is stored.
Fault status(int code) {
  return fault([code](Fault& f) {
    f.status = code;
    f.skip_handler = true;
  });
}

std::string text_of(const tne1::Bytes& b) { return std::string(b.begin(), b.end()); }

// One job of two files in the store and on the stand-in: file 0 on disk, file 1 inside a ZIP's
// extraction folder.
struct UploadEncryptedFile : testing::Test {
  test::Sandbox sandbox;
  test::StandInCloud cloud;
  test::SkippingSleeper sleeper;
  tne1::Bytes content = test::pattern_bytes(5000, 1);  // five chunks
  // Used both as each upload's temporary folder and as the base of the ZIP extraction folder.
  std::filesystem::path temp_dir = sandbox.path("temp");
  std::filesystem::path zip_path = sandbox.path("designs.zip");
  JobStore store = *open_job_store(sandbox.path("imports.sqlite3"));
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<api::JobSession> session = std::make_shared<api::JobSession>();
  api::ApiTuning tuning;

  void SetUp() override {
    cloud.set_token(std::string(kToken));
    cloud.set_chunk_size(kChunk);
    const auto file = sandbox.write("designs/rose.pes", text_of(content));
    // designs.zip itself is never written; the entry is placed directly where the extraction
    // folder is expected, and the upload reads it from there.
    const auto inner = scan::zip_extract_dir(temp_dir, zip_path) / "inner/tulip.pes";
    std::filesystem::create_directories(inner.parent_path());
    sandbox.write(std::filesystem::relative(inner, sandbox.root()).string(), text_of(content));
    // Both items have the same hash and size, so they differ only in where the upload must read
    // them from.
    const scan::ScanItem items[] = {
        {"rose.pes", test::sha256_hex(content), scan::FileOrigin::file(file.string()), content.size()},
        {"inner/tulip.pes", test::sha256_hex(content), scan::FileOrigin::zip(zip_path.string(), "inner/tulip.pes"),
         content.size()},
    };
    // The root name "designs" and the false flag match the header line that create_server_job
    // posts.
    ASSERT_TRUE(store.lock().insert_scanned_job(kClientJob, sandbox.root().string(), "designs", "{}", false, items));
    api = make_client(cloud.base());
    create_server_job();
  }

  std::shared_ptr<api::ApiClient> make_client(std::string base) {
    auto client = std::make_shared<api::ApiClient>(tuning, *http::HttpClient::build(tn::test::stand_in_http_settings()),
                                                   std::move(base));
    client->set_session(std::string(kToken), std::nullopt);
    return client;
  }

  void create_server_job() {
    // NDJSON: a job header line, then one line per file in store order, so server index 0 is
    // rose.pes and 1 is inner/tulip.pes, matching the store rows.
    std::string body = R"({"clientJobId":"client-1","rootName":"designs","keepRoot":false})"
                       "\n";
    for (int i = 0; i < 2; ++i) {
      body += nlohmann::json{{"relPath", i == 0 ? "rose.pes" : "inner/tulip.pes"},
                             {"sha256", test::sha256_hex(content)},
                             {"size", content.size()}}
                  .dump() +
              "\n";
    }
    auto request = api->authorized_request(
        http::HttpRequest::post(api->api_url("/api/import/jobs"), "application/x-ndjson", body));
    ASSERT_TRUE(request);
    auto reply = http::send(api->connection().http, *request);
    ASSERT_TRUE(reply);
    const auto id = nlohmann::json::parse(reply->body).at("jobId").get<std::string>();
    const auto job = cloud.job(id);
    ASSERT_TRUE(job);
    // The session gets the server's own id, key and chunk size, which the upload needs for
    // encryption and stored() for decryption.
    session->server_job_id = id;
    session->data_key = job->data_key;
    session->chunk_size = job->chunk_size;
  }

  FileRow row(std::int64_t idx) {
    auto files = store.lock().load_files(kClientJob);
    EXPECT_TRUE(files);
    // Index i is taken as the i-th loaded row; at() throws for a missing row.
    return files->at(static_cast<std::size_t>(idx));
  }

  UploadJob job(std::int64_t idx = 0) {
    return UploadJob{
        .api = api,
        .store = store,
        .tuning = tuning,
        .session = session,
        .client_job_id = std::string(kClientJob),
        .row = row(idx),
        .ticket = api::Ticket{idx, fmt::format("{}/{}", session->server_job_id, idx),
                              tne1::encrypted_size(content.size(), kChunk),
                              fmt::format("{}/objects/{}/{}?sig=s", cloud.base(), session->server_job_id, idx)},
        .job_temp_dir = temp_dir,
        .run_stop = {},
    };
  }

  void add_tries(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(store.lock().add_try(kClientJob, 0));
  }

  // An aborted upload (the runner gives up the rest of its pass) ends at once, whether its PUT is
  // in flight or it waits to try again, counts no try and leaves the file pending as it was.
  void expect_abort_leaves_the_file_as_it_was() {
    // Starting from two tries shows that the abort adds none.
    add_tries(2);
    runtime::ManualClock clock;  // a back-off wait lasts until the abort
    const auto hold = std::make_shared<test::Hold>();
    const auto held = fault([&](Fault& f) { f.hold = hold; });
    struct Case {
      const char* what;
      std::vector<Fault> faults;
      std::function<bool()> reached;  // the moment of the abort
    };
    const Case cases[] = {
        {"PUT in flight", {held}, [&] { return hold->wait_held(); }},
        {"waiting to try again", std::vector<Fault>(5, status(503)), [&] { return clock.wait_for_sleepers(1); }},
    };
    for (const auto& k : cases) {
      SCOPED_TRACE(k.what);
      cloud.clear_requests();
      cloud.script(Endpoint::PutObject, k.faults);
      auto task = runtime::spawn(
          [this, &clock, upload = job()](std::stop_token stop) { return upload_encrypted_file(upload, clock, stop); });
      ASSERT_TRUE(k.reached());
      task.abort();
      runtime::Sleeper& real = runtime::system_sleeper();
      // The real clock bounds the wait at 30 s, so an upload that ignores the abort fails the test
      // instead of hanging it.
      const bool ended = task.wait_until(real, real.now() + 30s).has_value();
      hold->release();  // lets a request that the abort did not cut go
      ASSERT_TRUE(ended) << "the abort did not end the upload";
      EXPECT_EQ(task.join(), UploadOutcome{UploadOutcome::Stopped{}});
      // Exactly one PUT in both cases: in the 503 case the abort comes during the first back-off.
      EXPECT_EQ(cloud.count(Endpoint::PutObject), 1u);
      EXPECT_EQ(row(0).state, FileState::pending);
      EXPECT_EQ(row(0).tries, 2u);
    }
  }

  // File 0 goes up in one PUT and is stored, decrypting to its content, under the MD5 of the body.
  void expect_stored_under_md5() {
    const UploadOutcome outcome = upload_encrypted_file(job(), sleeper);
    ASSERT_TRUE(outcome.is<UploadOutcome::Uploaded>());
    const auto requests = cloud.requests(Endpoint::PutObject);
    ASSERT_EQ(requests.size(), 1u);
    // The ETag is compared with the MD5 of the encrypted body as received, not of the plain
    // content.
    EXPECT_EQ(std::get<UploadOutcome::Uploaded>(outcome.value).etag, test::md5_hex(test::bytes_of(requests[0].body)));
    EXPECT_EQ(stored(0), content);
    EXPECT_EQ(row(0).state, FileState::uploaded);
    // A success counts no try.
    EXPECT_EQ(row(0).tries, 0u);
  }

  // The stored object of file idx, decrypted.
  std::optional<tne1::Bytes> stored(std::int64_t idx) {
    auto object = cloud.object(session->server_job_id, idx);
    if (!object) return std::nullopt;
    auto plain =
        tne1::decrypt_object(session->data_key, fmt::format("{}/{}", session->server_job_id, idx), content.size(),
                             std::span(reinterpret_cast<const std::uint8_t*>(object->data()), object->size()));
    if (!plain) return std::nullopt;
    return *plain;
  }
};

UploadOutcome failed(std::string_view reason) { return {UploadOutcome::Failed{std::string(reason)}}; }

TEST_F(UploadEncryptedFile, StoresTheObjectUnderItsMd5) { expect_stored_under_md5(); }

TEST_F(UploadEncryptedFile, FileInsideAZipIsReadFromItsExtractionFolder) {
  EXPECT_TRUE(upload_encrypted_file(job(1), sleeper).is<UploadOutcome::Uploaded>());
  EXPECT_EQ(stored(1), content);
}

// Case is ignored when comparing: a missing last digit, an empty ETag or a single differing
// character each fails.
TEST_F(UploadEncryptedFile, EtagIsComparedWithoutCaseButKeptAsSent) {
  EXPECT_TRUE(etag_matches("ABCDEF0123456789ABCDEF0123456789", "abcdef0123456789abcdef0123456789"));
  EXPECT_FALSE(etag_matches("abcdef0123456789abcdef012345678", "abcdef0123456789abcdef0123456789"));
  EXPECT_FALSE(etag_matches("", "abcdef0123456789abcdef0123456789"));
  EXPECT_FALSE(etag_matches("bbcdef0123456789abcdef0123456789", "abcdef0123456789abcdef0123456789"));
}

TEST_F(UploadEncryptedFile, NothingIsSentForAStoppedRunOrAWrongTicketSize) {
  UploadJob stopped = job();
  std::stop_source stop_source;
  stop_source.request_stop();
  // A stop requested before the call returns Stopped without touching the file's state.
  stopped.run_stop = stop_source.get_token();
  EXPECT_EQ(upload_encrypted_file(stopped, sleeper), UploadOutcome{UploadOutcome::Stopped{}});
  EXPECT_EQ(row(0).state, FileState::pending);

  UploadJob off_by_one = job();
  // One byte off the expected encrypted size fails the file as local_size_mismatch, with no PUT
  // and no try.
  off_by_one.ticket.encrypted_size += 1;
  EXPECT_EQ(upload_encrypted_file(off_by_one, sleeper), failed("local_size_mismatch"));
  EXPECT_EQ(row(0).state, FileState::failed);
  EXPECT_EQ(row(0).tries, 0u);
  EXPECT_EQ(cloud.count(Endpoint::PutObject), 0u);
}

TEST_F(UploadEncryptedFile, RefusedSendCountsATryUpToTheFifth) {
  // Each 403 counts one try on the same file: calls with 0 to 3 earlier tries give Pending, and
  // the fifth try fails it as local_send_failed.
  for (std::uint32_t before = 0; before < 5; ++before) {
    SCOPED_TRACE(before);
    cloud.script(Endpoint::PutObject, {status(403)});
    const UploadOutcome outcome = upload_encrypted_file(job(), sleeper);
    EXPECT_EQ(row(0).tries, before + 1);
    if (before < 4) {
      EXPECT_EQ(outcome, UploadOutcome{UploadOutcome::Pending{}});
      EXPECT_EQ(row(0).state, FileState::pending);
    } else {
      EXPECT_EQ(outcome, failed("local_send_failed"));
      EXPECT_EQ(row(0).state, FileState::failed);
    }
  }
  // A refused send is never waited on and retried within the same call.
  EXPECT_TRUE(sleeper.sleeps().empty());
}

TEST_F(UploadEncryptedFile, ServerErrorsAreRetriedWithGrowingWaits) {
  cloud.script(Endpoint::PutObject, {status(503), status(503), status(503), status(503)});
  EXPECT_TRUE(upload_encrypted_file(job(), sleeper).is<UploadOutcome::Uploaded>());
  EXPECT_EQ(cloud.count(Endpoint::PutObject), 5u);
  const auto waits = sleeper.sleeps();
  ASSERT_EQ(waits.size(), 4u);
  for (std::size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    // The back-off base doubles from 1 s: 1, 2, 4, 8 s. Each wait falls between half the base and
    // the full base, e.g. the third lies between 2000 and 4000 ms.
    const auto base = std::chrono::milliseconds(1000 << i);
    EXPECT_GE(waits[i], base / 2);
    EXPECT_LE(waits[i], base);
  }
  // Retries inside a call that ends in success count no try.
  EXPECT_EQ(row(0).tries, 0u);
  EXPECT_EQ(stored(0), content);
}

TEST_F(UploadEncryptedFile, GivingUpCountsOneTry) {
  struct Case {
    const char* what;
    std::vector<Fault> faults;
    std::size_t puts;
  };
  const auto no_etag = fault([](Fault& f) { f.no_etag = true; });
  const auto other_etag = fault([](Fault& f) { f.etag = "\"0123456789abcdef0123456789abcdef\""; });
  const Case cases[] = {
      {"404 is not retried", {status(404)}, 1},
      {"no ETag, five times", std::vector<Fault>(5, no_etag), 5},
      {"another ETag, five times", std::vector<Fault>(5, other_etag), 5},
      {"429 five times", std::vector<Fault>(5, status(429)), 5},
  };
  // The cases share file 0, so each one reads its own starting try count and expects exactly one
  // more.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::uint32_t tries = row(0).tries;
    cloud.clear_requests();
    cloud.script(Endpoint::PutObject, k.faults);
    EXPECT_EQ(upload_encrypted_file(job(), sleeper), failed("local_send_failed"));
    EXPECT_EQ(cloud.count(Endpoint::PutObject), k.puts);
    EXPECT_EQ(row(0).tries, tries + 1);
    EXPECT_EQ(row(0).state, FileState::failed);
  }
}

TEST_F(UploadEncryptedFile, RetryableFailureAfterTheBudgetAsksForANewTicket) {
  // Each back-off moves the clock 600 s ahead, so after the first wait the retry time is used up.
  // The second 500 then gives Pending with one try instead of another wait.
  sleeper.on_sleep([this] { sleeper.jump(600s); });
  cloud.script(Endpoint::PutObject, {status(500), status(500)});
  EXPECT_EQ(upload_encrypted_file(job(), sleeper), UploadOutcome{UploadOutcome::Pending{}});
  EXPECT_EQ(cloud.count(Endpoint::PutObject), 2u);
  EXPECT_EQ(row(0).tries, 1u);
  EXPECT_EQ(row(0).state, FileState::pending);
}

TEST_F(UploadEncryptedFile, StalledReplyIsRetriedWhileTheApiAnswers) {
  // Long enough for the second reply on a loaded machine; the first head never comes while the
  // test runs (the stand-in ends its waits when it stops).
  tuning.reply_stall_limit = 2s;
  cloud.script(Endpoint::PutObject, {fault([](Fault& f) { f.delay_head = 600s; })});
  EXPECT_TRUE(upload_encrypted_file(job(), sleeper).is<UploadOutcome::Uploaded>());
  EXPECT_EQ(cloud.count(Endpoint::PutObject), 2u);
  EXPECT_EQ(sleeper.sleeps().size(), 1u);
  EXPECT_EQ(row(0).tries, 0u);
}

TEST_F(UploadEncryptedFile, UnreachableStorageOrApiPutsTheFileBackWithoutATry) {
  const std::string dead = fmt::format("http://127.0.0.1:{}", closed_port());
  UploadJob storage_down = job();
  storage_down.ticket.put_url = dead + "/objects/x/0";
  // Storage is down while the API still answers: the file goes back to pending as
  // StorageUnreachable.
  EXPECT_EQ(upload_encrypted_file(storage_down, sleeper), UploadOutcome{UploadOutcome::StorageUnreachable{}});
  EXPECT_EQ(row(0).state, FileState::pending);

  // Copying storage_down keeps the dead PUT URL; also pointing the API at the closed port turns
  // the outcome into Unreachable.
  UploadJob both_down = storage_down;
  both_down.api = make_client(dead);
  EXPECT_EQ(upload_encrypted_file(both_down, sleeper), UploadOutcome{UploadOutcome::Unreachable{}});
  EXPECT_EQ(row(0).state, FileState::pending);
  EXPECT_EQ(row(0).tries, 0u);
  EXPECT_TRUE(sleeper.sleeps().empty());
}

TEST_F(UploadEncryptedFile, LocalFileProblemsFailAtOnce) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> change;
    std::string reason;
    std::size_t puts;  // a small object is made whole before its request: a changed one is never sent
  };
  // Each change is found before any request, so no PUT is sent, no try is counted and there is no
  // wait.
  const Case cases[] = {
      {"deleted", [](const auto& p) { std::filesystem::remove(p); }, "local_missing", 0},
      {"new size", [](const auto& p) { std::filesystem::resize_file(p, 4000); }, "local_changed", 0},
      {"same size, other content",
       [this](const auto& p) {
         sandbox.write(std::filesystem::relative(p, sandbox.root()).string(), text_of(test::pattern_bytes(5000, 2)));
       },
       "local_changed", 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Rewrites the original content first, since the previous case removed or changed the file.
    const auto path = sandbox.write("designs/rose.pes", text_of(content));
    cloud.clear_requests();
    k.change(path);
    EXPECT_EQ(upload_encrypted_file(job(), sleeper), failed(k.reason));
    EXPECT_EQ(row(0).state, FileState::failed);
    EXPECT_EQ(row(0).tries, 0u);
    EXPECT_EQ(cloud.count(Endpoint::PutObject), k.puts);
    EXPECT_TRUE(sleeper.sleeps().empty());
  }
}

// A file whose object is larger than the ones made whole beforehand: it is encrypted while its
// request sends.
struct UploadStreamedFile : UploadEncryptedFile {
  // The content is set in the constructor, which runs before SetUp, so the written files, the
  // store sizes and the tickets all use the larger size.
  UploadStreamedFile() { content = test::pattern_bytes(kReadyObjectLimit + 5000, 1); }
};

TEST_F(UploadStreamedFile, StoresTheObjectUnderItsMd5) { expect_stored_under_md5(); }

TEST_F(UploadEncryptedFile, AnAbortEndsTheUploadAndLeavesTheFileAsItWas) { expect_abort_leaves_the_file_as_it_was(); }

TEST_F(UploadStreamedFile, AnAbortEndsTheUploadAndLeavesTheFileAsItWas) { expect_abort_leaves_the_file_as_it_was(); }

TEST_F(UploadStreamedFile, SameSizeChangeIsFoundOnceTheObjectWentOut) {
  // The new content has the same size but other bytes, so it can only be detected by reading; the
  // object goes out once before the change is found.
  sandbox.write("designs/rose.pes", text_of(test::pattern_bytes(content.size(), 2)));
  cloud.clear_requests();
  EXPECT_EQ(upload_encrypted_file(job(), sleeper), failed("local_changed"));
  EXPECT_EQ(row(0).state, FileState::failed);
  EXPECT_EQ(row(0).tries, 0u);
  EXPECT_EQ(cloud.count(Endpoint::PutObject), 1u);
}

TEST_F(UploadEncryptedFile, TaskAdaptsTheRunAndGivesBackItsPermit) {
  auto concurrency = std::make_shared<UploadConcurrency>();
  // 100 successes raise the permit count through adapt_concurrency, giving the boost that the
  // checks below expect to be undone.
  for (int i = 0; i < 100; ++i) adapt_concurrency(*concurrency, {UploadOutcome::Uploaded{"e"}});
  auto permit = concurrency->upload_permits.try_acquire();
  ASSERT_TRUE(permit);
  UploadJob stopped = job(1);
  std::stop_source stop_source;
  stop_source.request_stop();
  stopped.run_stop = stop_source.get_token();
  // The task runs with an already stopped run, so it returns at once while still adjusting
  // concurrency and releasing its permit.
  const UploadTaskResult result = upload_file_task(stopped, concurrency, std::move(*permit), sleeper);
  EXPECT_EQ(result.idx, 1);
  EXPECT_EQ(result.outcome, UploadOutcome{UploadOutcome::Stopped{}});
  // 15 free permits lost the 8 extra ones, then the task's own came back.
  EXPECT_EQ(concurrency->upload_permits.available_permits(), 8u);
  EXPECT_FALSE(concurrency->permits_boosted.load());
}

}  // namespace
}  // namespace tn::import
