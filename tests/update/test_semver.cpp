/*
 * Tests for parse_version and the ordering of the versions it returns, following Semantic
 * Versioning: a strict grammar, precedence by the three numbers and then by prerelease fields, and
 * build metadata kept but ignored when comparing.
 */
#include "core/update/semver.hpp"

#include <gtest/gtest.h>

namespace tn::update {
namespace {

TEST(Semver, ReadsOnlyWellFormedVersions) {
  for (const char* good : {"1.3.0", "0.0.0", "10.20.30", "1.4.0-rc.1", "1.0.0-alpha-1.x", "1.3.0+build.7",
                           "1.3.0-0.3.7+exp.sha.5114f85"}) {
    EXPECT_TRUE(parse_version(good)) << good;
  }
  // Refused: fewer or more than three parts, a leading v, leading zeros in numbers or numeric
  // prerelease fields, empty prerelease or build parts, an underscore, surrounding spaces, and a
  // major number one past the largest 64-bit unsigned value.
  for (const char* bad : {"", "1", "1.3", "v1.3.0", "01.3.0", "1.03.0", "1.3.0-", "1.3.0-01", "1.3.0+", "1.3.0-a..b",
                          "1.3.0+a_b", " 1.3.0", "1.3.0 ", "1.3.0.0", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

TEST(Semver, PrecedenceFollowsSemanticVersioning) {
  // Each line is strictly lower than the next.
  const char* ascending[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
      "1.0.0",       "1.2.9",         "1.3.0-rc.1",       "1.3.0",      "1.3.1",        "1.4.0-rc.1",    "1.4.0",
      "1.10.0",      "2.0.0"};
  // Only neighbours are compared. alpha.1 before alpha.beta shows that numeric fields rank below
  // text, and beta.2 before beta.11 and 1.4.0 before 1.10.0 show that numbers compare as numbers,
  // not as text.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto lower = parse_version(ascending[i]);
    auto higher = parse_version(ascending[i + 1]);
    ASSERT_TRUE(lower && higher);
    EXPECT_LT(*lower, *higher) << ascending[i] << " < " << ascending[i + 1];
  }
}

TEST(Semver, BuildMetadataTakesNoPartInPrecedence) {
  // Equal, and not greater: the build text stays in the build field but takes no part in
  // comparison.
  EXPECT_EQ(*parse_version("1.3.0+build.7"), *parse_version("1.3.0"));
  EXPECT_FALSE(*parse_version("1.3.0+build.7") > *parse_version("1.3.0"));
  EXPECT_EQ(parse_version("1.3.0+build.7")->build, "build.7");
}

}  // namespace
}  // namespace tn::update
