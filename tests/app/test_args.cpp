/*
 * Checks how command payloads become argument records: the top-level args key, object and array
 * forms, array length limits, defaults and nulls, and the rules for job ids, drive ids, USB
 * selections and file-type lists. A refusal is a fixed prefix naming the key and command, followed
 * by a reason in the exact wording the tests pin down. payload() counts unparsable JSON as a test
 * failure and falls back to an empty value.
 */
#include "app/bridge/args.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tn::app::bridge {
namespace {

Payload payload(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? Payload(std::move(*v)) : Payload(json::Value());
}

// Reduces a read to its refusal text, or to "read" on success, so that each table row compares a
// single string.
template <class Reader>
std::string shape_failure(std::string_view command, std::string_view text, Reader reader) {
  auto got = read_args(command, payload(text), reader);
  return got ? std::string("read") : got.error();
}

TEST(Args, PayloadShapes) {
  const std::string prefix = "invalid args `args` for command `desktop_import_start`: ";
  struct Row {
    std::string_view payload;
    std::string reason;
  };
  // Only a lowercase args key on an object counts, so {}, [], null and Args all read as missing. A
  // type error names the value it saw, for example integer `7`. Field names are case-sensitive,
  // and an array must hold exactly one element here.
  const Row rows[] = {
      {R"({})", "command desktop_import_start missing required key args"},
      {R"([])", "command desktop_import_start missing required key args"},
      {R"(null)", "command desktop_import_start missing required key args"},
      {R"({"Args":{"jobId":"abcdefgh"}})", "command desktop_import_start missing required key args"},
      {R"({"args":null})", "invalid type: null, expected struct JobArgs"},
      {R"({"args":7})", "invalid type: integer `7`, expected struct JobArgs"},
      {R"({"args":"abcdefgh"})", "invalid type: string \"abcdefgh\", expected struct JobArgs"},
      {R"({"args":{"jobId":5}})", "invalid type: integer `5`, expected a string"},
      {R"({"args":{"JobId":"abcdefgh"}})", "missing field `jobId`"},
      {R"({"args":{}})", "missing field `jobId`"},
      {R"({"args":[]})", "invalid length 0, expected struct JobArgs with 1 element"},
      {R"({"args":["abcdefgh",1]})", "invalid length 2, expected fewer elements in array"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(shape_failure("desktop_import_start", row.payload, read_job_args), prefix + row.reason) << row.payload;
  }
  // A raw bytes body has no key to read, so it is refused with its own reason under the same
  // prefix.
  auto raw = read_args("desktop_import_start", Payload(RawBody{"abc"}), read_job_args);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error(), prefix +
                             "command desktop_import_start expected a value for key args but the IPC call used "
                             "a bytes payload");
}

TEST(Args, ObjectAndArrayForms) {
  // The object form ignores unknown fields, and the array form maps elements to fields by
  // position. TokenArgs has two members, so a one-element array fails.
  auto job = read_args("c", payload(R"({"args":{"jobId":"abcdefgh","extra":1}})"), read_job_args);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->job_id, "abcdefgh");
  job = read_args("c", payload(R"({"args":["abcdefgh"]})"), read_job_args);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->job_id, "abcdefgh");

  auto token = read_args("c", payload(R"({"args":["t"]})"), read_token_args);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(),
            "invalid args `args` for command `c`: invalid length 1, expected struct TokenArgs with 2 elements");
}

// Arrays of 0 up to one past the member count are tried, and each read must succeed exactly when
// the length lies in [least, most]. PathArgs accepts 1 or 2, so its second member is optional.
TEST(Args, ArrayLengthsAccepted) {
  struct Row {
    std::string_view name;
    std::function<bool(const json::Value&)> reads;
    std::size_t least, most, members;
  };
  auto ok = [](auto reader) { return [reader](const json::Value& v) { return reader(v).has_value(); }; };
  // Arrays of values that every record accepts at those places.
  const Row rows[] = {
      {"TokenArgs", ok(read_token_args), 2, 2, 2}, {"OpenInBrowserArgs", ok(read_open_in_browser_args), 1, 1, 1},
      {"PathArgs", ok(read_path_args), 1, 2, 2},   {"ScanArgs", ok(read_scan_args), 1, 1, 1},
      {"JobArgs", ok(read_job_args), 1, 1, 1},     {"DriveArgs", ok(read_drive_args), 1, 1, 1},
      {"IdArgs", ok(read_id_args), 1, 1, 1},
  };
  for (const auto& row : rows) {
    for (std::size_t n = 0; n <= row.members + 1; ++n) {
      std::string text = "[";
      for (std::size_t i = 0; i < n; ++i) text += i ? ",\"a\"" : "\"a\"";
      text += "]";
      // In the two-element PathArgs case the second place gets an array instead of a string, so
      // that the full-length read can succeed.
      if (row.name == "PathArgs" && n == 2) text = R"(["a",["x"]])";
      auto v = json::parse(text);
      ASSERT_TRUE(v);
      EXPECT_EQ(row.reads(*v), n >= row.least && n <= row.most) << row.name << " " << text;
    }
  }
  // LoadArgs takes 3 to 6 elements, so its last three members are optional. The too-few message
  // still names the full count of six.
  auto format = json::parse(R"(["disk:1","janome",null,"S1",8])");
  ASSERT_TRUE(format);
  EXPECT_TRUE(read_format_args(*format));
  auto load3 = json::parse(R"(["disk:1","janome",{"all":true}])");
  auto load6 = json::parse(R"(["disk:1","janome",{"all":true},true,["pes"],true])");
  auto load7 = json::parse(R"(["disk:1","janome",{"all":true},true,["pes"],true,1])");
  auto load2 = json::parse(R"(["disk:1","janome"])");
  EXPECT_TRUE(read_load_args(*load3));
  EXPECT_TRUE(read_load_args(*load6));
  EXPECT_EQ(read_load_args(*load7).error().reason, "invalid length 7, expected fewer elements in array");
  EXPECT_EQ(read_load_args(*load2).error().reason, "invalid length 2, expected struct LoadArgs with 6 elements");
  auto clean1 = json::parse(R"(["disk:1"])");
  EXPECT_TRUE(read_clean_args(*clean1));
  auto set1 = json::parse(R"([true])");
  EXPECT_TRUE(read_set_args(*set1));
}

// Absent optional members take defaults. A null formats counts as absent, but split and extras are
// plain booleans and refuse null.
TEST(Args, DefaultsAndNulls) {
  auto v = json::parse(R"({"driveId":"disk:1","profileId":"janome","selection":{"all":true}})");
  auto load = read_load_args(*v);
  ASSERT_TRUE(load);
  EXPECT_FALSE(load->split);
  EXPECT_FALSE(load->extras);
  EXPECT_FALSE(load->formats);
  v = json::parse(R"({"driveId":"disk:1","profileId":"janome","selection":{"all":true},"formats":null})");
  EXPECT_FALSE(read_load_args(*v)->formats);
  v = json::parse(R"({"driveId":"disk:1","profileId":"janome","selection":{"all":true},"split":null})");
  EXPECT_EQ(read_load_args(*v).error().reason, "invalid type: null, expected a boolean");
  v = json::parse(R"({"driveId":"disk:1","profileId":"janome","selection":{"all":true},"extras":null})");
  EXPECT_EQ(read_load_args(*v).error().reason, "invalid type: null, expected a boolean");

  // sizeBytes must be a non-negative integer, so -1 and 1.5 are refused. A null label reads as no
  // label.
  v = json::parse(R"({"driveId":"disk:1","profileId":"p","label":null,"serial":"S","sizeBytes":16})");
  auto format = read_format_args(*v);
  ASSERT_TRUE(format);
  EXPECT_FALSE(format->label);
  EXPECT_EQ(format->size_bytes, 16u);
  for (auto size : {"-1", "1.5"}) {
    auto text = std::string(R"({"driveId":"disk:1","profileId":"p","serial":"S","sizeBytes":)") + size + "}";
    EXPECT_FALSE(read_format_args(*json::parse(text))) << size;
  }
  v = json::parse(R"({"path":"/x","only":null})");
  EXPECT_FALSE(read_path_args(*v)->only);
  v = json::parse(R"({"driveId":"disk:1"})");
  EXPECT_FALSE(read_clean_args(*v)->remove_non_designs);
}

// A job id is 8 to 64 characters from ASCII letters, digits, hyphen and underscore. The rows fail
// at lengths 7 and 65, and on a space, slash, punctuation, an accented letter or an empty string.
TEST(Args, JobIdRule) {
  const std::pair<std::string, bool> rows[] = {
      {"abc", false},
      {"abcdefg", false},
      {"abcdefgh", true},
      {"abcdefg!", false},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"AZaz09-_", true},
      {"abcd efgh", false},
      {"abcdefg/", false},
      {"abcdéfgh", false},
      {"", false},
  };
  for (const auto& [text, ok] : rows) EXPECT_EQ(is_job_id(text), ok) << text;
}

// The record is read first, and its plain refusal text passes through. Only after that is the id
// checked, and a bad id yields UiError::invalid() instead of a text.
TEST(Args, JobAndScanIdsAreReadAndChecked) {
  auto job = read_job_id("desktop_import_start", payload(R"({"args":{"jobId":"AZaz09-_"}})"));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->text(), "AZaz09-_");
  auto scan = read_scan_id("desktop_import_review", payload(R"({"args":["abcdefgh"]})"));
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->text(), "abcdefgh");

  // A record that cannot be read gives its plain text; an id that breaks the rule is `invalid`.
  auto unread = read_job_id("desktop_import_start", payload(R"({"args":{"scanId":"abcdefgh"}})"));
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error(),
            ArgsRefusal{"invalid args `args` for command `desktop_import_start`: missing field `jobId`"});
  unread = read_scan_id("desktop_import_review", payload(R"({"args":{"jobId":"abcdefgh"}})"));
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error(),
            ArgsRefusal{"invalid args `args` for command `desktop_import_review`: missing field `scanId`"});
  for (std::string_view bad : {R"({"args":{"jobId":"abcdefg"}})", R"({"args":{"jobId":"abcd efgh"}})"}) {
    auto refused = read_job_id("desktop_import_start", payload(bad));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), ArgsRefusal{UiError::invalid()}) << bad;
  }
  auto refused = read_scan_id("desktop_import_review", payload(R"({"args":{"scanId":"abcdefg!"}})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ArgsRefusal{UiError::invalid()});

  EXPECT_EQ(JobId::from("abcdefgh")->text(), "abcdefgh");
  EXPECT_FALSE(JobId::from("abc"));
}

// A drive id is disk: followed by a decimal number from 0 to 63, with one optional plus sign and
// any number of leading zeros. A lone sign, a double plus, spaces, a capital D and an overflowing
// number are refused.
TEST(Args, DriveIdRule) {
  const std::pair<std::string_view, std::optional<std::uint32_t>> rows[] = {
      {"disk:0", 0},
      {"disk:7", 7},
      {"disk:+07", 7},
      {"disk:63", 63},
      {"disk:0000000000000000000000000063", 63},
      {"disk:64", std::nullopt},
      {"disk:-1", std::nullopt},
      {"disk:+", std::nullopt},
      {"Disk:3", std::nullopt},
      {"disk: 3", std::nullopt},
      {"disk:", std::nullopt},
      {"disk:3 ", std::nullopt},
      {"disk:++3", std::nullopt},
      {"disk:99999999999999999999", std::nullopt},
  };
  for (const auto& [text, number] : rows) {
    EXPECT_EQ(parse_drive_id(text), number) << text;
    // A checked id keeps the text as sent (the backend compares ids byte for byte).
    const auto id = DriveId::from(text);
    ASSERT_EQ(id.has_value(), number.has_value()) << text;
    if (id) {
      // The id keeps the text exactly as sent together with the parsed number; for example
      // disk:+07 keeps that text and gives disk 7.
      EXPECT_EQ(std::pair(id->text(), id->disk()), std::pair(std::string(text), *number));
    }
  }
}

// A selection must be an object holding only known keys, at least one of them. Values are not
// type-checked here, so a number for collectionIds passes.
TEST(Args, UsbSelectionRule) {
  const std::pair<std::string_view, bool> rows[] = {
      {R"({"all":true})", true},
      {R"({"projectIds":["a"],"fileIds":["b"]})", true},
      {R"({"collectionIds":7})", true},
      {R"({})", false},
      {R"({"all":true,"other":1})", false},
      {R"({"All":true})", false},
      {R"("all")", false},
      {R"(null)", false},
      {R"([{"all":true}])", false},
  };
  for (const auto& [text, ok] : rows) EXPECT_EQ(is_usb_selection(*json::parse(text)), ok) << text;
}

// A missing list and an empty list both pass. A list holds at most 64 entries, each 1 to 8
// characters long, and a dot is refused.
TEST(Args, FileTypesRule) {
  using List = std::optional<std::vector<std::string>>;
  EXPECT_TRUE(are_file_types(std::nullopt));
  EXPECT_TRUE(are_file_types(List{{"pes", "dst"}}));
  EXPECT_TRUE(are_file_types(List{std::vector<std::string>{}}));
  EXPECT_TRUE(are_file_types(List{std::vector<std::string>(64, "pes")}));
  EXPECT_FALSE(are_file_types(List{std::vector<std::string>(65, "pes")}));
  EXPECT_FALSE(are_file_types(List{{""}}));
  EXPECT_TRUE(are_file_types(List{{"abcdefgh"}}));
  EXPECT_FALSE(are_file_types(List{{"abcdefghi"}}));
  EXPECT_FALSE(are_file_types(List{{"p.s"}}));
}

}  // namespace
}  // namespace tn::app::bridge
