// The selection as the request body writes it, and the comparison that decides cache reuse.
#include <gtest/gtest.h>

#include "core/usb/selection.hpp"

namespace tn::usb {
namespace {

// Parses a case's JSON text; a parse failure fails the test with the text shown, and a default
// json::Value is returned so the other cases still run.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(Selection, BodyIsCompactWithKeysInByteOrder) {
  struct Case {
    const char* selection;
    std::optional<std::string_view> after;
    const char* body;
  };
  const Case cases[] = {
      {R"({ "projectIds" : [ "b", "a" ], "all" : true })", std::nullopt, R"({"all":true,"projectIds":["b","a"]})"},
      {R"({"fileIds":[1.50,2e3,-0,7],"all":null})", std::nullopt, R"({"all":null,"fileIds":[1.50,2e3,-0,7]})"},
      {R"({"fileIds":["x\u00e9\"\n"]})", std::nullopt, "{\"fileIds\":[\"x\xC3\xA9\\\"\\n\"]}"},
      {R"({"all":true,"all":false})", std::nullopt, R"({"all":false})"},
      {R"({"collectionIds":[],"all":true})", "c-1", R"({"after":"c-1","all":true,"collectionIds":[]})"},
      {R"({"all":true})", "", R"({"after":"","all":true})"},
      {R"({"Zeta":1,"all":{"b":1,"a":2}})", "x", R"({"Zeta":1,"after":"x","all":{"a":2,"b":1}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(selection_body(parse(c.selection), c.after), c.body) << c.selection;
  }
}

// Key order is ignored but array order is not; 1 differs from 1.0 while 1.0, 1.00 and 1e0 agree;
// an absent key differs from an empty array, and null from false.
TEST(Selection, SameJsonTellsIntegersFromFractions) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {R"({"all":true,"fileIds":[1,2]})", R"({"fileIds":[1,2],"all":true})", true},
      {R"({"fileIds":[1,2]})", R"({"fileIds":[2,1]})", false},
      {R"({"fileIds":[1]})", R"({"fileIds":[1.0]})", false},
      {R"({"fileIds":[1.0]})", R"({"fileIds":[1.00]})", true},
      {R"({"fileIds":[1e0]})", R"({"fileIds":[1.0]})", true},
      {R"({"fileIds":["1"]})", R"({"fileIds":[1]})", false},
      {R"({"fileIds":[-1]})", R"({"fileIds":[-1]})", true},
      {R"({"all":true})", R"({"all":true,"fileIds":[]})", false},
      {R"({"all":null})", R"({"all":false})", false},
      {R"({"fileIds":["a\u00e9"]})", "{\"fileIds\":[\"a\xC3\xA9\"]}", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_json(parse(c.a), parse(c.b)), c.same) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace tn::usb
