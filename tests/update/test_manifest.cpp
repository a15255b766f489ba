#include "core/update/manifest.hpp"

#include <gtest/gtest.h>

namespace tn::update {
namespace {

TEST(Manifest, ReadsTheLinuxPackage) {
  auto release =
      read_manifest(R"({"version":"1.4.0","notes":"Faster imports","pub_date":"2026-12-01T10:00:00Z","platforms":{)"
                    R"("windows-x86_64":{"url":"https://get.example/w.msi","signature":"AAAA"},)"
                    R"("linux-x86_64":{"url":"https://get.example/t-1.4.0.tar.gz","signature":"c2ln"}},"extra":1})");
  ASSERT_TRUE(release) << release.error().text();
  EXPECT_EQ(release->version_text, "1.4.0");
  EXPECT_EQ(release->version, *parse_version("1.4.0"));
  EXPECT_EQ(release->url, "https://get.example/t-1.4.0.tar.gz");
  EXPECT_EQ(release->signature, "c2ln");
  EXPECT_EQ(release->notes, "Faster imports");
}

TEST(Manifest, RefusesWhatCannotBeInstalledSafely) {
  struct Case {
    const char* name;
    const char* body;
  };
  const Case cases[] = {
      {"http URL",
       R"({"version":"1.4.0","platforms":{"linux-x86_64":{"url":"http://get.example/t.tar.gz","signature":"c2ln"}}})"},
      {"missing platform",
       R"({"version":"1.4.0","platforms":{"windows-x86_64":{"url":"https://a/b","signature":"c2ln"}}})"},
      {"no version", R"({"platforms":{"linux-x86_64":{"url":"https://a/b","signature":"c2ln"}}})"},
      {"bad version", R"({"version":"v1.4","platforms":{"linux-x86_64":{"url":"https://a/b","signature":"c2ln"}}})"},
      {"no signature", R"({"version":"1.4.0","platforms":{"linux-x86_64":{"url":"https://a/b"}}})"},
      {"empty signature", R"({"version":"1.4.0","platforms":{"linux-x86_64":{"url":"https://a/b","signature":""}}})"},
      {"host missing", R"({"version":"1.4.0","platforms":{"linux-x86_64":{"url":"https:///b","signature":"c2ln"}}})"},
      {"version twice",
       R"({"version":"1.4.0","version":"9.0.0","platforms":{"linux-x86_64":{"url":"https://a/b","signature":"c2ln"}}})"},
      {"trailing text",
       R"({"version":"1.4.0","platforms":{"linux-x86_64":{"url":"https://a/b","signature":"c2ln"}}} x)"},
      {"not an object", R"(["1.4.0"])"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(read_manifest(c.body)) << c.name;
  }
}

}  // namespace
}  // namespace tn::update
