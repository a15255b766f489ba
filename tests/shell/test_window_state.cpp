/*
 * Writes window geometry to a file and reads it back, then feeds damaged files to the reader.
 * Damaged input gives an empty map or loses single entries; the read never fails.
 */
#include "shell/window_state.hpp"

#include <gtest/gtest.h>

#include "tests/support/sandbox.hpp"

namespace tn::shell {
namespace {

TEST(WindowState, WrittenStateReadsBack) {
  test::Sandbox sandbox;
  auto file = sandbox.path("config/id/.window-state.json");
  WindowStates states;
  // A negative x in `other` shows that positions off the left edge survive the round trip.
  states["main"] = WindowGeometry{40, 50, 1100, 700, false, true, false};
  states["other"] = WindowGeometry{-20, 0, 500, 600, true, false, true};
  ASSERT_TRUE(write_window_states(file, states));
  EXPECT_EQ(read_window_states(file), states);
  // The writer goes through a `.tmp` file beside the target; none may be left once it returns.
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
}

TEST(WindowState, DamagedFilesAndEntriesReadAsNothingSaved) {
  test::Sandbox sandbox;
  struct Case {
    const char* text;
    std::size_t windows;
  };
  // A window loses its entry for a missing field, a zero size or a wrong type, while others stay;
  // with `"x":"1"`, `main` drops and `b` counts, giving 1.
  const Case cases[] = {
      {"", 0},
      {"not json", 0},
      {"[1,2]", 0},
      {R"({"main":{"x":1,"y":2,"width":300,"height":400}})", 1},
      {R"({"main":{"x":1,"y":2,"width":300}})", 0},
      {R"({"main":{"x":1,"y":2,"width":0,"height":400}})", 0},
      {R"({"main":{"x":"1","y":2,"width":300,"height":400},"b":{"x":1,"y":2,"width":3,"height":4}})", 1},
      {R"({"main":7})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto file = sandbox.write("state.json", c.text);
    EXPECT_EQ(read_window_states(file).size(), c.windows);
  }
  // A file that does not exist reads as no saved windows, as on a first start.
  EXPECT_TRUE(read_window_states(sandbox.path("missing.json")).empty());
}

}  // namespace
}  // namespace tn::shell
