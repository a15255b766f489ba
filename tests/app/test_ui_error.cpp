#include "app/bridge/ui_error.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "core/log/log.hpp"

namespace tn::app::bridge {
namespace {

class Capture final : public tn::log::Destination {
 public:
  void write_line(std::string line) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(line.substr(std::string("2026-12-12T09:30:01.250000Z").size()));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::shared_ptr<Capture> capture() {
  static auto c = [] {
    auto made = std::make_shared<Capture>();
    tn::log::set_destination(made);
    return made;
  }();
  return c;
}

class UiErrors : public ::testing::Test {
 protected:
  void SetUp() override { capture()->take(); }
  void expect_line(std::string_view message, std::string_view code) {
    auto lines = capture()->take();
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
    expect_line("import action failed", row.expected.code);
  }
}

TEST_F(UiErrors, Usb) {
  using api::ApiError;
  struct Row {
    UsbErrorKind kind;
    ApiError api;
    UiError expected;
  };
  const Row rows[] = {
      {UsbErrorKind::api, ApiError::signed_out(), {"signed_out", "Please sign in to Threadnest again."}},
      {UsbErrorKind::api, ApiError::offline(), {"offline", "Threadnest can't reach the internet right now."}},
      {UsbErrorKind::api, ApiError::failed("stalled", "It stalled.", 599), {"offline", "It stalled."}},
      {UsbErrorKind::api, ApiError::bad_answer(), {"offline", "Threadnest got an answer it didn't understand."}},
      {UsbErrorKind::full, {}, {"full", "Your USB drive is full. Choose fewer designs or use a bigger drive."}},
      {UsbErrorKind::gone, {}, {"gone", "The drive was unplugged or stopped answering."}},
      {UsbErrorKind::invalid, {}, {"invalid", "That machine type isn't known."}},
      {UsbErrorKind::verify, {}, {"verify", "A design didn't copy correctly. Try again."}},
      {UsbErrorKind::stopped, {}, {"stopped", "Copying was stopped."}},
      {UsbErrorKind::blocked,
       {},
       {"blocked",
        "A folder or link on the drive has the name a design needs, so copying stopped. Nothing on the drive was "
        "replaced."}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(usb_error_to_ui(row.kind, row.api), row.expected);
    expect_line("usb action failed", row.expected.code);
  }
}

TEST_F(UiErrors, Drive) {
  struct Row {
    DriveErrorKind kind;
    UiError expected;
  };
  const Row rows[] = {
      {DriveErrorKind::not_available, {"not_available", "This isn't available in the Mac version yet."}},
      {DriveErrorKind::gone, {"gone", "That drive isn't plugged in any more."}},
      {DriveErrorKind::changed, {"changed", "That drive changed since you chose it. Choose it again."}},
      {DriveErrorKind::not_removable, {"not_removable", "Threadnest only sets up USB drives."}},
      {DriveErrorKind::permission_denied, {"permission_denied", "Permission to set up the drive wasn't given."}},
      {DriveErrorKind::busy, {"busy", "The drive is in use. Close any windows showing the drive and try again."}},
      {DriveErrorKind::format_failed,
       {"format_failed", "The drive couldn't be set up. Unplug it, plug it back in and try again."}},
      {DriveErrorKind::io, {"io", "The drive couldn't be read."}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(drive_error_to_ui(row.kind), row.expected);
    expect_line("drive action failed", row.expected.code);
  }
}

TEST_F(UiErrors, JsonHasExactlyCodeAndMessage) {
  EXPECT_EQ(UiError::invalid().to_json().dump(), R"({"code":"invalid","message":"That request isn't valid."})");
}

}  // namespace
}  // namespace tn::app::bridge
