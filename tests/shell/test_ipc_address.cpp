/*
 * Checks the three readings of an IPC call: the address after the scheme, the body of a listen
 * call, and the headers carried in a query. The address gives a form, a percent-decoded command
 * and the text after `?`. The listen body gives its `event` name. The query gives a map of
 * headers. Each table pairs an input with what the parser must give back, and anything malformed
 * yields an empty result rather than an error.
 */
#include "shell/ipc_address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tn::shell {
namespace {

TEST(IpcCallAddress, Forms) {
  struct Case {
    std::string rest;
    bool raw;
    bool parts;
    std::string command;
    std::string query;
  };
  // `parts/` sets both `raw` and `parts`, a `?` with nothing after it gives an empty query, and a
  // command of exactly kMaxIpcCommandText characters passes while one more empties it.
  const Case cases[] = {
      {"json/desktop_app_info", false, false, "desktop_app_info", ""},
      {"raw/desktop_file_save?%7B%7D", true, false, "desktop_file_save", "%7B%7D"},
      {"parts/desktop_file_save?", true, true, "desktop_file_save", ""},
      {"json/desktop%5Fapp%5Finfo", false, false, "desktop_app_info", ""},
      // No known form: no command, whatever follows.
      {"other/desktop_app_info", false, false, "", ""},
      {"jsondesktop_app_info", false, false, "", ""},
      {"", false, false, "", ""},
      // A bad escape or an escaped NUL decodes to nothing; other escapes decode as they are (the
      // command table then knows no such name).
      {"json/desktop%ZZ", false, false, "", ""},
      {"json/a%00b", false, false, "", ""},
      {"json/a%2Fb", false, false, "a/b", ""},
      {"json/" + std::string(kMaxIpcCommandText, 'a'), false, false, std::string(kMaxIpcCommandText, 'a'), ""},
      {"json/" + std::string(kMaxIpcCommandText + 1, 'a'), false, false, "", ""},
  };
  // Each failure is tagged with its input, so one failing case in the loop can be told from the
  // others.
  for (const auto& c : cases) {
    auto address = parse_ipc_call_address(c.rest);
    EXPECT_EQ(address.raw, c.raw) << c.rest;
    EXPECT_EQ(address.parts, c.parts) << c.rest;
    EXPECT_EQ(address.command, c.command) << c.rest;
    EXPECT_EQ(address.query, c.query) << c.rest;
  }
}

TEST(IpcCallAddress, ListenEvent) {
  const std::string longest(kMaxIpcCommandText, 'e');
  // The event must be a JSON string under `event` in an object; other keys are ignored, an empty
  // name is kept, and the same kMaxIpcCommandText limit as commands applies.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"event":"import:status"})", "import:status"},
      {R"({"other":1,"event":""})", ""},
      {R"({"event":")" + longest + R"("})", longest},
      {R"({"event":")" + longest + R"(e"})", std::nullopt},  // too long
      {R"({"event":1})", std::nullopt},
      {R"(["event"])", std::nullopt},
      {R"({"event":"a")", std::nullopt},  // cut short
      {"", std::nullopt},
  };
  for (const auto& [body, event] : cases) EXPECT_EQ(ipc_listen_event(body), event) << body;
}

TEST(IpcCallAddress, Headers) {
  using Headers = std::map<std::string, std::string, std::less<>>;
  // The expected map shows header names lowercased and the entry with a numeric value left out;
  // `std::less<>` lets the map be searched without building a std::string.
  EXPECT_EQ(ipc_call_headers("%7B%22X-Name%22%3A%22a.pdf%22%2C%22n%22%3A1%2C%22Type%22%3A%22x%22%7D"),
            (Headers{{"type", "x"}, {"x-name", "a.pdf"}}));
  // An empty query, a JSON array, a cut-short object and a bad escape all give an empty map, never
  // an error.
  EXPECT_EQ(ipc_call_headers(""), Headers{});
  EXPECT_EQ(ipc_call_headers("%5B%5D"), Headers{});      // an array
  EXPECT_EQ(ipc_call_headers("%7B%22a%22"), Headers{});  // cut short
  EXPECT_EQ(ipc_call_headers("%ZZ"), Headers{});
}

}  // namespace
}  // namespace tn::shell
