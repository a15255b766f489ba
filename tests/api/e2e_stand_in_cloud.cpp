// The stand-in cloud itself: the endpoints answer as the program expects them to, and the
// fault scripts do what they say. Requests go through our HTTP layer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/http/http_client.hpp"
#include "tests/support/stand_in_cloud.hpp"

namespace tn::test {
namespace {

using http::HttpRequest;
using nlohmann::json;

class StandInTest : public ::testing::Test {
 protected:
  StandInCloud cloud;
  std::shared_ptr<const http::HttpClient> http = *http::HttpClient::build(tn::test::stand_in_http_settings());

  // Adds the bearer header unless auth is false and sends through the program's HTTP layer; when
  // the send itself fails it records a non-fatal failure and returns a default response, so the
  // test goes on to its other checks.
  http::HttpResponse call(http::HttpRequest request, bool auth = true) {
    if (auth) request.set_header("authorization", "Bearer test-token");
    auto reply = http::send(http, std::move(request));
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(http::HttpResponse{});
  }
  // Every call through here must answer 200, with the body printed when it doesn't; json::parse
  // throws on a body that isn't JSON, which gtest reports as a failure of the test.
  json post(std::string path, std::string content_type, std::string body) {
    auto r = call(http::HttpRequest::post(cloud.base() + path, std::move(content_type), std::move(body)));
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }
  // File i's plain bytes are 100 + i copies of the letter 'a' + i, so the files differ in size and
  // content; file 1, for example, is 101 'b's.
  static std::string plain(int i) { return std::string(100 + i, static_cast<char>('a' + i)); }
  // Builds the NDJSON body the create endpoint reads: a header line with the client job id and
  // root name, then one line per file with its path f<i>.pes, the SHA-256 of plain(i) and its
  // length, every line ended by a newline. The returned jobId goes into the paths of the later
  // urls, complete and status calls.
  std::string create_job(int files) {
    std::string body = R"({"clientJobId":"c1","rootName":"Designs"})"
                       "\n";
    for (int i = 0; i < files; ++i) {
      body += json{{"relPath", "f" + std::to_string(i) + ".pes"},
                   {"sha256", sha256_hex(plain(i))},
                   {"size", plain(i).size()}}
                  .dump() +
              "\n";
    }
    return post("/api/import/jobs", "application/x-ndjson", body)["jobId"];
  }
  // The upload goes to the ticket's putUrl as an octet stream and, through auth=false, without the
  // authorization header.
  http::HttpResponse put(const json& ticket, std::string object) {
    http::HttpRequest put;
    put.method = "PUT";
    put.url = ticket["putUrl"];
    put.body = std::move(object);
    put.set_header("content-type", "application/octet-stream");
    return call(put, /*auth=*/false);
  }
};

// The whole path for two files: a ticket each, an object built from the job's data key, chunk size
// and the ticket's object id, checked against encryptedSize before upload, then a complete that
// finishes verified and a status that reads finished.
TEST_F(StandInTest, JobRunsThroughTicketsPutCompleteAndStatus) {
  const std::string id = create_job(2);
  const json tickets = post("/api/import/jobs/" + id + "/urls", "application/json", "{}");
  ASSERT_EQ(tickets["items"].size(), 2u);
  // A copy of the job as it stands now; its data key and chunk size are what the objects must be
  // built with.
  const auto job = *cloud.job(id);
  for (const auto& t : tickets["items"]) {
    const int idx = t["idx"];
    const std::string object =
        tne1_object(job.data_key, job.chunk_size, t["aadObjectId"].get<std::string>(), plain(idx));
    EXPECT_EQ(object.size(), t["encryptedSize"].get<std::size_t>());
    const auto r = put(t, object);
    EXPECT_EQ(r.status, 200);
    // The stored etag is read from a fresh cloud.job(id) because the copy above was taken before
    // this upload; the header carries it in double quotes.
    EXPECT_EQ(r.header("etag").value_or(""), "\"" + cloud.job(id)->files[idx].etag + "\"");
    EXPECT_EQ(cloud.object(id, idx), object);
  }
  // Both entries send an empty etag, and file 0 is still expected to come back verified.
  const json done = post("/api/import/jobs/" + id + "/complete", "application/json",
                         R"({"done":[{"etag":"","idx":0},{"etag":"","idx":1}]})");
  EXPECT_TRUE(done["finished"].get<bool>());
  EXPECT_EQ(done["outcomes"][0]["result"], "verified");
  const auto status = call(http::HttpRequest::get(cloud.base() + "/api/import/jobs/" + id));
  EXPECT_EQ(json::parse(status.body)["status"], "finished");
  EXPECT_EQ(cloud.count(Endpoint::PutObject), 2u);
}

TEST_F(StandInTest, AnObjectThatDoesNotHoldTheListedFileFails) {
  const std::string id = create_job(2);
  const json tickets = post("/api/import/jobs/" + id + "/urls", "application/json", "{}");
  const auto job = *cloud.job(id);
  // The right size, but another file's bytes; and bytes that are no object at all.
  put(tickets["items"][0], tne1_object(job.data_key, job.chunk_size, job.files[0].object_id, std::string(100, 'z')));
  put(tickets["items"][1], std::string(tickets["items"][1]["encryptedSize"].get<std::size_t>(), 'x'));
  const json done = post("/api/import/jobs/" + id + "/complete", "application/json",
                         R"({"done":[{"etag":"","idx":0},{"etag":"","idx":1}]})");
  // Both are refused as bad_object: the first because its content isn't the listed file's, the
  // second because bytes of the right length still don't form an object.
  EXPECT_EQ(done["outcomes"][0]["reason"], "bad_object");
  EXPECT_EQ(done["outcomes"][1]["reason"], "bad_object");
  EXPECT_EQ(done["counts"]["failed"], 2);
}

TEST_F(StandInTest, ETagFaultsVerdictsAndCountsFollowTheirScripts) {
  const std::string id = create_job(3);
  const json tickets = post("/api/import/jobs/" + id + "/urls", "application/json", "{}");
  Fault wrong;
  wrong.etag = "\"nope\"";
  Fault none;
  none.no_etag = true;
  // The faults serve the next PUTs in order: the first upload is answered with a wrong quoted
  // ETag, the second with no ETag header.
  cloud.script(Endpoint::PutObject, {wrong, none});
  const auto job = *cloud.job(id);
  for (int i = 0; i < 2; ++i) {
    put(tickets["items"][i], tne1_object(job.data_key, job.chunk_size, job.files[i].object_id, plain(i)));
  }
  EXPECT_EQ(cloud.requests(Endpoint::PutObject).size(), 2u);
  // Verdicts for file 1 in order: retry at the first complete, later at the second.
  cloud.script_verdicts(1, {{"retry", std::nullopt}, {"later", std::nullopt}});
  api::Counts scripted;
  scripted.total = 3;
  scripted.to_link = 2;
  scripted.checking = 3;
  // Only the first complete gets these counts; the second reports checking 0, the real count,
  // because the single scripted entry is used up.
  cloud.script_complete_counts({{scripted, false}});
  const json first = post("/api/import/jobs/" + id + "/complete", "application/json",
                          R"({"done":[{"etag":"nope","idx":0},{"etag":"","idx":1}]})");
  EXPECT_EQ(first["outcomes"][0]["reason"], "etag_mismatch");
  EXPECT_EQ(first["outcomes"][1]["result"], "retry");
  EXPECT_EQ(first["counts"]["checking"], 3);
  const json second =
      post("/api/import/jobs/" + id + "/complete", "application/json", R"({"done":[{"etag":"","idx":1}]})");
  EXPECT_EQ(second["outcomes"][0]["result"], "later");
  EXPECT_EQ(second["counts"]["checking"], 0);
}

// Each case breaks one rule and must get 400. The first create differs from the one in
// RequestsAreLoggedWithTheirRawBytes, which gets 200, only by lacking its final newline; the rest
// carry a negative size, idx as strings, an unknown key, a failed list present but empty, a done
// entry without etag, and failed without done.
TEST_F(StandInTest, MalformedRequestBodiesAreRefused) {
  const std::string id = create_job(1);
  struct {
    std::string path;
    std::string content_type;
    std::string body;
  } cases[] = {
      {"/api/import/jobs", "application/x-ndjson", "{\"clientJobId\":\"c\",\"rootName\":\"r\"}"},
      {"/api/import/jobs", "application/x-ndjson",
       "{\"clientJobId\":\"c\",\"rootName\":\"r\"}\n{\"relPath\":\"a\",\"sha256\":\"s\",\"size\":-1}\n"},
      {"/api/import/jobs/" + id + "/urls", "application/json", R"({"idx":["1"]})"},
      {"/api/import/jobs/" + id + "/urls", "application/json", R"({"idx":[1],"more":1})"},
      {"/api/import/jobs/" + id + "/complete", "application/json", R"({"done":[],"failed":[]})"},
      {"/api/import/jobs/" + id + "/complete", "application/json", R"({"done":[{"idx":1}]})"},
      {"/api/import/jobs/" + id + "/complete", "application/json", R"({"failed":[{"idx":1,"reason":"r"}]})"},
  };
  for (const auto& c : cases) {
    const auto r = call(http::HttpRequest::post(cloud.base() + c.path, c.content_type, c.body));
    EXPECT_EQ(r.status, 400) << c.body;
  }
}

TEST_F(StandInTest, WithoutTheTokenAnswers401) {
  const auto r = call(http::HttpRequest::get(cloud.base() + "/api/import/jobs/x"), /*auth=*/false);
  EXPECT_EQ(r.status, 401);
}

// Scripted answers are used one per request in order; once the script is used up the endpoint
// gives its real answer again.
TEST_F(StandInTest, ScriptedStatusesComeInOrderThenTheRealAnswer) {
  const std::string id = create_job(1);
  cloud.script(Endpoint::Status, {Fault::answer(503), Fault::answer(429, "{}")});
  const std::string url = cloud.base() + "/api/import/jobs/" + id;
  EXPECT_EQ(call(http::HttpRequest::get(url)).status, 503);
  EXPECT_EQ(call(http::HttpRequest::get(url)).status, 429);
  EXPECT_EQ(call(http::HttpRequest::get(url)).status, 200);
}

// With a page size of 2 the three failures come as a page of idx 0 and 2 with failuresAfter 2, the
// last idx shown, then a page after 2 holding only idx 4 and no failuresAfter, which marks it as
// the last.
TEST_F(StandInTest, FailurePagesFollowTheCursor) {
  const std::string id = create_job(5);
  cloud.set_failure_page_size(2);
  post("/api/import/jobs/" + id + "/complete", "application/json",
       R"({"done":[],"failed":[{"idx":0,"reason":"a"},{"idx":2,"reason":"b"},{"idx":4,"reason":"c"}]})");
  const json first = json::parse(call(http::HttpRequest::get(cloud.base() + "/api/import/jobs/" + id)).body);
  ASSERT_EQ(first["failures"].size(), 2u);
  EXPECT_EQ(first["failuresAfter"], 2);
  const json second =
      json::parse(call(http::HttpRequest::get(cloud.base() + "/api/import/jobs/" + id + "?after=2")).body);
  ASSERT_EQ(second["failures"].size(), 1u);
  EXPECT_EQ(second["failures"][0]["idx"], 4);
  EXPECT_FALSE(second.contains("failuresAfter"));
}

// The log keeps the request as sent, request line, headers, blank line and body byte for byte, and
// also lets headers be read by name.
TEST_F(StandInTest, RequestsAreLoggedWithTheirRawBytes) {
  post("/api/import/jobs", "application/x-ndjson", "{\"clientJobId\":\"c\",\"rootName\":\"r\"}\n");
  const auto log = cloud.requests(Endpoint::CreateJob);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].raw().starts_with("POST /api/import/jobs HTTP/1.1\r\n"));
  EXPECT_TRUE(log[0].raw().ends_with("\r\n\r\n{\"clientJobId\":\"c\",\"rootName\":\"r\"}\n"));
  EXPECT_EQ(log[0].header("content-type"), "application/x-ndjson");
}

// With a page size of 1, the first of two pages carries next, the page after it holds item b and
// no next, and b's getUrl serves, without a token, the bytes given to add_usb_item.
TEST_F(StandInTest, UsbListPagesWithCursor) {
  cloud.set_usb_page_size(1);
  for (const char* id : {"a", "b"}) {
    api::UsbItem item;
    item.file_id = id;
    item.size = 3;
    cloud.add_usb_item(item, "obj");
  }
  const json first = post("/api/desktop/usb/files", "application/json", R"({"all":true})");
  ASSERT_TRUE(first.contains("next"));
  const json second =
      post("/api/desktop/usb/files", "application/json", json{{"after", first["next"]}, {"all", true}}.dump());
  EXPECT_EQ(second["items"][0]["fileId"], "b");
  EXPECT_FALSE(second.contains("next"));
  const auto object = call(http::HttpRequest::get(second["items"][0]["getUrl"]), false);
  EXPECT_EQ(object.body, "obj");
}

}  // namespace
}  // namespace tn::test
