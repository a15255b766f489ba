/*
 * Checks how a page's call is tied to a caller and then answered. caller_of reads the request's
 * window, origin and view address and yields either a caller or nothing when the two do not agree.
 * A caller's remote_url is the web origin's root, or empty for the local page. PageBridge::make
 * joins an access table, the services and the command bodies. handle passes each request through
 * the caller, table, body and argument checks and replies once, while admit makes the
 * caller-and-table decision alone, before any body is read.
 */
#include "app/app_state.hpp"
#include "app/bridge/page_bridge.hpp"

#include <gtest/gtest.h>

#include "app/deployment.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::app::bridge {
namespace {

const std::string kWeb(kWebOrigin);
const std::string kLocal = std::string(shell::kLocalOrigin) + "/index.html";

const std::string kLocalOrigin(shell::kLocalOrigin);

// The args are an empty object, so a command that needs a field fails at argument reading.
shell::IpcRequest request(std::string window, std::string origin, std::optional<std::string> view,
                          std::string command = "desktop_import_status") {
  shell::IpcRequest r;
  r.window = std::move(window);
  r.origin = std::move(origin);
  r.view_url = std::move(view);
  r.command = std::move(command);
  r.json = R"({"args":{}})";
  return r;
}

TEST(PageBridge, CallerOfACall) {
  struct Row {
    shell::IpcRequest request;
    // An empty outer optional means no caller; an empty inner one means the local page, which has
    // no remote address.
    std::optional<std::optional<std::string>> remote;  // none: refused before the table
  };
  const Row rows[] = {
      {request("main", kWeb, kWeb + "/a?b"), std::optional<std::string>(kWeb + "/")},
      {request("main", kLocalOrigin, kLocal), std::optional<std::string>()},
      // An opaque origin (a sandboxed document, even at the trusted address) is nobody.
      {request("main", "null", kWeb + "/a"), std::nullopt},
      {request("main", "", kWeb + "/a"), std::nullopt},
      {request("main", kWeb, std::nullopt), std::nullopt},
      // A frame of another site, and a trusted frame inside another site's page.
      {request("main", "https://evil.example", kWeb + "/"), std::nullopt},
      {request("main", kWeb, "https://evil.example/"), std::nullopt},
      {request("main", kWeb + ":8443", kWeb + "/"), std::nullopt},
      {request("main", kLocalOrigin, kWeb + "/"), std::nullopt},
      {request("main", kWeb, kLocal), std::nullopt},
      {request("main", "null", kLocal), std::nullopt},
      {request("main", "about:blank", "about:blank"), std::nullopt},
  };
  // A caller needs a non-opaque origin and a view address on that same origin, port included; a
  // local origin over a web view, or the reverse, yields none.
  for (const auto& row : rows) {
    auto caller = caller_of(row.request);
    ASSERT_EQ(caller.has_value(), row.remote.has_value())
        << row.request.origin << " " << row.request.view_url.value_or("-");
    if (caller) {
      EXPECT_EQ(caller->window, "main");
      // For the web origin, path and query are dropped: a view of /a?b gives the origin followed
      // by a single slash.
      EXPECT_EQ(caller->remote_url, *row.remote);
    }
  }
}

struct Bridged : ::testing::Test {
  tn::test::Sandbox box;
  std::shared_ptr<PageBridge> bridge;

  void SetUp() override {
    auto store = import::open_job_store(box.path("imports.sqlite3"));
    ASSERT_TRUE(store);
    Services services;
    services.state = std::make_shared<AppState>(api::make_api_client(kWeb), std::move(*store));
    services.log_dir = box.path("logs");
    // One capability grants window main the pattern under the web origin; the local page on main
    // is answered too, while the splash window gets nothing.
    auto table = build_access_table(Capability{"remote", {"main"}, true, {kWeb + "/*"}});
    ASSERT_TRUE(table);
    // No running application: the calls below need none.
    // One command of ours is left without a body, to show how the page hears of it.
    Bodies bodies = built_bodies();
    bodies.erase("desktop_app_check_updates");
    // A null application is enough because none of these calls reaches the running program.
    bridge = PageBridge::make(shell::Application(nullptr), std::move(*table), std::move(services), std::move(bodies));
  }

  // Fails the test unless handle replies exactly once; a missing reply comes back as a default
  // IpcReply.
  shell::IpcReply call(shell::IpcRequest r) {
    std::optional<shell::IpcReply> reply;
    int replies = 0;
    bridge->handle(std::move(r), [&](shell::IpcReply got) {
      reply = std::move(got);
      ++replies;
    });
    EXPECT_EQ(replies, 1);
    return reply.value_or(shell::IpcReply{});
  }
};

TEST_F(Bridged, AnswersAsThePageSeesThem) {
  using Kind = shell::IpcReply::Kind;
  struct Row {
    shell::IpcRequest request;
    Kind kind;
    std::string body;
  };
  // Rejections by caller and by table share one text, so the page cannot tell which check refused
  // it. A granted command without a body reads not found, and one with missing arguments names the
  // missing field.
  const Row rows[] = {
      {request("main", kWeb, kWeb + "/"), Kind::Json, R"({"kind":"idle"})"},
      {request("main", kLocalOrigin, kLocal), Kind::Json, R"({"kind":"idle"})"},
      {request("main", kWeb, kWeb + "/", "plugin:event|listen"), Kind::Json, "null"},
      {request("splash", kLocalOrigin, kLocal), Kind::Rejected,
       R"("Command desktop_import_status not allowed by ACL")"},
      {request("splash", kLocalOrigin, kLocal, "plugin:event|listen"), Kind::Rejected,
       R"("Command plugin:event|listen not allowed by ACL")"},
      {request("main", "https://evil.example", kWeb + "/"), Kind::Rejected,
       R"("Command desktop_import_status not allowed by ACL")"},
      {request("main", "null", kWeb + "/"), Kind::Rejected, R"("Command desktop_import_status not allowed by ACL")"},
      {request("main", "https://evil.example", "https://evil.example/"), Kind::Rejected,
       R"("Command desktop_import_status not allowed by ACL")"},
      {request("main", kWeb, kWeb + "/", "desktop_app_infos"), Kind::Rejected,
       R"("Command desktop_app_infos not allowed by ACL")"},
      {request("main", kWeb, kWeb + "/", "plugin:event|emit"), Kind::Rejected,
       R"("Command plugin:event|emit not allowed by ACL")"},
      // Allowed but without a body: the handler does not know it.
      {request("main", kWeb, kWeb + "/", "desktop_app_check_updates"), Kind::Rejected,
       R"("Command desktop_app_check_updates not found")"},
      {request("main", kWeb, kWeb + "/", "desktop_app_set_token"), Kind::Rejected,
       R"("invalid args `args` for command `desktop_app_set_token`: missing field `token`")"},
  };
  for (const auto& row : rows) {
    auto reply = call(row.request);
    EXPECT_EQ(reply.kind, row.kind) << row.request.command << " " << row.request.window;
    EXPECT_EQ(reply.body, row.body) << row.request.command << " " << row.request.window;
  }
}

// The shell asks before it reads a call's headers or body: a refused caller has nothing read.
TEST_F(Bridged, AdmitsFromTheCallerAlone) {
  // The body limit for an admitted file save is one more than files::kMaxReceivedBytes.
  auto admitted = bridge->admit(request("main", kWeb, kWeb + "/", "desktop_file_save"));
  EXPECT_FALSE(admitted.refusal);
  EXPECT_EQ(admitted.body_limit, files::kMaxReceivedBytes + 1);
  for (const auto& refused : {request("main", "https://evil.example", kWeb + "/", "desktop_file_save"),
                              request("main", "null", kWeb + "/", "desktop_file_save"),
                              request("splash", kLocalOrigin, kLocal, "desktop_file_save")}) {
    auto admission = bridge->admit(refused);
    // Each refusal carries the same text handle would send and a body limit of 0, so nothing of
    // the call is read.
    ASSERT_TRUE(admission.refusal);
    EXPECT_EQ(admission.refusal->body, R"("Command desktop_file_save not allowed by ACL")");
    EXPECT_EQ(admission.body_limit, 0u);
  }
}

}  // namespace
}  // namespace tn::app::bridge
