/*
 * Checks that import, USB and drive errors turn into the UiError code and message pairs shown to
 * the page. Each conversion must also write exactly one WARN line naming the action and the code.
 * The fixture empties the log capture before each test, and expect_line drains it after every
 * conversion. This means each table row is checked against only the line that row produced. A last
 * test pins the JSON form of a UiError to exactly its code and message.
 */
#include "app/bridge/ui_error.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "tests/support/log_capture.hpp"

namespace tn::app::bridge {
namespace {

class UiErrors : public ::testing::Test {
 protected:
  // Throws away lines left by earlier tests, so the first expect_line sees only this test's
  // output.
  void SetUp() override { test::installed_log_capture()->take(); }
  void expect_line(std::string_view message, std::string_view code) {
    // take_unstamped drains the capture and drops the timestamp. What is left starts with two
    // spaces and the level, so each row must add exactly one line.
    auto lines = test::installed_log_capture()->take_unstamped();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], fmt::format("  WARN {} code={}\n", message, code));
  }
};

TEST_F(UiErrors, Import) {
  using api::ApiError;
  using import::ImportError;
  struct Row {
    ImportError error;
    UiError expected;
  };
  // The server's own code and message pass through for failed, and the 402 status does not show up
  // in the result. A local store error, still_checking and bad_answer all fall back to the generic
  // code "error", each with its own sentence.
  const Row rows[] = {
      {ImportError::api(ApiError::signed_out()), {"signed_out", "Please sign in to Threadnest again."}},
      {ImportError::api(ApiError::offline()), {"offline", "Threadnest can't reach the internet right now."}},
      {ImportError::api(ApiError::failed("plan_full", "Your plan is full.", 402)), {"plan_full", "Your plan is full."}},
      {ImportError::api(ApiError::timeout()), {"timeout", std::string(api::kBrokeOffMessage)}},
      {ImportError::api(ApiError::bad_answer()), {"error", "Threadnest got an answer it didn't understand."}},
      {ImportError::store(import::StoreError{import::StoreError::Kind::Sqlite, 5, "database is locked", -1}),
       {"error", "Threadnest couldn't keep track of this import on your computer."}},
      {ImportError::not_found(), {"not_found", "That import was not found."}},
      {ImportError::still_checking(),
       {"error",
        "Threadnest is still checking some of your files. Choose Try again in a few minutes to finish this "
        "import."}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(import_error_to_ui(row.error), row.expected);
    // The WARN line comes from import_error_to_ui itself, so the expected code is taken from the
    // row.
    expect_line("import action failed", row.expected.code);
  }
}

TEST_F(UiErrors, Usb) {
  using api::ApiError;
  using tn::usb::UsbError;
  using Kind = UsbError::Kind;
  struct Row {
    UsbError error;
    UiError expected;
  };
  // For USB actions, every API failure except signed_out uses the code "offline" but keeps its
  // message. For example, failed("stalled", "It stalled.", 599) becomes offline with "It
  // stalled.".
  const Row rows[] = {
      {UsbError::from_api(ApiError::signed_out()), {"signed_out", "Please sign in to Threadnest again."}},
      {UsbError::from_api(ApiError::offline()), {"offline", "Threadnest can't reach the internet right now."}},
      {UsbError::from_api(ApiError::failed("stalled", "It stalled.", 599)), {"offline", "It stalled."}},
      {UsbError::from_api(ApiError::bad_answer()), {"offline", "Threadnest got an answer it didn't understand."}},
      {UsbError::of(Kind::full), {"full", "Your USB drive is full. Choose fewer designs or use a bigger drive."}},
      {UsbError::of(Kind::gone), {"gone", "The drive was unplugged or stopped answering."}},
      {UsbError::of(Kind::invalid), {"invalid", "That machine type isn't known."}},
      {UsbError::of(Kind::verify), {"verify", "A design didn't copy correctly. Try again."}},
      {UsbError::of(Kind::stopped), {"stopped", "Copying was stopped."}},
      {UsbError::of(Kind::blocked),
       {"blocked",
        "A folder or link on the drive has the name a design needs, so copying stopped. Nothing on the drive was "
        "replaced."}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(usb_error_to_ui(row.error), row.expected);
    expect_line("usb action failed", row.expected.code);
  }
}

TEST_F(UiErrors, Drive) {
  using drive::DriveError;
  using Kind = DriveError::Kind;
  struct Row {
    DriveError error;
    UiError expected;
  };
  // needs_format shares the "changed" code with Kind::changed but has its own sentence.
  const Row rows[] = {
      {DriveError::of(Kind::not_available), {"not_available", "This isn't available in the Mac version yet."}},
      {DriveError::of(Kind::gone), {"gone", "That drive isn't plugged in any more."}},
      {DriveError::of(Kind::changed), {"changed", "That drive changed since you chose it. Choose it again."}},
      // The same code for a drive that must be formatted first, with a sentence that says so.
      {DriveError::needs_format(), {"changed", "That drive needs to be formatted before designs can be copied to it."}},
      {DriveError::of(Kind::not_removable), {"not_removable", "Threadnest only sets up USB drives."}},
      {DriveError::of(Kind::permission_denied), {"permission_denied", "Permission to set up the drive wasn't given."}},
      {DriveError::of(Kind::busy), {"busy", "The drive is in use. Close any windows showing the drive and try again."}},
      {DriveError::of(Kind::format_failed),
       {"format_failed", "The drive couldn't be set up. Unplug it, plug it back in and try again."}},
      {DriveError::of(Kind::io), {"io", "The drive couldn't be read."}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(drive_error_to_ui(row.error), row.expected);
    expect_line("drive action failed", row.expected.code);
  }
}

TEST_F(UiErrors, JsonHasExactlyCodeAndMessage) {
  // The dump has only the two keys, with code before message.
  EXPECT_EQ(UiError::invalid().to_json().dump(), R"({"code":"invalid","message":"That request isn't valid."})");
}

}  // namespace
}  // namespace tn::app::bridge
