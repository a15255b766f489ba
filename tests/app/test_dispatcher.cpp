/*
 * Tests for the bridge Dispatcher, which routes a named command and its payload to a registered
 * body and hands the result to the Call's answer callback. The fixture builds a real AppState over
 * a job store in a sandbox and replaces the browser opener and main-window events with recorders.
 * It also leaves out one body so that an unbuilt command can be tested. Most tests go through
 * call(), which checks that a handled command answers exactly once and an unhandled one never
 * does. The tests cover name matching, argument shape errors, checks on tokens and URLs, opening
 * the browser and the log folder, and commands that answer from worker threads.
 */
#include "app/app_state.hpp"
#include "app/bridge/dispatcher.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/about/about_commands.hpp"
#include "app/deployment.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::app::bridge {
namespace {

// The comment's 47 is the 4-character prefix plus 43 letters, the exact length that
// desktop_app_set_token accepts.
const std::string kToken = std::string(kTokenPrefix) + std::string(43, 'A');  // 47 characters

// Holds everything a test sees: the URIs passed to the opener, whether the opener succeeds, the
// events sent to the main window, the shared state and the dispatcher under test.
struct Fixture : ::testing::Test {
  tn::test::Sandbox box;
  std::vector<std::string> opened;
  bool opener_works = true;
  std::vector<std::pair<std::string, std::string>> events;
  std::shared_ptr<AppState> state;
  std::unique_ptr<Dispatcher> dispatcher;

  // A new job store is opened for each test, and the API client starts on the web origin; SetToken
  // resets to this base before every row.
  void SetUp() override {
    auto store = import::open_job_store(box.path("imports.sqlite3"));
    ASSERT_TRUE(store);
    state = std::make_shared<AppState>(api::make_api_client(std::string(kWebOrigin)), std::move(*store));
    Services services;
    services.state = state;
    services.log_dir = box.path("logs");
    // Records every URI and reports success or failure as opener_works says, so tests can check
    // both what was opened and how a failed open is answered.
    services.open_uri = [this](const std::string& uri) {
      opened.push_back(uri);
      return opener_works;
    };
    services.emit_to_main = [this](std::string_view event, std::string json) {
      events.emplace_back(std::string(event), std::move(json));
      return true;
    };
    // Every command has a body by now; one is left out to show how an unbuilt one is answered.
    Bodies bodies = built_bodies();
    bodies.erase("desktop_app_check_updates");
    dispatcher = std::make_unique<Dispatcher>(std::move(services), std::move(bodies));
  }

  // Calls an in-place command; nullopt when it was not handled.
  std::optional<Answer> call(std::string command, Payload payload) {
    // The answer callback captures these locals by reference, so it has to run before
    // handle_invoke returns; that holds for in-place commands, while task commands go through the
    // worker pool and are tested separately.
    std::optional<Answer> answer;
    int answers = 0;
    bool handled = dispatcher->handle_invoke(Call{std::move(command), std::move(payload), {}, [&](Answer a) {
                                                    answer = std::move(a);
                                                    ++answers;
                                                  }});
    // A handled command must answer exactly once and an unhandled one not at all; any other count
    // fails here.
    EXPECT_EQ(answers, handled ? 1 : 0);
    return handled ? answer : std::nullopt;
  }
  std::optional<Answer> call(std::string command, std::string_view json) {
    // The text has to be valid JSON, because the parse result is dereferenced without a check.
    return call(std::move(command), Payload(*json::parse(json)));
  }
  // Read the live connection, so a test sees what desktop_app_set_token actually stored.
  std::string base() const { return state->api->connection().base->get(); }
  std::optional<std::string> token() const { return state->api->connection().token->get(); }
};

// Builds {"args":{"token":...,"apiBase":...}}, the shape desktop_app_set_token expects.
std::string token_payload(std::string_view token, std::string_view base) {
  return nlohmann::json{{"args", {{"token", token}, {"apiBase", base}}}}.dump();
}

using Dispatch = Fixture;

TEST_F(Dispatch, UnknownAndUnbuiltNamesAreNotHandled) {
  // Names match exactly: a plural, a capital letter, a trailing space, a plugin-style name and the
  // body left out in SetUp all go unhandled.
  for (auto name : {"desktop_app_infos", "Desktop_app_info", "desktop_app_info ", "plugin:event|listen",
                    "desktop_app_check_updates"}) {
    EXPECT_FALSE(call(name, "{}")) << name;
  }
}

// A second dispatcher shares the fixture's services but lacks the desktop_app_info body; it
// neither handles nor answers, while the fixture's dispatcher still handles the same name.
TEST_F(Dispatch, CommandsWithoutABodyAreNotHandled) {
  Bodies bodies = built_bodies();
  ASSERT_EQ(bodies.erase("desktop_app_info"), 1u);
  Dispatcher without(dispatcher->services(), std::move(bodies));
  int answers = 0;
  EXPECT_FALSE(
      without.handle_invoke(Call{"desktop_app_info", Payload(*json::parse("{}")), {}, [&](Answer) { ++answers; }}));
  EXPECT_EQ(answers, 0);
  EXPECT_TRUE(call("desktop_app_info", "{}"));
}

// The payload is ignored, so a null, a wrong-typed "args" and a raw body all give the same info.
TEST_F(Dispatch, AppInfoWhateverThePayload) {
  const std::string expected =
      R"({"version":"1.3.0","platform":"linux","channel":"direct","logDir":")" + box.path("logs").string() + "\"}";
  for (Payload p : {Payload(*json::parse("null")), Payload(*json::parse(R"({"args":5})")), Payload(RawBody{"\x01"})}) {
    auto answer = call("desktop_app_info", std::move(p));
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ((*answer)->json, expected);
  }
  // Called directly with a path whose bytes are not valid text, the result is still JSON, and the
  // expected value shows how the stray byte is written.
  auto odd =
      desktop_app_info(std::filesystem::path("/tmp/\xff"
                                             "x"));
  EXPECT_EQ(odd->json.substr(odd->json.find("logDir")), "logDir\":\"/tmp/\xEF\xBF\xBDx\"}");
}

// Shape errors come back as a bare JSON string naming the key and the command, unlike the
// {"code","message"} objects used for refused values.
TEST_F(Dispatch, ShapeFailuresAnswerPlainText) {
  auto answer = call("desktop_app_set_token", "{}");
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error().json,
            "\"invalid args `args` for command `desktop_app_set_token`: command desktop_app_set_token missing "
            "required key args\"");
  answer = call("desktop_open_in_browser", R"({"args":{"path":5}})");
  EXPECT_EQ(answer->error().json,
            "\"invalid args `args` for command `desktop_open_in_browser`: invalid type: integer `5`, expected a "
            "string\"");
}

// A wrong-typed args value is reported by type only, and a missing apiBase error does not contain
// the token, so the secret never reaches an error text.
TEST_F(Dispatch, SetTokenNeverEchoesTheToken) {
  auto answer = call("desktop_app_set_token", nlohmann::json{{"args", kToken}}.dump());
  ASSERT_TRUE(answer && !*answer);
  EXPECT_EQ(answer->error().json,
            "\"invalid args `args` for command `desktop_app_set_token`: invalid type: string, expected struct "
            "TokenArgs\"");
  answer = call("desktop_app_set_token", nlohmann::json{{"args", {{"token", kToken}}}}.dump());
  EXPECT_EQ(answer->error().json.find(kToken), std::string::npos);
}

// Each row gives a token and base and either the normalized base that should be stored or none for
// a refusal. Accepted bases lose trailing and doubled slashes, the default port and upper-case
// host letters; backslashes become slashes and dot segments are resolved. Refused tokens are one
// character too short or too long, contain "+" or "/", or lack the prefix. Refused bases use plain
// http, another host, a host hidden behind "@", or are not URLs at all.
TEST_F(Dispatch, SetToken) {
  const std::string api = "https://" + std::string(kApiHost);
  const std::string web(kWebOrigin);
  struct Row {
    std::string token;
    std::string base;
    std::optional<std::string> stored;  // none: refused
  };
  const Row rows[] = {
      {kToken, api, api},
      {kToken, api + "/", api},
      {kToken, api + "/v1//", api + "/v1"},
      {kToken, web + "/api/", web + "/api"},
      {kToken, "https://API.threadnest.site", api},
      {kToken, api + ":443/v1", api + "/v1"},
      // The base we keep is the one we checked: no spelling moves the token to another host.
      {kToken, web + "\\@evil.example", web + "/@evil.example"},
      {kToken, web + "/./x/../v1", web + "/v1"},
      {kToken.substr(0, 46), api, std::nullopt},
      {kToken + "A", api, std::nullopt},
      {std::string(kTokenPrefix) + std::string(42, 'A') + "+", api, std::nullopt},
      {std::string(kTokenPrefix) + std::string(42, 'A') + "/", api, std::nullopt},
      {"xxxx" + std::string(43, 'A'), api, std::nullopt},
      {std::string(kTokenPrefix) + std::string(42, 'a') + "-", api, api},
      {kToken, "http://" + std::string(kApiHost), std::nullopt},
      {kToken, "https://evil.example", std::nullopt},
      {kToken, "https://evil.example/@" + std::string(kApiHost), std::nullopt},
      {kToken, "not a url", std::nullopt},
      {kToken, "", std::nullopt},
  };
  for (const auto& row : rows) {
    // The session is reset to no token and the web base before each row, so a refusal can be
    // checked as leaving both unchanged.
    state->api->set_session(std::nullopt, web);
    auto answer = call("desktop_app_set_token", token_payload(row.token, row.base));
    ASSERT_TRUE(answer);
    if (row.stored) {
      ASSERT_TRUE(*answer) << row.base << " " << answer->error().json;
      EXPECT_EQ((*answer)->json, "null");
      EXPECT_EQ(base(), *row.stored) << row.base;
      EXPECT_EQ(token(), row.token);
    } else {
      // Every refusal gets the same generic "invalid" answer, whatever the reason.
      ASSERT_FALSE(*answer) << row.token << " " << row.base;
      EXPECT_EQ(answer->error().json, R"({"code":"invalid","message":"That request isn't valid."})");
      EXPECT_EQ(base(), web);
      EXPECT_FALSE(token());
    }
  }
}

TEST_F(Dispatch, OpenInBrowser) {
  const std::string web(kWebOrigin);
  // Only paths under "/groups/" or "/guilds/", with that exact case, are opened on the web origin,
  // and they are checked after dot segments (percent-encoded ones too) are resolved.
  // "/groups/x/../y" stays inside and is accepted, while "/groups/../settings" leaves and is
  // refused. Spaces and quotes are percent-encoded; a leading "//", a backslash, a tab, a relative
  // path, an empty path and bare "/groups" are all refused.
  const std::pair<std::string, std::optional<std::string>> rows[] = {
      {"/groups/abc?tab=files#top", web + "/groups/abc?tab=files#top"},
      {"/guilds/", web + "/guilds/"},
      {"/groups/a b\"", web + "/groups/a%20b%22"},
      {"/groups/x/../y", web + "/groups/y"},
      {"/groups", std::nullopt},
      {"/Groups/abc", std::nullopt},
      {"//x/groups/", std::nullopt},
      {"/groups\\abc", std::nullopt},
      {"/groups/../settings", std::nullopt},
      {"groups/abc", std::nullopt},
      {"", std::nullopt},
      {"/\t/evil.example/groups/", std::nullopt},
      {"/%2e%2e/groups/x", web + "/groups/x"},
  };
  for (const auto& [path, url] : rows) {
    // Cleared for each row so the check below sees only what this path opened, exactly once.
    opened.clear();
    auto answer = call("desktop_open_in_browser", nlohmann::json{{"args", {{"path", path}}}}.dump());
    ASSERT_TRUE(answer);
    if (url) {
      ASSERT_TRUE(*answer) << path;
      EXPECT_EQ(opened, std::vector<std::string>{*url});
    } else {
      ASSERT_FALSE(*answer) << path;
      EXPECT_EQ(answer->error().json, R"({"code":"invalid","message":"That request isn't valid."})");
      EXPECT_TRUE(opened.empty()) << path;
    }
  }
  // When the opener reports failure the answer is an "error" rather than "invalid", because the
  // path itself was accepted.
  opener_works = false;
  auto answer = call("desktop_open_in_browser", R"({"args":{"path":"/groups/a"}})");
  EXPECT_EQ(answer->error().json, R"({"code":"error","message":"Your browser couldn't be opened."})");
}

TEST_F(Dispatch, OpenLogFolderMakesItAndOpensIt) {
  auto answer = call("desktop_app_open_log_folder", "null");
  ASSERT_TRUE(answer && *answer);
  EXPECT_TRUE(std::filesystem::is_directory(box.path("logs")));
  EXPECT_EQ(opened, std::vector<std::string>{"file://" + box.path("logs").string()});
  opener_works = false;
  answer = call("desktop_app_open_log_folder", "null");
  EXPECT_EQ(answer->error().json, R"({"code":"error","message":"The log folder couldn't be opened."})");
}

// These bodies run on the worker pool: handle_invoke returns true at once and each answer arrives
// later from another thread. So answers are collected under a mutex, and the test waits up to 20
// seconds for both.
TEST_F(Dispatch, TaskCommandsAnswerOnceFromTheWorkerPool) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Answer> answers;
  Bodies bodies;
  bodies.emplace("desktop_usb_drives", [](const Call&, Services&) { return reply(nlohmann::json::array()); });
  // A body that throws still gets exactly one answer, the generic "error" one.
  bodies.emplace("desktop_usb_eject", [](const Call&, Services&) -> Answer { throw std::runtime_error("broken"); });
  Dispatcher tasks(dispatcher->services(), std::move(bodies));
  for (auto name : {"desktop_usb_drives", "desktop_usb_eject"}) {
    ASSERT_TRUE(tasks.handle_invoke(Call{name, Payload(json::Value()), {}, [&](Answer a) {
                                           std::lock_guard lock(m);
                                           answers.push_back(std::move(a));
                                           cv.notify_all();
                                         }}));
  }
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return answers.size() == 2; }));
  // Answers can arrive in either order, so the test counts successes instead of looking at
  // positions.
  int ok = 0;
  for (const auto& a : answers) {
    if (a) {
      EXPECT_EQ(a->json, "[]");
      ++ok;
    } else {
      EXPECT_EQ(a.error().json, R"({"code":"error","message":"Something went wrong. Please try again."})");
    }
  }
  EXPECT_EQ(ok, 1);
}

}  // namespace
}  // namespace tn::app::bridge
