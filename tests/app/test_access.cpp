/*
 * Checks the command access table built from one remote capability: its manifests and per-command
 * allow and deny permissions, the allowed keys and the two grants on each, which callers each key
 * admits, and the label wildcard matcher. Each test rebuilds the table through table(). A failed
 * build is recorded as a test failure, and the test then goes on with an empty table, so later
 * expectations fail instead of crashing.
 */
#include "app/bridge/access.hpp"

#include <gtest/gtest.h>

#include "app/bridge/commands.hpp"
#include "app/deployment.hpp"

namespace tn::app::bridge {
namespace {

// The capability under test is named remote, is for window main, has its third field set to true,
// and holds one URL pattern covering every path under the web origin.
Capability remote() { return Capability{"remote", {"main"}, true, {std::string(kWebOrigin) + "/*"}}; }

CommandAccessTable table() {
  auto built = build_access_table(remote());
  EXPECT_TRUE(built) << built.error();
  return built ? *built : CommandAccessTable{};
}

// There are sixteen manifests, and the app's manifest sorts first. It holds one allow- and one
// deny- permission for each of 31 commands, so with identifiers in order all 31 allow- entries
// come before all 31 deny- entries.
TEST(AccessTable, AppManifestHoldsTwoPermissionsPerCommand) {
  auto t = table();
  EXPECT_EQ(t.manifests.size(), 16u);
  EXPECT_EQ(t.manifests.begin()->first, kAppManifest);
  const auto& app = t.manifests.at(std::string(kAppManifest));
  EXPECT_FALSE(app.default_set);
  ASSERT_EQ(app.permissions.size(), 62u);
  // Ordered by identifier: every allow- before every deny-.
  auto it = app.permissions.begin();
  for (std::size_t i = 0; i < 31; ++i, ++it) EXPECT_TRUE(it->first.starts_with("allow-")) << it->first;
  for (std::size_t i = 0; i < 31; ++i, ++it) EXPECT_TRUE(it->first.starts_with("deny-")) << it->first;
  // Each permission names exactly one command, in underscore form, and only on its own side.
  const auto& allow = app.permissions.at("allow-desktop-usb-plan-load");
  EXPECT_EQ(allow.allowed, std::vector<std::string>{"desktop_usb_plan_load"});
  EXPECT_TRUE(allow.denied.empty());
  const auto& deny = app.permissions.at("deny-desktop-usb-plan-load");
  EXPECT_TRUE(deny.allowed.empty());
  EXPECT_EQ(deny.denied, std::vector<std::string>{"desktop_usb_plan_load"});
}

// No key is denied. The 33 allowed keys are the 31 commands in table order, then the event listen
// and unlisten keys. Every key has two grants for window main: first one with no remote URL, then
// one with the capability's remote pattern.
TEST(AccessTable, AllowedKeysAndGrants) {
  auto t = table();
  EXPECT_TRUE(t.denied.empty());
  EXPECT_TRUE(t.checks_own_commands);
  ASSERT_EQ(t.allowed.size(), 33u);
  auto it = t.allowed.begin();
  for (const auto& c : kCommands) EXPECT_EQ((it++)->first, c.name);
  EXPECT_EQ((it++)->first, kListenKey);
  EXPECT_EQ((it++)->first, kUnlistenKey);
  for (const auto& [key, grants] : t.allowed) {
    ASSERT_EQ(grants.size(), 2u) << key;
    EXPECT_FALSE(grants[0].remote) << key;
    ASSERT_TRUE(grants[1].remote) << key;
    EXPECT_EQ(grants[1].remote->text, std::string(kWebOrigin) + "/*");
    for (const auto& g : grants) {
      EXPECT_EQ(g.windows, std::vector<std::string>{"main"});
      EXPECT_TRUE(g.webviews.empty());
    }
  }
}

TEST(AccessTable, Calls) {
  auto t = table();
  const std::string web(kWebOrigin);
  struct Row {
    std::string key;
    Caller caller;
    bool allowed;
  };
  // The rows show where access stops. Host case does not matter, and any path, query or fragment
  // passes, as does a local caller in main. Plain http, an explicit port, the API host, a foreign
  // host, another window, event emit, a plugin command and a near-miss command name are refused.
  const Row rows[] = {
      {"desktop_import_status", {"main", "main", web + "/"}, true},
      {"desktop_import_status", {"main", "main", web + "/groups/x?tab=1#top"}, true},
      {"desktop_usb_load", {"main", "main", "https://APP.threadnest.site/a"}, true},
      {"plugin:event|listen", {"main", "main", web + "/"}, true},
      {"plugin:event|unlisten", {"main", "main", std::nullopt}, true},
      {"desktop_app_info", {"main", "main", std::nullopt}, true},
      {"desktop_import_status", {"splash", "splash", std::nullopt}, false},
      {"plugin:event|listen", {"splash", "splash", std::nullopt}, false},
      {"desktop_import_status", {"main", "main", "http://app.threadnest.site/"}, false},
      {"desktop_import_status", {"main", "main", "https://app.threadnest.site:8443/"}, false},
      {"desktop_import_status", {"main", "main", "https://" + std::string(kApiHost) + "/"}, false},
      {"desktop_import_status", {"main", "main", "https://evil.example/"}, false},
      {"desktop_import_status", {"main2", "main2", web + "/"}, false},
      {"plugin:event|emit", {"main", "main", web + "/"}, false},
      {"plugin:opener|open_url", {"main", "main", web + "/"}, false},
      {"desktop_app_infos", {"main", "main", web + "/"}, false},
  };
  for (const auto& row : rows) {
    auto got = check_command_access(t, row.key, row.caller);
    EXPECT_EQ(got.has_value(), row.allowed)
        << row.key << " " << row.caller.window << " " << row.caller.remote_url.value_or("(local)");
    // Every refusal gives the same ACL text, so an unknown command reads exactly like a forbidden
    // caller.
    if (!got) {
      EXPECT_EQ(got.error(), "Command " + row.key + " not allowed by ACL");
    }
  }
}

// Labels match as globs: * spans any run of characters including none, ? spans exactly one, and
// with no wildcard the whole label must be equal.
TEST(AccessTable, LabelPatterns) {
  EXPECT_TRUE(label_matches("main", "main"));
  EXPECT_FALSE(label_matches("main", "mains"));
  EXPECT_TRUE(label_matches("m*", "main"));
  EXPECT_TRUE(label_matches("*", ""));
  EXPECT_TRUE(label_matches("ma?n", "main"));
  EXPECT_FALSE(label_matches("ma?n", "man"));
  EXPECT_TRUE(label_matches("*n*", "splash-n"));
}

// A pattern that cannot be read as a URL fails the whole build; it is not skipped.
TEST(AccessTable, BadPatternFails) {
  Capability broken{"remote", {"main"}, true, {"not a url"}};
  EXPECT_FALSE(build_access_table(broken));
}

}  // namespace
}  // namespace tn::app::bridge
