/*
 * Tests a strict JSON reader. json::parse turns text into a Value tree that keeps 1-based line and
 * column positions. json::Record reads one object's members by name, or an array's elements in the
 * order the members are read. Each accessor returns a plain value, and any fault stays in the
 * Record until finish() reports the one earliest in the text. Required, defaulted and optional
 * accessors differ in how they take a missing member and a null.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json/strict_reader.hpp"

namespace json = tn::json;

namespace {

// A small record in the shape of the API's replies: required, defaulted and optional members,
// a nested record and a list.
struct Inner {
  // The one required member of the nested record.
  std::uint64_t size = 0;
};
// idx and name are required, checking falls back to 0, reason treats null as absent, inner is a
// required nested record and items may be missing.
struct Sample {
  std::int64_t idx = 0;
  std::string name;
  std::uint64_t checking = 0;
  std::optional<std::string> reason;
  Inner inner;
  std::vector<Inner> items;
};

// The accessor's result is used straight away; only finish() says whether it was valid, so a
// reader must call finish before returning.
std::expected<Inner, json::Error> read_inner(const json::Value& v) {
  json::Record r(v, "Inner");
  Inner in{.size = r.u64("size")};
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return in;
}

// Members are read in a fixed order that has nothing to do with their order in the text; the fault
// that wins is chosen by position, as the last FaultTexts cases show.
std::expected<Sample, json::Error> read_sample(const json::Value& v) {
  json::Record r(v, "Sample");
  Sample s;
  s.idx = r.i64("idx");
  s.name = r.string("name");
  s.checking = r.u64_or("checking", 0);
  s.reason = r.optional_string("reason");
  // field runs the nested reader on the member's value, and list_or_empty runs it on each element.
  // A missing list gives an empty vector, but a null one is refused.
  s.inner = r.field("inner", read_inner);
  s.items = r.list_or_empty("items", read_inner);
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return s;
}

// Gives "read" on success, otherwise the whole fault text with its position, so the cases below
// can compare a single string.
std::string fault(std::string_view text) {
  auto got = json::read(text, read_sample);
  return got ? std::string("read") : got.error().text();
}

}  // namespace

// Keys that are never read are skipped whatever they hold, even when repeated. The missing
// checking, reason and items take their defaults.
TEST(StrictReader, ReadsRecordWithDefaultsAndSkipsUnknownKeys) {
  auto s = json::read(
      R"( {"extra": {"a": [1, {"b": null}], "c": 1.5e3}, "idx": -1, "name": "", "inner": {"size": 0},
          "extra": "twice is fine for keys we do not read"} )",
      read_sample);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->idx, -1);
  EXPECT_EQ(s->name, "");
  EXPECT_EQ(s->checking, 0u);
  EXPECT_FALSE(s->reason);
  EXPECT_TRUE(s->items.empty());
}

TEST(StrictReader, KeysCompareAfterUnescapingAndWithCase) {
  auto escaped = json::read(R"({"\u0069dx":3,"name":"a\u00e9\ud83c\udf39","inner":{"size":1}})", read_sample);
  ASSERT_TRUE(escaped) << escaped.error().text();
  EXPECT_EQ(escaped->idx, 3);
  EXPECT_EQ(escaped->name, "a\u00e9\U0001F339");
  EXPECT_EQ(fault(R"({"IDX":3,"name":"a","inner":{"size":1}})"), "missing field `idx` at line 1 column 39");
}

TEST(StrictReader, OptionalMembersTakeNullAsAbsent) {
  auto s = json::read(R"({"idx":1,"name":"a","reason":null,"inner":{"size":18446744073709551615},
                          "items":[{"size":1},{"size":2}],"checking":7})",
                      read_sample);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_FALSE(s->reason);
  EXPECT_EQ(s->inner.size, 18446744073709551615u);
  EXPECT_EQ(s->checking, 7u);
  ASSERT_EQ(s->items.size(), 2u);
  EXPECT_EQ(s->items[1].size, 2u);
}

TEST(StrictReader, FaultTexts) {
  struct Case {
    const char* text;
    const char* fault;
  };
  const Case cases[] = {
      {R"({"name":"a","inner":{"size":1}})", "missing field `idx` at line 1 column 31"},
      {"{\"idx\":1,\n\"name\":\"a\",\n\"inner\":{}}", "missing field `size` at line 3 column 10"},
      {R"({"idx":1,"idx":2,"name":"a","inner":{"size":1}})", "duplicate field `idx` at line 1 column 14"},
      {R"({"idx":1,"name":"a","inner":{"size":100.0}})",
       "invalid type: floating point `100.0`, expected u64 at line 1 column 41"},
      {R"({"idx":1,"name":"a","inner":{"size":-1}})", "invalid value: integer `-1`, expected u64 at line 1 column 38"},
      {R"({"idx":1,"name":"a","inner":{"size":1e3}})",
       "invalid type: floating point `1e3`, expected u64 at line 1 column 39"},
      {R"({"idx":1,"name":"a","inner":{"size":18446744073709551616}})",
       "invalid type: floating point `18446744073709551616`, expected u64 at line 1 column 56"},
      {R"({"idx":9223372036854775808,"name":"a","inner":{"size":1}})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {R"({"idx":1,"name":null,"inner":{"size":1}})", "invalid type: null, expected a string at line 1 column 20"},
      {R"({"idx":1,"name":"a","inner":{"size":1},"checking":null})",
       "invalid type: null, expected u64 at line 1 column 54"},
      {R"({"idx":1,"name":"a","inner":null})", "invalid type: null, expected struct Inner at line 1 column 32"},
      {R"({"idx":1,"name":"a","inner":{"size":1},"items":null})",
       "invalid type: null, expected a sequence at line 1 column 51"},
      {R"({"idx":1,"name":"a","inner":{"size":1},"items":[{"size":1},{"size":"2"}]})",
       "invalid type: string \"2\", expected u64 at line 1 column 70"},
      {R"({"idx":1,"name":"a","inner":{"size":1}} x)", "trailing characters at line 1 column 41"},
      {R"({"idx":1,"name":"a","inner":{"size":1}}{})", "trailing characters at line 1 column 40"},
      {R"([1])", "invalid type: sequence, expected struct Sample at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      // A wrong value earlier in the text wins over a missing key.
      {R"({"name":7,"inner":{"size":1}})", "invalid type: integer `7`, expected a string at line 1 column 9"},
      // Among faults of present members, the one earlier in the text wins.
      {R"({"inner":{"size":-2},"idx":"x","name":"a"})",
       "invalid value: integer `-2`, expected u64 at line 1 column 19"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault(c.text), c.fault) << c.text;
}

// Each text must fail with a real position, since lines count from 1. The NUL cases are built as
// std::string so the bytes after the NUL stay part of the text.
TEST(StrictReader, RefusesWhatIsNotOneWellFormedValue) {
  using namespace std::string_literals;
  const std::string cases[] = {
      "",
      "   ",
      "{",
      "{\"a\":1,}",
      "[1,]",
      "{'a':1}",
      "01",
      "\xEF\xBB\xBF{}",         // a byte-order mark is not white space
      "{\"a\":\"\xC3\x28\"}",   // ill-formed UTF-8
      "{\"a\":\"tab\there\"}",  // control character in a text
      "1e400",                  // out of any number's range
      "{} /* note */",
      "nul",
      "{}\0"s,  // the parser would take a NUL for the end of the text
      "{}\0garbage"s,
      "[1,\0 2]"s,
  };
  for (const auto& text : cases) {
    auto got = json::parse(text);
    ASSERT_FALSE(got) << text;
    EXPECT_NE(got.error().position.line, 0u) << text;
  }
}

TEST(StrictReader, WhiteSpaceAroundTheValueIsAccepted) {
  auto got = json::parse(" \t\r\n{}\r\n\t ");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type(), json::Type::Object);
}

// kMaxDepth nested arrays still parse. The deep text is never closed, yet it fails with DepthLimit
// rather than an early end, so depth is checked while descending.
TEST(StrictReader, RefusesDeepNesting) {
  std::string ok(json::kMaxDepth, '[');
  ok += std::string(json::kMaxDepth, ']');
  EXPECT_TRUE(json::parse(ok));
  std::string deep(100000, '[');
  auto got = json::parse(deep);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, json::ErrorKind::DepthLimit);
}

// Integers from 0 to the u64 maximum are Unsigned and negative integers down to the i64 minimum
// are Negative. Anything else, including -0, a fraction, an exponent or a negative below the i64
// minimum, is Fraction.
TEST(StrictReader, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    json::Type type;
  };
  const Case cases[] = {
      {"0", json::Type::Unsigned},
      {"18446744073709551615", json::Type::Unsigned},
      {"-1", json::Type::Negative},
      {"-9223372036854775808", json::Type::Negative},
      {"-9223372036854775809", json::Type::Fraction},
      {"-0", json::Type::Fraction},
      {"1.0", json::Type::Fraction},
      {"1E2", json::Type::Fraction},
  };
  for (const auto& c : cases) {
    auto got = json::parse(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->type(), c.type) << c.text;
  }
}

// By default only a key that is read is refused when repeated: u64 returns the first value, 1, and
// finish points at the second "a", ending at column 28.
TEST(StrictReader, DuplicateRules) {
  auto v = json::parse(R"({"a":1,"note":1,"note":2,"a":2})");
  ASSERT_TRUE(v);
  {
    json::Record r(*v, "R");
    EXPECT_EQ(r.u64("a"), 1u);
    EXPECT_EQ(r.finish().error().text(), "duplicate field `a` at line 1 column 28");
  }
  {
    // Here the repeated "note" is refused although it is never read, because it comes earlier than
    // the second "a".
    json::Record r(*v, "R", {.duplicates = json::DuplicateKeys::EveryKeyRefused});
    r.u64("a");
    EXPECT_EQ(r.finish().error().text(), "duplicate field `note` at line 1 column 22");
  }
  {
    json::Record r(*v, "R", {.duplicates = json::DuplicateKeys::LaterWins});
    EXPECT_EQ(r.u64("a"), 2u);
    EXPECT_TRUE(r.finish());
  }
}

// read_map applies read_strings to each member, and a repeated key ends up with the later list.
TEST(StrictReader, MapKeepsTheLaterListOfARepeatedKey) {
  auto v = json::parse(R"({"exp":["inf"],"pes":[],"exp":["bmp","inf"]})");
  ASSERT_TRUE(v);
  auto m = json::read_map(*v, json::read_strings);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("exp"), (std::vector<std::string>{"bmp", "inf"}));
}

namespace {

// Argument records: the object form and the array form in declared order.
struct LoadLike {
  std::string drive_id;
  bool split = false;
  std::optional<std::vector<std::string>> formats;
};

// With array_form an array is accepted too: its elements go to driveId, split and formats in the
// order the accessors are called, so that order is part of the format.
std::expected<LoadLike, json::Error> read_load_like(const json::Value& v) {
  json::Record r(v, "LoadLike", {.array_form = true});
  LoadLike a;
  a.drive_id = r.string("driveId");
  a.split = r.boolean_or("split", false);
  a.formats = r.optional_strings("formats");
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return a;
}

// The array form of this record has exactly one element, so the length faults below mention one
// element.
std::expected<std::string, json::Error> read_job_args(const json::Value& v) {
  json::Record r(v, "JobArgs", {.array_form = true});
  std::string id = r.string("jobId");
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return id;
}

}  // namespace

// Only the reason is compared, without its position. The object form ignores unknown keys while
// the array form refuses extra elements, and an empty array's fault counts the members read.
TEST(StrictReader, ArgumentRecordReasons) {
  struct Case {
    const char* args;
    const char* reason;  // empty: reads
  };
  const Case cases[] = {
      {R"({"jobId":"abcdefgh","extra":1})", ""},
      {R"(["abcdefgh"])", ""},
      {R"([])", "invalid length 0, expected struct JobArgs with 1 element"},
      {R"(["abcdefgh",1])", "invalid length 2, expected fewer elements in array"},
      {R"({"JobId":"abcdefgh"})", "missing field `jobId`"},
      {R"(null)", "invalid type: null, expected struct JobArgs"},
      {R"(7)", "invalid type: integer `7`, expected struct JobArgs"},
      {R"(true)", "invalid type: boolean `true`, expected struct JobArgs"},
      {R"({"jobId":5})", "invalid type: integer `5`, expected a string"},
      {R"([5])", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto got = json::read(c.args, read_job_args);
    EXPECT_EQ(got ? std::string() : got.error().reason, c.reason) << c.args;
  }
}

// A short array leaves the later members to their defaults, but an explicit null is refused for
// the boolean while it is taken as absent for formats.
TEST(StrictReader, ArrayFormTakesTrailingDefaults) {
  struct Case {
    const char* args;
    const char* reason;
  };
  const Case cases[] = {
      {R"(["disk:1"])", ""},
      {R"(["disk:1",true,null])", ""},
      {R"(["disk:1",true,["pes"]])", ""},
      {R"(["disk:1",null])", "invalid type: null, expected a boolean"},
      {R"({"driveId":"disk:1","split":null})", "invalid type: null, expected a boolean"},
      {R"({"driveId":"disk:1","formats":[1]})", "invalid type: integer `1`, expected a string"},
      {R"([])", "invalid length 0, expected struct LoadLike with 3 elements"},
      {R"(["disk:1",true,null,4])", "invalid length 4, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto got = json::read(c.args, read_load_like);
    EXPECT_EQ(got ? std::string() : got.error().reason, c.reason) << c.args;
  }
  auto full = json::read(R"(["disk:1",true,["pes"]])", read_load_like);
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->split);
  EXPECT_EQ(full->formats, std::vector<std::string>{"pes"});
}

// The conversion keeps the later value of a repeated key. Keys come out sorted because
// nlohmann::json's default object type is an ordered map.
TEST(StrictReader, AnyValuePassesOnUnchanged) {
  auto v = json::parse(R"({"b":[1,-2,1.5,"x",null,true],"a":{"k":1,"k":2}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::to_nlohmann(*v).dump(), R"({"a":{"k":2},"b":[1,-2,1.5,"x",null,true]})");
}

// value() copies the member's subtree with its positions. The copy keeps the text's member order
// (fileIds first) and its end at the closing brace in column 64.
TEST(StrictReader, AJsonValueMemberIsKeptWhole) {
  auto v = json::parse(R"({"driveId":"disk:1","selection":{"fileIds":["a","b"],"all":true}})");
  ASSERT_TRUE(v);
  json::Value selection;
  {
    json::Record r(*v, "LoadArgs");
    r.string("driveId");
    selection = r.value("selection");
    ASSERT_TRUE(r.finish());
  }
  v = json::parse("null");  // the copy outlives the text it came from
  ASSERT_EQ(selection.type(), json::Type::Object);
  ASSERT_EQ(selection.members().size(), 2u);
  EXPECT_EQ(selection.members()[0].key, "fileIds");
  EXPECT_EQ(selection.find("fileIds")->items()[1].as_string(), "b");
  EXPECT_EQ(selection.end_position(), (json::Position{1, 64}));
  EXPECT_EQ(json::to_nlohmann(selection).dump(), R"({"all":true,"fileIds":["a","b"]})");
}
