/*
 * Tests for fatal failure reports. fatal_details formats a failure's location and optional message
 * under the app's name, version and platform. With show_fatal_problem_dialog installed as the
 * shell failure handler, a failure raised before any application exists only produces one error
 * log event. shell::guarded turns both standard and other exceptions into Failures for whatever
 * handler is set. Each test restores the global handler and log sink it changed, so later tests
 * see the defaults again.
 */
#include "app/fatal.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "app/log.hpp"

namespace tn::app {
namespace {

// The message, when present, follows the location after a colon and newline; without one the text
// ends at the column.
TEST(FatalDetails, NameVersionPlatformThenPlaceAndMessage) {
  shell::Failure with{"app/scan.cpp", 42, 7, "a value that is always there was missing"};
  EXPECT_EQ(fatal_details(with),
            "Threadnest 1.3.0 (linux)\nthe program failed at app/scan.cpp:42:7:\n"
            "a value that is always there was missing");
  shell::Failure without{"app/scan.cpp", 42, 7, std::nullopt};
  EXPECT_EQ(fatal_details(without), "Threadnest 1.3.0 (linux)\nthe program failed at app/scan.cpp:42:7");
}

TEST(FatalHandler, BeforeTheApplicationExistsAFailureIsOnlyLogged) {
  std::vector<log::Event> events;
  log::set_sink([&](const log::Event& e) { events.push_back(e); });
  // Both the handler and the log sink are process-wide and are cleared again below before the
  // checks, so a failed check cannot leave them set for other tests.
  shell::set_failure_handler(show_fatal_problem_dialog);
  // A failure on a thread of its own, as a worker would meet it.
  std::thread([] { shell::guarded([] { shell::fail("broken assumption"); }); }).join();
  shell::set_failure_handler({});
  log::set_sink({});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Error);
  EXPECT_EQ(events[0].target, "threadnest_desktop::diag");
  EXPECT_EQ(events[0].message, "unexpected problem in the app");
  ASSERT_EQ(events[0].fields.size(), 1u);
  EXPECT_EQ(events[0].fields[0].name, "details");
  EXPECT_TRUE(events[0].fields[0].display);
  // The details value carries the message and a location inside this test file, the place where
  // fail was called.
  EXPECT_TRUE(events[0].fields[0].value.ends_with(":\nbroken assumption"));
  EXPECT_TRUE(events[0].fields[0].value.find("test_fatal.cpp") != std::string::npos);
  // No application handle exists, which is why the handler logs instead of showing a dialog.
  EXPECT_FALSE(app_handle().has_value());
}

// A std::exception gives its what() text as the message; a thrown int gives no message but still a
// line number above zero for the location.
TEST(FatalHandler, OtherExceptionsCarryTheBoundaryAndTheirText) {
  std::vector<shell::Failure> seen;
  shell::set_failure_handler([&](const shell::Failure& f) { seen.push_back(f); });
  shell::guarded([] { throw std::runtime_error("out of range"); });
  shell::guarded([] { throw 7; });
  shell::set_failure_handler({});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].message, "out of range");
  EXPECT_FALSE(seen[1].message.has_value());
  EXPECT_GT(seen[1].line, 0u);
}

}  // namespace
}  // namespace tn::app
