// The parts of the API client that need no network: base and session, the authorised request,
// path segments, the completion body and the transport error mapping.
#include <gtest/gtest.h>

#include "core/api/api_client.hpp"
#include "core/api/job_completion.hpp"
#include "core/api/paths.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::api {
namespace {

// Every test gets a fresh client made with the program's default base, given here with a trailing
// slash; client refers into made, which lives as long as the fixture.
class Session : public ::testing::Test {
 protected:
  std::shared_ptr<ApiClient> made = make_api_client("https://app.example.com/");
  ApiClient& client = *made;
};

// A new client has no session, so authorized_request returns the signed_out error, and api_url
// joins the base, trimmed of its slash, straight to the path.
TEST_F(Session, TheProgramsClientStartsSignedOutWithItsBaseTrimmed) {
  EXPECT_EQ(client.api_url("/p"), "https://app.example.com/p");
  EXPECT_EQ(client.authorized_request(http::HttpRequest::get("https://x")).error(), ApiError::signed_out());
}

// A missing session base falls back to the default; every trailing slash is removed; a base with
// its own path keeps it; a base of only slashes, or an empty one, leaves just the path, so a given
// base replaces the default even when empty.
TEST_F(Session, BaseAndPathAreJoinedWithNothingBetween) {
  struct {
    std::optional<std::string> base;
    std::string url;
  } cases[] = {
      {std::nullopt, "https://app.example.com/api/import/jobs"},
      {"https://api.example.com///", "https://api.example.com/api/import/jobs"},
      {"https://api.example.com/v2", "https://api.example.com/v2/api/import/jobs"},
      {"///", "/api/import/jobs"},
      {"", "/api/import/jobs"},
  };
  for (const auto& c : cases) {
    client.set_session("t", c.base);
    EXPECT_EQ(client.api_url("/api/import/jobs"), c.url) << c.base.value_or("(none)");
  }
}

// With neither token nor base the default base stays, and requests are refused as signed out.
TEST_F(Session, SigningOutKeepsTheBase) {
  client.set_session(std::nullopt, std::nullopt);
  EXPECT_EQ(client.api_url(""), "https://app.example.com");
  EXPECT_EQ(client.authorized_request(http::HttpRequest::get("https://x")).error(), ApiError::signed_out());
}

// The token goes first, in a header marked sensitive, followed by a plain accept header for JSON.
TEST_F(Session, AuthorizedRequestsCarryTheTokenAsASensitiveHeader) {
  client.set_session("abc", std::nullopt);
  const auto request = client.authorized_request(http::HttpRequest::get("https://x"));
  ASSERT_TRUE(request);
  ASSERT_EQ(request->headers.size(), 2u);
  EXPECT_EQ(request->headers[0], (http::HttpHeader{"authorization", "Bearer abc", true}));
  EXPECT_EQ(request->headers[1], (http::HttpHeader{"accept", "application/json", false}));
  EXPECT_FALSE(request->failed);

  // A token with a newline can't be a header value: the request comes back marked failed, and the
  // failure's detail leaves the token out.
  client.set_session("a\nb", std::nullopt);
  const auto broken = client.authorized_request(http::HttpRequest::get("https://x"));
  ASSERT_TRUE(broken && broken->failed);
  EXPECT_EQ(broken->failed->detail.find("a\nb"), std::string::npos);  // the token is not kept

  // A request already failed passes through unchanged.
  client.set_session("good", std::nullopt);
  const auto again = client.authorized_request(*broken);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->headers, broken->headers);
}

// Pins the shipped timeouts, retry limits and HTTP settings, HTTPS-only included, so any change to
// them shows up here.
TEST_F(Session, TheClientIsBuiltWithTheShippedTuning) {
  const ApiTuning& t = client.tuning();
  using std::chrono::seconds;
  EXPECT_EQ(t.send_stall_limit, seconds(120));
  EXPECT_EQ(t.reply_stall_limit, seconds(600));
  EXPECT_EQ(t.retry_delay_cap, seconds(30));
  EXPECT_EQ(t.outstanding_pause, seconds(5));
  EXPECT_EQ(t.finish_wait_limit, seconds(900));
  EXPECT_EQ(t.retry_limit, 20u);
  const http::HttpSettings& s = client.connection().http->settings();
  EXPECT_EQ(s.user_agent, "Threadnest-Desktop/1.3.0");
  EXPECT_EQ(s.connect, seconds(20));
  EXPECT_EQ(s.read, seconds(120));
  EXPECT_TRUE(s.https_only);
}

// A job id becomes one percent-encoded path segment: letters, digits and - _ . ~ stay, while / ?
// space % and non-ASCII bytes become %XX with capital hex digits. The after value is written as
// given, negative included.
TEST(Paths, ServerJobIdsAreOnePathSegment) {
  EXPECT_EQ(job_path("Ab-9_x.y~z"), "/api/import/jobs/Ab-9_x.y~z");
  EXPECT_EQ(job_path("a/b?c", "/urls"), "/api/import/jobs/a%2Fb%3Fc/urls");
  EXPECT_EQ(job_path("\xc3\xa9 %"), "/api/import/jobs/%C3%A9%20%25");
  EXPECT_EQ(job_status_path("j", 150), "/api/import/jobs/j?after=150");
  EXPECT_EQ(job_status_path("j", -7), "/api/import/jobs/j?after=-7");
}

// Keys come in byte order (done before failed, etag before idx, idx before reason), failed appears
// only when it has entries, strings are JSON-escaped and negative idx values pass through.
TEST(CompletionBody, KeysInByteOrderAndFailedOnlyWhenThereAreSome) {
  struct {
    std::vector<DoneFile> done;
    std::vector<FailedFile> failed;
    std::string body;
  } cases[] = {
      {{}, {}, R"({"done":[]})"},
      {{{3, "abc"}},
       {{7, "local_missing"}},
       R"({"done":[{"etag":"abc","idx":3}],"failed":[{"idx":7,"reason":"local_missing"}]})"},
      {{}, {{7, "local_missing"}}, R"({"done":[],"failed":[{"idx":7,"reason":"local_missing"}]})"},
      {{{3, "abc"}}, {}, R"({"done":[{"etag":"abc","idx":3}]})"},
      {{{-1, ""}, {2, "q\"b\\"}},
       {{-5, "x\ny"}},
       R"({"done":[{"etag":"","idx":-1},{"etag":"q\"b\\","idx":2}],"failed":[{"idx":-5,"reason":"x\ny"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(completion_body(c.done, c.failed), c.body);
}

// Connect failures become offline; timeouts and refusals become failed errors sharing one message
// and status but with different codes; every other cause becomes transfer.
TEST(TransportError, ConnectFailuresTimeoutsAndTheRest) {
  using Cause = http::TransportFailure::Cause;
  struct {
    Cause cause;
    ApiError error;
  } cases[] = {
      {Cause::Connect, ApiError::offline()},
      {Cause::Timeout, ApiError::failed("timeout", std::string(kBrokeOffMessage), 599)},
      {Cause::Refused, ApiError::failed("transfer", std::string(kBrokeOffMessage), 599)},
      {Cause::Stopped, ApiError::transfer()},
      {Cause::Aborted, ApiError::transfer()},
      {Cause::Other, ApiError::transfer()},
  };
  for (const auto& c : cases) EXPECT_EQ(transport_error({c.cause, "x"}), c.error);
}

}  // namespace
}  // namespace tn::api
