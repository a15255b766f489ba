#include "core/import/upload_tickets.hpp"

#include <gtest/gtest.h>

#include "tests/import/job_fixture.hpp"
#include "tests/support/stand_in_cloud.hpp"

namespace tn::import {
namespace {

using tn::test::Endpoint;
using tn::test::Fault;

TEST(TicketRequestBody, EmptyObjectOrTheNamedIndexesInQueueOrder) {
  // An empty list gives "{}". Otherwise the indexes go out in the order given, negative ones
  // included.
  EXPECT_EQ(ticket_request_body({}), "{}");
  const std::int64_t named[] = {7, 3};
  EXPECT_EQ(ticket_request_body(named), R"({"idx":[7,3]})");
  const std::int64_t negative[] = {-1};
  EXPECT_EQ(ticket_request_body(negative), R"({"idx":[-1]})");
}

class TicketRequest : public ::testing::Test {
 protected:
  // The cloud expects "token", and the client's session carries the same token, so requests are
  // authorized unless a test clears it.
  TicketRequest() {
    cloud.set_token("token");
    auto http = http::HttpClient::build(tn::test::stand_in_http_settings());
    client = std::make_shared<api::ApiClient>(api::ApiTuning{}, *http, cloud.base());
    client->set_session("token", std::nullopt);
  }

  // With no indexes named, the request body is "{}".
  std::expected<api::R, api::ApiError> ask(std::vector<std::int64_t> named = {}) {
    return request_tickets(client->connection(), "job-9", named);
  }

  tn::test::Sandbox sandbox;
  tn::test::StandInCloud cloud;
  std::shared_ptr<api::ApiClient> client;
};

// Builds a scripted reply with a fixed status and body. Each case scripts exactly one, for its
// single request.
Fault reply(int status, std::string body) {
  Fault f;
  f.status = status;
  f.body = std::move(body);
  f.skip_handler = true;
  return f;
}

TEST_F(TicketRequest, SendsThePostWithTheNamedIndexes) {
  cloud.script(Endpoint::Tickets, {reply(200, R"({"items":[]})")});
  ASSERT_TRUE(ask({7, 3}));
  const auto sent = cloud.requests(Endpoint::Tickets);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/api/import/jobs/job-9/urls");
  // The indexes keep queue order in the body, and the path carries the job id.
  EXPECT_EQ(sent[0].body, R"({"idx":[7,3]})");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer token");
}

TEST_F(TicketRequest, RepliesMapToTicketsOrErrors) {
  struct Case {
    const char* name;
    Fault fault;
    std::optional<api::ApiError> error;
    std::size_t tickets;
  };
  const std::string ticket = R"({"items":[{"idx":4,"aadObjectId":"o4","encryptedSize":53,"putUrl":"http://x/p"}]})";
  // A 401 is signed_out whatever its body. A JSON error body passes its code, message and status
  // on. A non-JSON body gives the generic message with its status. A 200 without items, with items
  // twice, or with trailing text is a bad answer, while unknown extra keys are allowed.
  const Case cases[] = {
      {"tickets", reply(200, ticket), std::nullopt, 1},
      {"none", reply(200, R"({"items":[],"extra":{"a":[1]}})"), std::nullopt, 0},
      {"signed out", reply(401, R"({"error":"x","message":"y"})"), api::ApiError::signed_out(), 0},
      {"busy", reply(503, R"({"error":"busy","message":"Later."})"), api::ApiError::failed("busy", "Later.", 503), 0},
      {"not json", reply(404, "<html>"), api::ApiError::failed("error", "Something went wrong. Please try again.", 404),
       0},
      {"empty object", reply(200, "{}"), api::ApiError::bad_answer(), 0},
      {"items twice", reply(200, R"({"items":[],"items":[]})"), api::ApiError::bad_answer(), 0},
      {"trailing text", reply(200, R"({"items":[]} x)"), api::ApiError::bad_answer(), 0},
  };
  for (const auto& c : cases) {
    cloud.script(Endpoint::Tickets, {c.fault});
    const auto got = ask();
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(got->items.size(), c.tickets) << c.name;
    }
  }
}

// Clearing the session token makes the request fail as signed_out before anything is sent.
TEST_F(TicketRequest, NoTokenSendsNothing) {
  client->set_session(std::nullopt, std::nullopt);
  const auto got = ask();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), api::ApiError::signed_out());
  EXPECT_EQ(cloud.count(Endpoint::Tickets), 0u);
}

}  // namespace
}  // namespace tn::import
