// The strict reading of the API's replies: required keys, defaults, optional keys, repeats,
// types, and the whole-body rule.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/api/records.hpp"
#include "core/http/http_client.hpp"

namespace tn::api {
namespace {

// A full Counts reply without checking; DefaultsAndOptionalValues shows checking then reads as 0.
constexpr const char* kCounts = R"({"total":3,"toSend":1,"toLink":0,"verified":2,"failed":0})";
constexpr const char* kSummary = R"({"added":1,"duplicates":0,"failed":0})";

// Builds a minimal running status with counts and summary; extra goes just before the closing
// brace, so it must be empty or begin with a comma.
std::string status_with(const std::string& extra) {
  return std::string(R"({"status":"running","counts":)") + kCounts + R"(,"summary":)" + kSummary + extra + "}";
}

// One row of the table: the test's name, a reader saying whether a body is accepted, the body, and
// whether it should be.
struct Case {
  const char* name;
  std::function<bool(const std::string&)> read;
  std::string body;
  bool ok;
};

// gtest prints a Case through this in failure messages, by its name rather than its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Wraps read_reply<T> as a predicate that keeps only whether reading succeeded, so rows for
// different record types fit one table.
template <class T>
std::function<bool(const std::string&)> reads() {
  return [](const std::string& body) { return read_reply<T>(body).has_value(); };
}

// Each row below runs as its own test named by the row. The rows expect unknown keys to be skipped
// even when repeated or nested, whitespace around the body to pass but any text or second value
// after it to fail, an empty or non-JSON body to fail, and nesting 100 deep inside a skipped key
// to pass while 5000 deep fails.
class RecordTable : public ::testing::TestWithParam<Case> {};

// Beyond counts and tickets, the rows hold that a status needs counts and a non-null summary,
// failures must not be null and each needs a reason, while failuresAfter may be null or negative;
// an outcome's reason may be missing or null but not a number; finished must be a boolean; a USB
// page's total may be null but otherwise needs bytes, and item sizes must be non-negative
// integers; error bodies need no keys but error must be text; refused replies read from a
// five-element array.
TEST_P(RecordTable, ReadsOrRefuses) {
  const Case& c = GetParam();
  EXPECT_EQ(c.read(c.body), c.ok) << c.body;
}

// A ticket with a negative idx, which the table expects to be accepted.
const std::string kTicket = R"({"idx":-1,"aadObjectId":"o","encryptedSize":37,"putUrl":"https://s/x"})";

// Counts need all five required keys, each a plain non-negative integer no larger than the biggest
// unsigned 64-bit value: a null checking, fractions and exponents (even of whole numbers), quoted
// numbers, values past that range and a key given twice, even with the same value, are all
// refused. A Counts array reads by position and must have five or six elements. Ticket keys are
// case-sensitive, idx must fit a signed 64-bit integer, and text may be empty but not null.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordTable,
    ::testing::Values(
        Case{"counts_complete", reads<Counts>(), kCounts, true},
        Case{"counts_checking_null", reads<Counts>(),
             R"({"total":1,"toSend":1,"toLink":0,"verified":0,"failed":0,"checking":null})", false},
        Case{"counts_missing_failed", reads<Counts>(), R"({"total":1,"toSend":1,"toLink":0,"verified":0})", false},
        Case{"counts_negative", reads<Counts>(), R"({"total":-1,"toSend":1,"toLink":0,"verified":0,"failed":0})",
             false},
        Case{"counts_fraction", reads<Counts>(), R"({"total":1.0,"toSend":1,"toLink":0,"verified":0,"failed":0})",
             false},
        Case{"counts_exponent", reads<Counts>(), R"({"total":1e2,"toSend":1,"toLink":0,"verified":0,"failed":0})",
             false},
        Case{"counts_max", reads<Counts>(),
             R"({"total":18446744073709551615,"toSend":1,"toLink":0,"verified":0,"failed":0})", true},
        Case{"counts_beyond_max", reads<Counts>(),
             R"({"total":18446744073709551616,"toSend":1,"toLink":0,"verified":0,"failed":0})", false},
        Case{"counts_string_number", reads<Counts>(), R"({"total":"1","toSend":1,"toLink":0,"verified":0,"failed":0})",
             false},
        Case{"counts_twice_equal", reads<Counts>(),
             R"({"total":1,"total":1,"toSend":1,"toLink":0,"verified":0,"failed":0})", false},
        Case{"counts_not_object", reads<Counts>(), "3", false},
        Case{"counts_as_array", reads<Counts>(), "[1,2,3,4,5,6]", true},
        Case{"counts_array_without_default", reads<Counts>(), "[1,2,3,4,5]", true},
        Case{"counts_array_short", reads<Counts>(), "[1,2,3,4]", false},
        Case{"counts_array_long", reads<Counts>(), "[1,2,3,4,5,6,7]", false},
        Case{"ticket", reads<Ticket>(), kTicket, true},
        Case{"ticket_idx_capitals", reads<Ticket>(), R"({"IDX":1,"aadObjectId":"o","encryptedSize":37,"putUrl":"u"})",
             false},
        Case{"ticket_idx_min", reads<Ticket>(),
             R"({"idx":-9223372036854775808,"aadObjectId":"o","encryptedSize":37,"putUrl":"u"})", true},
        Case{"ticket_idx_too_large", reads<Ticket>(),
             R"({"idx":9223372036854775808,"aadObjectId":"o","encryptedSize":37,"putUrl":"u"})", false},
        Case{"ticket_url_null", reads<Ticket>(), R"({"idx":1,"aadObjectId":"o","encryptedSize":37,"putUrl":null})",
             false},
        Case{"ticket_empty_text", reads<Ticket>(), R"({"idx":1,"aadObjectId":"","encryptedSize":37,"putUrl":""})",
             true},
        Case{"r_empty_with_extras", reads<R>(), R"({"items":[],"extra":{"a":[1,{"b":null}],"c":[]},"extra":1})", true},
        Case{"r_items_twice", reads<R>(), R"({"items":[],"items":[]})", false},
        Case{"r_items_null", reads<R>(), R"({"items":null})", false},
        Case{"r_bad_element", reads<R>(), R"({"items":[)" + kTicket + R"(,{"idx":1}]})", false},
        Case{"r_trailing_text", reads<R>(), R"({"items":[]} x)", false},
        Case{"r_trailing_whitespace", reads<R>(), " \t\r\n{\"items\":[]}\n\t ", true},
        Case{"r_two_values", reads<R>(), R"({"items":[]}{})", false}, Case{"r_empty_body", reads<R>(), "", false},
        Case{"status_minimal", reads<JobStatus>(), status_with(""), true},
        Case{"status_failures_null", reads<JobStatus>(), status_with(R"(,"failures":null)"), false},
        Case{"status_after_null", reads<JobStatus>(), status_with(R"(,"failuresAfter":null)"), true},
        Case{"status_after_negative", reads<JobStatus>(), status_with(R"(,"failuresAfter":-5)"), true},
        Case{"status_without_summary", reads<JobStatus>(),
             std::string(R"({"status":"running","counts":)") + kCounts + "}", false},
        Case{"status_summary_null", reads<JobStatus>(),
             std::string(R"({"status":"x","summary":null,"counts":)") + kCounts + "}", false},
        Case{"status_failure_missing_reason", reads<JobStatus>(),
             status_with(R"(,"failures":[{"idx":1,"relPath":"a"}])"), false},
        Case{"outcome_no_reason", reads<Outcome>(), R"({"idx":1,"result":"verified"})", true},
        Case{"outcome_reason_null", reads<Outcome>(), R"({"idx":1,"result":"bad","reason":null})", true},
        Case{"outcome_reason_number", reads<Outcome>(), R"({"idx":1,"result":"bad","reason":3})", false},
        Case{"complete", reads<CompleteResult>(),
             std::string(R"({"outcomes":[],"finished":false,"counts":)") + kCounts + "}", true},
        Case{"complete_empty_object", reads<CompleteResult>(), "{}", false},
        Case{"complete_finished_string", reads<CompleteResult>(),
             std::string(R"({"outcomes":[],"finished":"true","counts":)") + kCounts + "}", false},
        Case{"complete_finished_number", reads<CompleteResult>(),
             std::string(R"({"outcomes":[],"finished":1,"counts":)") + kCounts + "}", false},
        Case{"usb_page_minimal", reads<UsbPage>(), R"({"items":[],"dataKey":""})", true},
        Case{"usb_page_nulls", reads<UsbPage>(), R"({"items":[],"dataKey":"","total":null,"next":null})", true},
        Case{"usb_page_total_without_bytes", reads<UsbPage>(), R"({"items":[],"dataKey":"","total":{"files":1}})",
             false},
        Case{
            "usb_page_size_minus_one", reads<UsbPage>(),
            R"({"items":[{"fileId":"f","name":"n","designer":"d","project":"p","folder":"f","size":-1,"sha256":"s","aadObjectId":"a","getUrl":"g"}],"dataKey":""})",
            false},
        Case{
            "usb_page_size_fraction", reads<UsbPage>(),
            R"({"items":[{"fileId":"f","name":"n","designer":"d","project":"p","folder":"f","size":1024.0,"sha256":"s","aadObjectId":"a","getUrl":"g"}],"dataKey":""})",
            false},
        Case{
            "usb_page_item", reads<UsbPage>(),
            R"({"items":[{"fileId":"f","name":"n","designer":"d","project":"p","folder":"f","size":1024,"sha256":"s","aadObjectId":"a","getUrl":"g"}],"dataKey":"","next":""})",
            true},
        Case{"err_body_empty_object", reads<ErrBody>(), "{}", true},
        Case{"err_body_error_number", reads<ErrBody>(), R"({"error":3,"message":"m"})", false},
        Case{"refused_array", reads<Refused>(), R"(["quota",10,5,"free","Too big"])", true},
        Case{"refused_missing_message", reads<Refused>(), R"({"code":"quota","needed":10,"available":5,"plan":"free"})",
             false},
        Case{"not_json", reads<ErrBody>(), "<html>", false},
        Case{"deep_nesting_skipped_key", reads<ErrBody>(),
             std::string(R"({"x":)") + std::string(100, '[') + std::string(100, ']') + "}", true},
        Case{"too_deep", reads<ErrBody>(),
             std::string(R"({"x":)") + std::string(5000, '[') + std::string(5000, ']') + "}", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Checking defaults to 0; a null failuresAfter reads as absent and a missing failures list as
// empty; an outcome's keys may come in any order; a USB total reads files and bytes while next
// stays absent; a refused array fills its fields by position.
TEST(Records, DefaultsAndOptionalValues) {
  const auto counts = read_reply<Counts>(kCounts);
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (Counts{3, 1, 0, 2, 0, 0}));

  const auto status = read_reply<JobStatus>(status_with(R"(,"failuresAfter":null,"extra":[1])"));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->failures.empty());
  EXPECT_FALSE(status->failures_after);

  const auto paged = read_reply<JobStatus>(
      status_with(R"(,"failures":[{"idx":7,"relPath":"a/b.pes","reason":"bad"}],"failuresAfter":7)"));
  ASSERT_TRUE(paged);
  ASSERT_EQ(paged->failures.size(), 1u);
  EXPECT_EQ(paged->failures[0], (Failure{7, "a/b.pes", "bad"}));
  EXPECT_EQ(paged->failures_after, 7);

  const auto outcome = read_reply<Outcome>(R"({"reason":"not_expected","idx":-1,"result":"gone"})");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, (Outcome{-1, "gone", "not_expected"}));

  const auto page = read_reply<UsbPage>(R"({"items":[],"dataKey":"QQ==","total":{"files":2,"bytes":9}})");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, (UsbTotal{2, 9}));
  EXPECT_FALSE(page->next);

  const auto refused = read_reply<Refused>(R"(["quota",10,5,"free","Too big"])");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, (Refused{"quota", 10, 5, "free", "Too big"}));
}

// Tickets come out in the order the reply lists them, negative idx included.
TEST(Records, TicketsKeepTheirOrder) {
  const auto r = read_reply<R>(R"({"items":[)" + kTicket + "," +
                               R"({"idx":4,"aadObjectId":"p","encryptedSize":1,"putUrl":"v"}]})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_EQ(r->items[0].idx, -1);
  EXPECT_EQ(r->items[1].idx, 4);
  EXPECT_EQ(r->items[1].put_url, "v");
}

// read_value works on a tree nlohmann has already parsed, and that parse keeps the last of a
// repeated key, so jobId is "b"; read_reply, reading the text itself, refuses such a repeat
// (counts_twice_equal).
TEST(Records, FromAGenericTreeARepeatedKeyKeepsItsLastValue) {
  const auto tree = nlohmann::json::parse(
      R"({"ok":true,"jobId":"a","jobId":"b","plan":"p","counts":{"total":1,"toSend":1,"toLink":0,"verified":0,"failed":0},"dataKey":"","chunkSize":1024})");
  const auto job = read_value<CreatedJob>(tree);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->job_id, "b");
  // A tree with a fractional chunkSize and few other keys is refused.
  EXPECT_FALSE(read_value<CreatedJob>(nlohmann::json::parse(R"({"ok":true,"chunkSize":1.5})")));
}

// Either key of an error body may be missing and a null error reads as absent, while a non-text
// error, an empty body or HTML give no ErrBody.
TEST(Records, ErrorBodyFromAResponse) {
  struct {
    std::string body;
    std::optional<ErrBody> expected;
  } cases[] = {
      {R"({"error":"busy","message":"Later."})", ErrBody{"busy", "Later."}},
      {R"({"error":null,"message":"Later."})", ErrBody{std::nullopt, "Later."}},
      {R"({"error":"busy"})", ErrBody{"busy", std::nullopt}},
      {R"({"error":1,"message":"Later."})", std::nullopt},
      {"", std::nullopt},
      {"<html>oops</html>", std::nullopt},
  };
  for (const auto& c : cases) {
    http::HttpResponse r;
    r.status = 500;
    r.body = c.body;
    EXPECT_EQ(ErrBody::from_response(r), c.expected) << c.body;
  }
  // A body whose transfer broke off gives no ErrBody even though the bytes it holds would read.
  http::HttpResponse cut;
  cut.body = R"({"error":"busy"})";
  cut.body_failure = http::TransportFailure{http::TransportFailure::Cause::Other, "broke"};
  EXPECT_FALSE(ErrBody::from_response(cut));
}

}  // namespace
}  // namespace tn::api
