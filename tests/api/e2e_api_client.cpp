// The API client against the stand-in cloud: the shared error mapping, transport failures,
// status pages and batch completion, byte for byte where the bytes are fixed. (Job creation is
// tested with the import, which owns it.)
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "core/api/api_client.hpp"
#include "core/api/job_completion.hpp"
#include "core/api/job_status.hpp"
#include "core/import/job_creation.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/stand_in_cloud.hpp"

namespace tn::api {
namespace {

using test::Endpoint;
using test::Fault;
using namespace std::chrono_literals;
using import::CreateJobOutcome;
using import::ImportError;

// An HTTP client built from the shared test settings, with a 2 s connect limit and a read limit
// chosen by the caller (5 s by default).
std::shared_ptr<const http::HttpClient> test_http(http::Millis read = 5s) {
  http::HttpSettings settings = tn::test::stand_in_http_settings();
  settings.connect = 2s;
  settings.read = read;
  return *http::HttpClient::build(settings);
}

// (Spelled in full: a line that begins with "import" reads to the formatter as a module import.)
tn::import::JobStore open_store(const test::Sandbox& sandbox) {
  // A failure to open the store becomes an exception, so the fixture's member initializer fails
  // the test instead of running with no store.
  auto store = import::open_job_store(sandbox.path("imports.sqlite3"));
  if (!store) throw std::runtime_error(store.error().text());
  return *store;
}

scan::ScanItem item(std::string rel_path, std::uint64_t size) {
  // A scan item with a fixed 64-character string of 'a' and an origin path made from the size;
  // item("a.pes", 10) has origin "/x/10" and size 10.
  return {std::move(rel_path), std::string(64, 'a'), scan::FileOrigin::file("/x/" + std::to_string(size)), size};
}

// A port that nothing listens on.
std::uint16_t closed_port() {
  // Binds a loopback socket to port 0 so the system picks a free port, reads that port back, then
  // closes the socket, leaving a port with nothing listening on it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class ApiClientTest : public ::testing::Test {
 protected:
  // Member order matters: store is opened from sandbox and client uses cloud's base, so both must
  // be declared after the members they use.
  test::StandInCloud cloud;
  test::Sandbox sandbox;
  import::JobStore store = open_store(sandbox);
  ApiClient client{ApiTuning{}, test_http(), cloud.base()};

  ApiClientTest() { client.set_session("test-token", std::nullopt); }

  // Inserts a scanned job with source "/x", settings "{}" and the given items; an insert failure
  // fails the test.
  void store_job(const std::string& id, std::string root_name, bool keep_root, std::vector<scan::ScanItem> items) {
    auto db = store.lock();
    ASSERT_TRUE(db.insert_scanned_job(id, "/x", root_name, "{}", keep_root, items));
  }
  // Both value() calls throw when the load fails or the job is absent.
  std::optional<std::string> stored_server_id(const std::string& id) {
    auto db = store.lock();
    return db.load_job(id).value().value().server_job_id;
  }
  // An authorized GET through send_checked, so it gets the shared error mapping. When no
  // authorized request can be built (signed out, unusable session), the error returns before
  // anything is sent.
  std::expected<nlohmann::json, ApiError> get(std::string path) {
    auto request = client.authorized_request(http::HttpRequest::get(client.api_url(path)));
    if (!request) return std::unexpected(request.error());
    return send_checked(client.connection(), std::move(*request));
  }
  // Stores a one-file job, creates its server job and returns the server id. An outcome that is
  // not Accepted fails the expectation, and std::get then throws.
  std::string accepted_job(const std::string& client_job_id) {
    store_job(client_job_id, "Root", false, {item("a.pes", 10)});
    auto outcome = import::create_server_job(client, store, client_job_id);
    EXPECT_TRUE(outcome && outcome->accepted());
    return std::get<CreateJobOutcome::Accepted>(outcome->value).server_job_id;
  }
};

// ---- the shared error mapping

struct MappingCase {
  const char* name;
  Fault fault;
  std::expected<nlohmann::json, ApiError> expected;
};
// Lets gtest print each parameterized case by its name.
void PrintTo(const MappingCase& c, std::ostream* os) { *os << c.name; }

// A 200 answer with drop_after_head set; the case expects bad_answer, not transfer.
Fault cut_body() {
  Fault f = Fault::answer(200, R"({"a":"0123456789"})");
  f.drop_after_head = true;
  return f;
}

// A 200 answer that stalls for 60 s partway through. That is longer than the 1 s read limit of the
// Mapping client, yet the case expects bad_answer, while a head that never comes expects timeout.
Fault stalled_body() {
  Fault f = Fault::answer(200, R"({"a":"0123456789"})");
  f.stall_reply_after = 4;
  f.stall_reply = 60s;  // ended early when the stand-in stops
  return f;
}

class Mapping : public ApiClientTest, public ::testing::WithParamInterface<MappingCase> {};

// Each case scripts one reply on the status endpoint and compares send_checked's full result,
// value or error, with the expected one.
TEST_P(Mapping, GivesTheErrorOfTheReply) {
  cloud.script(Endpoint::Status, {GetParam().fault});
  // Long enough for any answer on a loaded machine; the faults that must run into it never end
  // while the test runs.
  ApiClient quick{ApiTuning{}, test_http(1s), cloud.base()};
  quick.set_session("test-token", std::nullopt);
  auto request = quick.authorized_request(http::HttpRequest::get(quick.api_url("/api/import/jobs/j")));
  EXPECT_EQ(send_checked(quick.connection(), std::move(*request)), GetParam().expected);
}

// The library's message constants as strings, so the cases can build expected ApiErrors from them.
const std::string kBroke(kBrokeOffMessage);
const std::string kFallback(kFallbackMessage);

// A 401 is signed_out whatever the body. Other non-2xx replies are failed with the body's error
// and message, falling back to "error" and kFallback. A null error keeps the message "m", but a
// numeric error drops it too. A 302 is not followed. A 2xx reply needs exactly one JSON value of
// any shape. A drop is transfer, and a missing head is timeout.
INSTANTIATE_TEST_SUITE_P(
    Replies, Mapping,
    ::testing::
        Values(
            MappingCase{"unauthorized_with_body", Fault::answer(401, R"({"error":"x","message":"y"})"),
                        std::unexpected(ApiError::signed_out())},
            MappingCase{"unavailable_with_body", Fault::answer(503, R"({"error":"busy","message":"Later."})"),
                        std::unexpected(ApiError::failed("busy", "Later.", 503))},
            MappingCase{"server_error_without_body", Fault::answer(500, ""),
                        std::unexpected(ApiError::failed("error", kFallback, 500))},
            MappingCase{"not_found_html", Fault::answer(404, "<html>no</html>"),
                        std::unexpected(ApiError::failed("error", kFallback, 404))},
            MappingCase{"error_null", Fault::answer(502, R"({"error":null,"message":"m"})"),
                        std::unexpected(ApiError::failed("error", "m", 502))},
            MappingCase{"error_number", Fault::answer(500, R"({"error":5,"message":"m"})"),
                        std::unexpected(ApiError::failed("error", kFallback, 500))},
            MappingCase{"only_error", Fault::answer(500, R"({"error":"busy"})"),
                        std::unexpected(ApiError::failed("busy", kFallback, 500))},
            MappingCase{"too_many", Fault::answer(429, R"({"error":"slow_down","message":"Wait."})"),
                        std::unexpected(ApiError::failed("slow_down", "Wait.", 429))},
            MappingCase{
                "redirect_not_followed",
                [] {
                  Fault f = Fault::answer(302, "");
                  f.headers = {{"Location", "/api/import/jobs/other"}};
                  return f;
                }(),
                std::unexpected(ApiError::failed("error", kFallback, 302))},
            MappingCase{"ok_empty", Fault::answer(200, ""), std::unexpected(ApiError::bad_answer())},
            MappingCase{"ok_not_json", Fault::answer(200, "hello"), std::unexpected(ApiError::bad_answer())},
            MappingCase{"ok_trailing", Fault::answer(200, "{} {}"), std::unexpected(ApiError::bad_answer())},
            MappingCase{"ok_cut_body", cut_body(), std::unexpected(ApiError::bad_answer())},
            MappingCase{"ok_stalled_body", stalled_body(), std::unexpected(ApiError::bad_answer())},
            MappingCase{"ok_any_shape", Fault::answer(201, " [1,\"a\"] "), nlohmann::json::array({1, "a"})},
            MappingCase{"dropped", Fault::dropped(), std::unexpected(ApiError::transfer())},
            MappingCase{"head_never_comes", Fault::delayed(60s), std::unexpected(ApiError::timeout())}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiClientTest, ARefusedConnectionIsOffline) {
  // Pointing the base at a port with no listener gets the connection refused, which maps to
  // offline, not transfer.
  client.set_session("test-token", "http://127.0.0.1:" + std::to_string(closed_port()));
  EXPECT_EQ(get("/api/import/jobs/j"), std::unexpected(ApiError::offline()));
}

TEST_F(ApiClientTest, AHeadThatNeverComesTimesOutWithinTheReadLimit) {
  // With a 200 ms read limit, a head delayed by 60 s must end as a timeout long before the script
  // would answer.
  cloud.script(Endpoint::Status, {Fault::delayed(60s)});
  ApiClient quick{ApiTuning{}, test_http(200ms), cloud.base()};
  quick.set_session("test-token", std::nullopt);
  // A timeout, not the answer.
  EXPECT_EQ(get_job_status(quick.connection(), "j"), std::unexpected(ApiError::timeout()));
}

// Each case has an unusable base, a plain-http base for a host other than the local cloud, or a
// token with a control byte. Each must fail as transfer before any byte is sent, which the empty
// request log checks at the end.
TEST_F(ApiClientTest, UnsendableRequestsFailAsTransferAndSendNothing) {
  struct {
    const char* name;
    std::optional<std::string> token;
    std::optional<std::string> base;
  } cases[] = {
      {"plain http to another host", "test-token", "http://example.com"},
      {"plain http to a look-alike host", "test-token", "http://127.0.0.1.example.com"},
      {"empty base", "test-token", ""},
      {"slashes only", "test-token", "///"},
      {"not a URL", "test-token", "ht!tp:/nowhere"},
      {"token with a line feed", "abc\ndef", std::nullopt},
      {"token with a delete", "abc\x7f", std::nullopt},
  };
  for (const auto& c : cases) {
    client.set_session(c.token, c.base);
    EXPECT_EQ(get("/api/import/jobs/j"), std::unexpected(ApiError::transfer())) << c.name;
    // The valid session is restored after every case, so an earlier case cannot decide the outcome
    // of the next.
    client.set_session("test-token", cloud.base());
  }
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(ApiClientTest, SignedOutSendsNothingAndKeepsTheBase) {
  // With no token, every call is signed_out without a request. A nullopt base keeps the base given
  // at construction, as the api_url check shows.
  client.set_session(std::nullopt, std::nullopt);
  EXPECT_EQ(get("/api/import/jobs/j"), std::unexpected(ApiError::signed_out()));
  EXPECT_EQ(get_job_status(client.connection(), "j"), std::unexpected(ApiError::signed_out()));
  EXPECT_EQ(complete_job(client.connection(), "j", {}, {}), std::unexpected(ApiError::signed_out()));
  EXPECT_EQ(client.api_url("/p"), cloud.base() + "/p");
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(ApiClientTest, RequestsCarryTheClientHeadersAndAHighByteTokenUnchanged) {
  // The token holds two bytes above 0x7F, and they must reach the Authorization header unchanged.
  // Every logged request, including the job creation inside accepted_job, carries the three fixed
  // client headers.
  client.set_session("t\xc3\xa9-token", std::nullopt);
  cloud.set_token("t\xc3\xa9-token");
  ASSERT_TRUE(get("/api/import/jobs/" + accepted_job("c1")));
  const auto log = cloud.requests();
  ASSERT_FALSE(log.empty());
  for (const auto& r : log) {
    EXPECT_EQ(r.header("user-agent"), "Threadnest-Desktop/1.3.0");
    EXPECT_EQ(r.header("authorization"), "Bearer t\xc3\xa9-token");
    EXPECT_EQ(r.header("accept"), "application/json");
  }
}

// ---- status pages

TEST_F(ApiClientTest, StatusPagesAreJoinedInCursorOrder) {
  // Five files, four of them reported failed (idx 0, 2, 3, 4). With a page size of 2, the read
  // takes two pages: the first has no cursor, and the second sends the cursor the first page
  // returned, 2.
  store_job("c1", "Root", false, {item("0", 1), item("1", 1), item("2", 1), item("3", 1), item("4", 1)});
  ASSERT_TRUE(import::create_server_job(client, store, "c1"));
  const std::string id = client.job_session("c1")->server_job_id;
  const std::vector<FailedFile> failed{{0, "a"}, {2, "b"}, {3, "c"}, {4, "d"}};
  ASSERT_TRUE(complete_job(client.connection(), id, {}, failed));
  cloud.set_failure_page_size(2);
  cloud.clear_requests();
  const auto status = fetch_final_status(client.connection(), id);
  ASSERT_TRUE(status);
  ASSERT_EQ(status->failures.size(), 4u);
  for (std::size_t i = 0; i < failed.size(); ++i) EXPECT_EQ(status->failures[i].idx, failed[i].idx);
  EXPECT_FALSE(status->failures_after);
  EXPECT_EQ(status->status, "running");  // file 1 is still to be sent
  EXPECT_EQ(status->summary.failed, 4u);
  const auto log = cloud.requests(Endpoint::Status);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].target, "/api/import/jobs/" + id);
  EXPECT_EQ(log[1].target, "/api/import/jobs/" + id + "?after=2");
}

// One status body with fixed counts and summary, the given failures array text and, when after is
// set, a failuresAfter cursor; page("running", "", 5) ends with ],"failuresAfter":5}.
std::string page(std::string status, std::string failures, std::optional<std::int64_t> after) {
  std::string body =
      R"({"status":")" + status +
      R"(","counts":{"total":9,"toSend":0,"toLink":0,"verified":0,"failed":3},"summary":{"added":0,"duplicates":0,"failed":3},"failures":[)" +
      failures + "]";
  if (after) body += R"(,"failuresAfter":)" + std::to_string(*after);
  return body + "}";
}

// One failure entry with the given idx and a fixed path and reason.
std::string failure(int idx) { return R"({"idx":)" + std::to_string(idx) + R"(,"relPath":"f","reason":"bad"})"; }

// There are 401 pages, each carrying a cursor. The read stops after 400 requests, keeping 400
// failures and failures_after 399, the cursor of the last page read.
TEST_F(ApiClientTest, AFullReadStopsAfterFourHundredPages) {
  std::vector<Fault> pages;
  for (int i = 0; i < 401; ++i) pages.push_back(Fault::answer(200, page("running", failure(i), i)));
  cloud.script(Endpoint::Status, pages);
  const auto status = fetch_final_status(client.connection(), "j");
  ASSERT_TRUE(status);
  EXPECT_EQ(cloud.count(Endpoint::Status), 400u);
  EXPECT_EQ(status->failures.size(), 400u);
  EXPECT_EQ(status->failures_after, 399);
}

// A later page that repeats the previous cursor, fails or cannot be parsed ends the read with no
// error and keeps what was already read. For "repeats the cursor", that leaves 1 failure, cursor
// -3 and "running" from the first page. An empty page with a new cursor moves on.
TEST_F(ApiClientTest, ALaterPageThatFailsOrStandsStillEndsTheReadQuietly) {
  struct {
    const char* name;
    std::vector<Fault> pages;
    std::size_t failures;
    std::optional<std::int64_t> after;
    std::string status;
  } cases[] = {
      {"repeats the cursor",
       {Fault::answer(200, page("running", failure(-3), -3)),
        Fault::answer(200, page("finished", failure(-3), std::nullopt))},
       1,
       -3,
       "running"},
      {"empty page moves on",
       {Fault::answer(200, page("running", failure(1), 1)), Fault::answer(200, page("checking", "", 5)),
        Fault::answer(200, page("finished", failure(6), std::nullopt))},
       2,
       std::nullopt,
       "finished"},
      {"server error on the third page",
       {Fault::answer(200, page("running", failure(1), 1)), Fault::answer(200, page("running", failure(2), 2)),
        Fault::answer(500)},
       2,
       2,
       "running"},
      {"unreadable later page",
       {Fault::answer(200, page("running", failure(1), 1)), Fault::answer(200, "{")},
       1,
       1,
       "running"},
  };
  for (auto& c : cases) {
    cloud.clear_requests();
    cloud.script(Endpoint::Status, c.pages);
    const auto status = fetch_final_status(client.connection(), "j");
    ASSERT_TRUE(status) << c.name;
    EXPECT_EQ(status->failures.size(), c.failures) << c.name;
    EXPECT_EQ(status->failures_after, c.after) << c.name;
    EXPECT_EQ(status->status, c.status) << c.name;
    // Every scripted page is requested, including the one that ends the read.
    EXPECT_EQ(cloud.count(Endpoint::Status), c.pages.size()) << c.name;
  }
  // In the last case, the second request carried the first page's cursor, after=1.
  EXPECT_EQ(cloud.requests(Endpoint::Status)[1].target, "/api/import/jobs/j?after=1");
  // An error on the first page is still returned: a 401 there is signed_out.
  cloud.script(Endpoint::Status, {Fault::answer(401)});
  EXPECT_EQ(fetch_final_status(client.connection(), "j"), std::unexpected(ApiError::signed_out()));
}

TEST_F(ApiClientTest, ANegativeCursorIsSentWithItsSign) {
  cloud.script(Endpoint::Status,
               {Fault::answer(200, page("running", "", -150)), Fault::answer(200, page("finished", "", std::nullopt))});
  ASSERT_TRUE(fetch_final_status(client.connection(), "j"));
  // The cursor -150 goes into the query with its minus sign.
  EXPECT_EQ(cloud.requests(Endpoint::Status)[1].target, "/api/import/jobs/j?after=-150");
}

// ---- batch completion

TEST_F(ApiClientTest, CompletionSendsItsBodyAndReadsTheVerdicts) {
  store_job("c1", "Root", false, {item("a", 1), item("b", 1), item("c", 1)});
  ASSERT_TRUE(import::create_server_job(client, store, "c1"));
  const std::string id = client.job_session("c1")->server_job_id;
  // Verdicts are scripted per file index, one for idx 0 and one for idx 1.
  cloud.script_verdicts(0, {{"verified", std::nullopt}});
  cloud.script_verdicts(1, {{"later", "busy"}});
  const std::vector<DoneFile> done{{0, "e0"}, {1, ""}};
  const std::vector<FailedFile> failed{{2, "local_missing"}};
  const auto result = complete_job(client.connection(), id, done, failed);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcomes, (std::vector<Outcome>{{0, "verified", std::nullopt}, {1, "later", "busy"}}));
  EXPECT_EQ(result->counts.failed, 1u);
  EXPECT_FALSE(result->finished);
  const auto log = cloud.requests(Endpoint::Complete);
  ASSERT_EQ(log.size(), 1u);
  // The body lists done before failed; inside each object the keys are in alphabetical order, and
  // an empty etag is kept as "".
  EXPECT_EQ(log[0].body,
            R"({"done":[{"etag":"e0","idx":0},{"etag":"","idx":1}],"failed":[{"idx":2,"reason":"local_missing"}]})");
  EXPECT_EQ(log[0].header("content-type"), "application/json");
}

TEST_F(ApiClientTest, CompletionRepliesThatAreNotResults) {
  cloud.script(Endpoint::Complete,
               {Fault::answer(200, "{}"), Fault::answer(429, R"({"error":"slow","message":"Wait."})")});
  // An empty object with 200 is not a completion result, so it is bad_answer; the 429 goes through
  // the shared mapping.
  EXPECT_EQ(complete_job(client.connection(), "j", {}, {}), std::unexpected(ApiError::bad_answer()));
  EXPECT_EQ(complete_job(client.connection(), "j", {}, {}), std::unexpected(ApiError::failed("slow", "Wait.", 429)));
}

TEST_F(ApiClientTest, AServerJobIdGoesIntoTheUrlAsOnePathSegment) {
  // The cloud gives server ids a prefix made of characters that mean something in a URL. Each one
  // must be percent-encoded, '/' %2F, '?' %3F, ' ' %20, '#' %23, so the id stays a single path
  // segment in both the complete and status paths.
  cloud.set_job_id_prefix("a/b?c d#");
  const std::string id = accepted_job("c1");
  EXPECT_EQ(id, "a/b?c d#1");
  ASSERT_TRUE(complete_job(client.connection(), id, {}, {}));
  ASSERT_TRUE(get_job_status(client.connection(), id));
  EXPECT_EQ(cloud.requests(Endpoint::Complete)[0].target, "/api/import/jobs/a%2Fb%3Fc%20d%231/complete");
  EXPECT_EQ(cloud.requests(Endpoint::Status)[0].target, "/api/import/jobs/a%2Fb%3Fc%20d%231");
}

}  // namespace
}  // namespace tn::api
