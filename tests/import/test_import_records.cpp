/*
 * Pins the JSON form of the skip summary. skipped_json writes compact JSON with byKind counts and
 * names example lists, keys in byte order and examples in the order recorded. parse_skipped
 * accepts that form with surrounding whitespace, unknown keys, and a missing or null names, and
 * refuses any other shape. A written summary reads back equal.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "core/import/import_records.hpp"

namespace {

using tn::import::FailureRow;
using tn::scan::KindCount;
using tn::scan::Skipped;

// The largest count, to check that counts are written and read as full unsigned 64-bit numbers.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(SkipSummary, WrittenCompactWithBothMapsInKeyByteOrder) {
  struct Case {
    const char* name;
    Skipped skipped;
    std::string_view text;
  };
  // Upper-case "Zeta" sorts before "duplicate" because keys compare by byte. Quotes inside names
  // are escaped, and non-ASCII UTF-8 passes through unchanged.
  const Case cases[] = {
      {"nothing skipped", {}, R"({"byKind":{},"names":{}})"},
      {"counts only", {{{"too_large", 2}, {"system", 7}}, {}}, R"({"byKind":{"system":7,"too_large":2},"names":{}})"},
      {"upper case before lower case, examples in recorded order",
       {{{"zip_password", 1}, {"Zeta", kMax}, {"duplicate", 3}},
        {{"duplicate", {"b.pes", "a.pes", "c \"q\".pes"}}, {"zip_password", {"Ünï.zip"}}}},
       R"({"byKind":{"Zeta":18446744073709551615,"duplicate":3,"zip_password":1},)"
       R"("names":{"duplicate":["b.pes","a.pes","c \"q\".pes"],"zip_password":["Ünï.zip"]}})"},
      {"a reason with an empty example list",
       {{{"long_name", 1}}, {{"long_name", {}}}},
       R"({"byKind":{"long_name":1},"names":{"long_name":[]}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tn::import::skipped_json(c.skipped), c.text) << c.name;
  }
}

TEST(SkipSummary, ReadsWhatIsStoredAndRefusesAnythingElse) {
  struct Case {
    std::string_view text;
    std::optional<Skipped> read;  // none: the read fails and callers use an empty summary
  };
  // Accepted: whitespace around the object, unknown keys, a repeated key inside byKind (the last
  // one wins) and a null names. Refused: a missing byKind, a repeated top-level byKind or names, a
  // byKind that is not an object, counts that are negative, fractional, written with an exponent
  // or out of range, examples that are not strings, trailing text, and any document that is not an
  // object.
  const Case cases[] = {
      {R"({"byKind":{},"names":{}})", Skipped{}},
      {" \t{\"byKind\":{}}\r\n ", Skipped{}},
      {R"({"byKind":{"system":3,"duplicate":2}})", Skipped{{{"duplicate", 2}, {"system", 3}}, {}}},
      {R"({"extra":[1,{"x":null}],"byKind":{"a":1},"names":{"a":["n","m"]},"more":"x"})",
       Skipped{{{"a", 1}}, {{"a", {"n", "m"}}}}},
      {R"({"byKind":{"a":1,"a":4}})", Skipped{{{"a", 4}}, {}}},
      {R"({"byKind":{"any key":18446744073709551615},"names":null})", Skipped{{{"any key", kMax}}, {}}},
      {"{}", std::nullopt},
      {R"({"names":{}})", std::nullopt},
      {R"({"byKind":{},"byKind":{}})", std::nullopt},
      {R"({"byKind":{},"names":{},"names":{}})", std::nullopt},
      {R"({"byKind":null})", std::nullopt},
      {R"({"byKind":[]})", std::nullopt},
      {R"({"byKind":{"a":-1}})", std::nullopt},
      {R"({"byKind":{"a":1.5}})", std::nullopt},
      {R"({"byKind":{"a":1e2}})", std::nullopt},
      {R"({"byKind":{"a":18446744073709551616}})", std::nullopt},
      {R"({"byKind":{"a":"3"}})", std::nullopt},
      {R"({"byKind":{},"names":{"a":[1]}})", std::nullopt},
      {R"({"byKind":{},"names":{"a":"n"}})", std::nullopt},
      {R"({"byKind":{}} x)", std::nullopt},
      {R"({"byKind":{}}{})", std::nullopt},
      {R"([{"a":1},{}])", std::nullopt},
      {R"("byKind")", std::nullopt},
      {"null", std::nullopt},
      {"42", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = tn::import::parse_skipped(c.text);
    if (c.read) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().text();
      EXPECT_EQ(*read, *c.read) << c.text;
    } else {
      EXPECT_FALSE(read) << c.text;
    }
  }
}

TEST(SkipSummary, WhatIsWrittenReadsBackTheSame) {
  const Skipped skipped{{{"Zeta", kMax}, {"duplicate", 3}, {"zip_password", 1}},
                        {{"duplicate", {"b.pes", "a \"q\"\\.pes"}}, {"zip_password", {"Ünï.zip"}}}};
  // Round trip through both functions, using the largest count and escaped quotes and backslashes.
  auto read = tn::import::parse_skipped(tn::import::skipped_json(skipped));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, skipped);
}

TEST(PayloadText, NeverFailsOnBytesThatAreNotText) {
  // \x80 is not valid UTF-8, so the writer puts the Unicode replacement character in its place in
  // both maps. The tab is escaped as \t.
  Skipped skipped{{{"odd\x80", 1}}, {{"odd\x80", {"tab\there"}}}};
  EXPECT_EQ(tn::import::skipped_json(skipped),
            "{\"byKind\":{\"odd\xef\xbf\xbd\":1},"
            "\"names\":{\"odd\xef\xbf\xbd\":[\"tab\\there\"]}}");
}

}  // namespace
