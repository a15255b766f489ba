/*
 * Checks the user agent constant, and that a Sandbox's files and root folder exist only while the
 * Sandbox object lives.
 */
#include <gtest/gtest.h>

#include "core/version.hpp"
#include "tests/support/sandbox.hpp"

TEST(Version, UserAgentCarriesVersion) { EXPECT_EQ(tn::kUserAgent, "Threadnest-Desktop/1.3.0"); }

TEST(Sandbox, WritesAndRemoves) {
  std::filesystem::path root;
  {
    tn::test::Sandbox box;
    root = box.root();
    auto p = box.write("a/b.txt", "hi");
    EXPECT_TRUE(std::filesystem::exists(p));
  }
  EXPECT_FALSE(std::filesystem::exists(root));
}
