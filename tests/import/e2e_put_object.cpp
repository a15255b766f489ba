#include "core/import/put_object.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/import/upload_body_stream.hpp"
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
using Ms = http::Millis;

struct PutObjectOverHttp : testing::Test {
  test::StandInCloud cloud;
  std::shared_ptr<const http::HttpClient> http = *http::HttpClient::build(tn::test::stand_in_http_settings());
  std::shared_ptr<tne1::ProgressClock> clock = std::make_shared<tne1::ProgressClock>();
  tne1::Bytes object = test::pattern_bytes(300000, 5);
  runtime::Sender<tne1::PieceItem> sender;  // kept open by tests whose body never ends
  std::uint64_t missing = 0;                // announced bytes that never come

  // The exact target that expect_one_put_of_the_object checks, query string included.
  std::string url() const { return cloud.base() + "/objects/job-1/0?sig=abc"; }

  // A body stream that already holds the whole object in 64 KiB pieces; then `tail`.
  UploadBodyStream body(std::optional<tne1::PieceItem> tail = std::nullopt, bool keep_open = false) {
    // A capacity of 64 is ample: 300000 bytes make five pieces (four of 65536 and one of 37856),
    // plus at most one tail item, so try_send never meets a full channel and its result can be
    // dropped.
    auto [tx, rx] = runtime::channel<tne1::PieceItem>(64);
    for (std::size_t at = 0; at < object.size(); at += 65536) {
      // Only the last piece is short, e.g. at = 262144 gives n = 300000 - 262144 = 37856.
      const std::size_t n = std::min<std::size_t>(65536, object.size() - at);
      (void)tx.try_send(tne1::Bytes(object.begin() + at, object.begin() + at + n));
    }
    if (tail) (void)tx.try_send(*tail);
    // Otherwise tx is destroyed when body() returns; moving it into the fixture keeps the sending
    // end alive for the stall test.
    if (keep_open) sender = std::move(tx);
    // The announced length includes `missing`, so with missing = 10 the stream waits for 10 bytes
    // after the 300000 real ones.
    return UploadBodyStream(std::move(rx), object.size() + missing, clock);
  }

  std::expected<std::string, api::ApiError> put(UploadBodyStream& stream, Ms send_limit = 120s, Ms reply_limit = 600s,
                                                std::string target = {}) {
    // put_object is given the same announced length as the stream, so the two agree on when the
    // body is complete.
    return put_object(http, target.empty() ? url() : target, stream, object.size() + missing, clock, send_limit,
                      reply_limit);
  }

  // The stand-in saw one PUT of `object` to url(), with only the headers it needs.
  void expect_one_put_of_the_object() {
    const auto requests = cloud.requests(Endpoint::PutObject);
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.target, "/objects/job-1/0?sig=abc");
    // Byte-for-byte comparison shows that no piece was dropped, duplicated or reordered on the
    // way.
    EXPECT_EQ(request.body, std::string(object.begin(), object.end()));
    EXPECT_EQ(request.header("content-type"), "application/octet-stream");
    EXPECT_EQ(request.header("content-length"), std::to_string(object.size()));
    EXPECT_FALSE(request.header("authorization"));
    EXPECT_FALSE(request.header("accept"));
    EXPECT_FALSE(request.header("expect"));
  }
};

TEST_F(PutObjectOverHttp, SendsTheObjectAndReturnsTheStoragesEtag) {
  auto stream = body();
  auto etag = put(stream);
  ASSERT_TRUE(etag) << etag.error().text();
  // The expected ETag is the MD5 hex of the object as sent, so a match ties the reply to the whole
  // body.
  EXPECT_EQ(*etag, test::md5_hex(object));
  EXPECT_TRUE(clock->all_sent());
  // handed_over counts the bytes the stream gave to the request; all 300000 must have gone.
  EXPECT_EQ(stream.handed_over(), object.size());

  expect_one_put_of_the_object();
}

TEST_F(PutObjectOverHttp, TheUrlGoesOutAsHandedOut) {
  // A presigned URL is signed over its path as it stands; a tidied path is refused or, worse,
  // stored under another key.
  auto stream = body();
  // The "." and "x/.." segments must reach the server untouched, so the client must not normalise
  // the path.
  ASSERT_TRUE(put(stream, 120s, 600s, cloud.base() + "/objects/job-1/./x/../0?sig=abc"));
  const auto requests = cloud.requests(Endpoint::PutObject);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/objects/job-1/./x/../0?sig=abc");
}

// Quotes around the ETag are stripped, e.g. "ABCDEF" in quotes returns ABCDEF. A missing or empty
// quoted ETag still counts as success and yields an empty string. Any status outside 2xx, 300
// included, becomes a storage failure that carries the status.
TEST_F(PutObjectOverHttp, StatusesAndEtags) {
  struct Case {
    const char* what;
    Fault fault;
    std::expected<std::string, api::ApiError> expected;
  };
  const api::ApiError storage_404 = api::ApiError::failed("storage", "The upload didn't go through.", 404);
  const api::ApiError storage_300 = api::ApiError::failed("storage", "The upload didn't go through.", 300);
  const api::ApiError storage_503 = api::ApiError::failed("storage", "The upload didn't go through.", 503);
  const Case cases[] = {
      {"201 is a success", fault([](Fault& f) {
         f.status = 201;
         f.etag = "\"ABCDEF\"";
       }),
       "ABCDEF"},
      {"no ETag", fault([](Fault& f) { f.no_etag = true; }), ""},
      {"ETag of quotes only", fault([](Fault& f) { f.etag = "\"\""; }), ""},
      {"300", fault([](Fault& f) {
         f.status = 300;
         f.skip_handler = true;
       }),
       std::unexpected(storage_300)},
      {"404", fault([](Fault& f) {
         f.status = 404;
         f.skip_handler = true;
       }),
       std::unexpected(storage_404)},
      {"503", fault([](Fault& f) {
         f.status = 503;
         f.skip_handler = true;
       }),
       std::unexpected(storage_503)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    cloud.script(Endpoint::PutObject, {k.fault});
    // A fresh clock for each case, because the previous case's clock has already recorded a fully
    // sent body.
    clock = std::make_shared<tne1::ProgressClock>();
    auto stream = body();
    EXPECT_EQ(put(stream), k.expected);
  }
}

// A refused connection maps to the offline error, not to a storage failure with a status.
TEST_F(PutObjectOverHttp, StorageHostThatRefusesConnectionsIsOffline) {
  auto stream = body();
  auto result = put(stream, 120s, 600s, fmt::format("http://127.0.0.1:{}/objects/x", closed_port()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), api::ApiError::offline());
}

TEST_F(PutObjectOverHttp, WorkerFailureBreaksTheTransfer) {
  // The failure item arrives after all 300000 bytes while 10 more are still announced, so the body
  // breaks mid-transfer instead of ending.
  missing = 10;
  auto stream = body(tne1::PieceItem(tne1::PieceFailure{"changed"}));
  auto result = put(stream);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), api::ApiError::transfer());
}

// No byte arrives after the 300000 and the sender stays open, so only the 300 ms send limit ends
// the wait; the 60 s reply limit never comes into play.
TEST_F(PutObjectOverHttp, StallWhileSendingEndsAfterTheSendLimit) {
  missing = 10;
  auto stream = body(std::nullopt, /*keep_open=*/true);
  const auto start = std::chrono::steady_clock::now();
  auto result = put(stream, 300ms, 60s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), api::ApiError::failed("stalled", "The upload stopped moving.", 599));
  // The unsent 10 bytes keep the clock from reporting everything sent, which separates this stall
  // from a reply stall.
  EXPECT_FALSE(clock->all_sent());
  EXPECT_GE(took, 300ms);
}

TEST_F(PutObjectOverHttp, StallAfterTheWholeBodyEndsAfterTheReplyLimit) {
  // The head never comes while the test runs (the stand-in ends its waits when it stops).
  cloud.script(Endpoint::PutObject, {fault([](Fault& f) { f.delay_head = 60s; })});
  auto stream = body();
  const auto start = std::chrono::steady_clock::now();
  auto result = put(stream, 60s, 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), api::ApiError::failed("stalled", "The upload stopped moving.", 599));
  // all_sent being true shows the error came from waiting for the reply, not from sending.
  EXPECT_TRUE(clock->all_sent());
  EXPECT_GE(took, 300ms);
}

TEST_F(PutObjectOverHttp, AWholeObjectGoesOutAsItIs) {
  object = test::pattern_bytes(20000, 7);  // small enough to go with the head
  // This overload takes no stream and no length; both come from the string itself.
  auto etag = put_object(http, url(), std::string(object.begin(), object.end()), clock, 120s, 600s);
  ASSERT_TRUE(etag) << etag.error().text();
  EXPECT_EQ(*etag, test::md5_hex(object));

  expect_one_put_of_the_object();
}

TEST_F(PutObjectOverHttp, AWholeObjectWithoutAReplyEndsAfterTheReplyLimit) {
  // The string overload observes the same reply limit and reports the same stalled error as the
  // streamed one.
  cloud.script(Endpoint::PutObject, {fault([](Fault& f) { f.delay_head = 60s; })});
  auto result = put_object(http, url(), std::string(object.begin(), object.end()), clock, 60s, 300ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), api::ApiError::failed("stalled", "The upload stopped moving.", 599));
  EXPECT_TRUE(clock->all_sent());
}

}  // namespace
}  // namespace tn::import
