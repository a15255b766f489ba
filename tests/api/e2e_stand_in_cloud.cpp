// The stand-in cloud itself: the endpoints answer as the program expects them to, and the
// fault scripts do what they say. Requests go through our HTTP layer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/api/http_client.hpp"
#include "tests/support/stand_in_cloud.hpp"

namespace tn::test {
namespace {

using api::HttpRequest;
using nlohmann::json;

class StandInTest : public ::testing::Test {
 protected:
  StandInCloud cloud;
  std::shared_ptr<const api::HttpClient> http = *api::HttpClient::build(api::HttpSettings::shipped());

  api::HttpResponse call(HttpRequest request, bool auth = true) {
    if (auth) request.set_header("authorization", "Bearer test-token");
    auto reply = api::send(http, std::move(request));
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(api::HttpResponse{});
  }
  json post(std::string path, std::string content_type, std::string body) {
    auto r = call(HttpRequest::post(cloud.base() + path, std::move(content_type), std::move(body)));
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }
  std::string create_job(int files) {
    std::string body = R"({"clientJobId":"c1","rootName":"Designs"})" "\n";
    for (int i = 0; i < files; ++i) {
      body += json{{"relPath", "f" + std::to_string(i) + ".pes"}, {"sha256", "00"}, {"size", 100 + i}}.dump() + "\n";
    }
    return post("/api/import/jobs", "application/x-ndjson", body)["jobId"];
  }
};

TEST_F(StandInTest, JobRunsThroughTicketsPutCompleteAndStatus) {
  const std::string id = create_job(2);
  const json tickets = post("/api/import/jobs/" + id + "/urls", "application/json", "{}");
  ASSERT_EQ(tickets["items"].size(), 2u);
  for (const auto& t : tickets["items"]) {
    HttpRequest put;
    put.method = "PUT";
    put.url = t["putUrl"];
    put.body = std::string(t["encryptedSize"].get<std::size_t>(), 'x');
    put.set_header("content-type", "application/octet-stream");
    const auto r = call(put, /*auth=*/false);
    EXPECT_EQ(r.status, 200);
    ASSERT_TRUE(r.header("etag"));
  }
  const json done = post("/api/import/jobs/" + id + "/complete", "application/json",
                         R"({"done":[{"etag":"","idx":0},{"etag":"","idx":1}]})");
  EXPECT_TRUE(done["finished"].get<bool>());
  EXPECT_EQ(done["outcomes"][0]["result"], "verified");
  const auto status = call(HttpRequest::get(cloud.base() + "/api/import/jobs/" + id));
  EXPECT_EQ(json::parse(status.body)["status"], "finished");
  EXPECT_EQ(cloud.count(Endpoint::PutObject), 2u);
}

TEST_F(StandInTest, WithoutTheTokenAnswers401) {
  const auto r = call(HttpRequest::get(cloud.base() + "/api/import/jobs/x"), /*auth=*/false);
  EXPECT_EQ(r.status, 401);
}

TEST_F(StandInTest, ScriptedStatusesComeInOrderThenTheRealAnswer) {
  const std::string id = create_job(1);
  cloud.script(Endpoint::Status, {Fault::answer(503), Fault::answer(429, "{}")});
  const std::string url = cloud.base() + "/api/import/jobs/" + id;
  EXPECT_EQ(call(HttpRequest::get(url)).status, 503);
  EXPECT_EQ(call(HttpRequest::get(url)).status, 429);
  EXPECT_EQ(call(HttpRequest::get(url)).status, 200);
}

TEST_F(StandInTest, FailurePagesFollowTheCursor) {
  const std::string id = create_job(5);
  cloud.set_failure_page_size(2);
  post("/api/import/jobs/" + id + "/complete", "application/json",
       R"({"done":[],"failed":[{"idx":0,"reason":"a"},{"idx":2,"reason":"b"},{"idx":4,"reason":"c"}]})");
  const json first = json::parse(call(HttpRequest::get(cloud.base() + "/api/import/jobs/" + id)).body);
  ASSERT_EQ(first["failures"].size(), 2u);
  EXPECT_EQ(first["failuresAfter"], 2);
  const json second = json::parse(
      call(HttpRequest::get(cloud.base() + "/api/import/jobs/" + id + "?after=2")).body);
  ASSERT_EQ(second["failures"].size(), 1u);
  EXPECT_EQ(second["failures"][0]["idx"], 4);
  EXPECT_FALSE(second.contains("failuresAfter"));
}

TEST_F(StandInTest, RequestsAreLoggedWithTheirRawBytes) {
  post("/api/import/jobs", "application/x-ndjson", "{\"clientJobId\":\"c\",\"rootName\":\"r\"}\n");
  const auto log = cloud.requests(Endpoint::CreateJob);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].raw.starts_with("POST /api/import/jobs HTTP/1.1\r\n"));
  EXPECT_TRUE(log[0].raw.ends_with("\r\n\r\n{\"clientJobId\":\"c\",\"rootName\":\"r\"}\n"));
  EXPECT_EQ(log[0].header("content-type"), "application/x-ndjson");
}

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
  const json second = post("/api/desktop/usb/files", "application/json",
                           json{{"after", first["next"]}, {"all", true}}.dump());
  EXPECT_EQ(second["items"][0]["fileId"], "b");
  EXPECT_FALSE(second.contains("next"));
  const auto object = call(HttpRequest::get(second["items"][0]["getUrl"]), false);
  EXPECT_EQ(object.body, "obj");
}

}  // namespace
}  // namespace tn::test
