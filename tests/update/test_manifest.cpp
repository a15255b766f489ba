/*
 * Tests for read_manifest, which turns a release manifest's JSON text into a release record for
 * the linux-x86_64 platform and refuses manifests that could not be installed safely. One test
 * reads a good manifest that also has another platform and an unknown top-level key. One runs a
 * table of broken manifests, each of which must give an error. One checks the version length limit
 * at its exact boundary and just past it.
 */
#include "core/update/manifest.hpp"

#include <gtest/gtest.h>

namespace tn::update {
namespace {

TEST(Manifest, ReadsTheLinuxPackage) {
  // Only the linux-x86_64 entry is taken. The windows entry and the extra top-level key sit beside
  // it, and neither is reported nor causes a refusal.
  auto release =
      read_manifest(R"({"version":"1.4.0","notes":"Faster imports","pub_date":"2026-12-01T10:00:00Z","platforms":{)"
                    R"("windows-x86_64":{"url":"https://get.example/w.msi","signature":"AAAA"},)"
                    R"("linux-x86_64":{"url":"https://get.example/t-1.4.0.tar.gz","signature":"c2ln"}},"extra":1})");
  ASSERT_TRUE(release) << release.error().text();
  EXPECT_EQ(release->version_text, "1.4.0");
  // The parsed version must compare equal to what parse_version gives for the same text, and the
  // original text is kept as well.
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
  // Each case breaks one rule and keeps the rest valid: a plain http URL, no linux entry, a
  // missing, malformed or repeated version, a missing or empty signature, an https URL with no
  // host, text after the JSON, and a top-level array.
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
    // Only the failure itself is checked, not its reason; the case name labels which case failed.
    EXPECT_FALSE(read_manifest(c.body)) << c.name;
  }
}

// The version names the install's folder: one that no folder can be named is refused, however
// valid a semantic version it is.
TEST(Manifest, AVersionTooLongToNameAFolderIsRefused) {
  auto manifest = [](const std::string& version) {
    return R"({"version":")" + version + R"(","platforms":{"linux-x86_64":{"url":"https://a/b","signature":"c2ln"}}})";
  };
  // The six-character prefix plus kMaxVersionLength - 6 letters gives exactly the limit, which the
  // next assertion confirms before the manifest is read.
  const std::string longest = "1.4.0-" + std::string(kMaxVersionLength - 6, 'a');
  ASSERT_EQ(longest.size(), kMaxVersionLength);
  auto taken = read_manifest(manifest(longest));
  ASSERT_TRUE(taken) << taken.error().text();
  EXPECT_EQ(taken->version_text, longest);
  // One character past the limit, then two versions of 6 + 294 = 300 characters, one with a
  // prerelease and one with build metadata.
  for (const std::string& version :
       {longest + "a", "1.4.0-" + std::string(294, 'a'), "1.4.0+" + std::string(294, '7')}) {
    // Each must still be a valid semantic version, so any refusal can come only from the length
    // check.
    ASSERT_TRUE(parse_version(version)) << version;
    auto refused = read_manifest(manifest(version));
    ASSERT_FALSE(refused) << version.size();
    // The reason must name the limit, which tells this refusal apart from a parse failure.
    EXPECT_NE(refused.error().reason.find("longer than 64"), std::string::npos) << refused.error().reason;
  }
}

}  // namespace
}  // namespace tn::update
