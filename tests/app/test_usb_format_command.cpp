/*
 * Tests desktop_usb_format by calling the body directly, not through the dispatcher.
 * RecordingDrives writes down every argument given to format_with_helper, together with the USB
 * job count during the call. The command reads the drive id, picks folders to create from the
 * profile id, cleans the label or falls back to a default, and answers with the label and the byte
 * count the backend returns. Invalid ids or profiles and unreadable arguments never reach the
 * backend. Backend errors and exceptions turn into fixed code and message pairs, and the job
 * counter always returns to 0.
 */
#include "app/app_state.hpp"
#include "app/usb/usb_format_command.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "app/deployment.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::app::usb {
namespace {

using drive::DriveError;
using Kind = DriveError::Kind;

// The defaulted == lets a test compare a whole recorded call, job count included, at once.
struct FormatCall {
  std::uint32_t disk = 0;
  std::string serial;
  std::uint64_t size = 0;
  std::string label;
  std::vector<std::string> skeleton;
  std::uint64_t jobs_while_running = 0;
  bool operator==(const FormatCall&) const = default;
};

class RecordingDrives final : public drive::DriveBackend {
 public:
  std::expected<std::vector<drive::DriveInfo>, DriveError> list_drives() override { return {}; }
  std::expected<std::uint64_t, DriveError> format_with_helper(std::uint32_t disk, std::string serial,
                                                              std::uint64_t size, std::string label,
                                                              std::vector<std::string> skeleton) override {
    // The call is recorded before any throw, so a call that throws still shows up in calls.
    calls.push_back({disk, serial, size, label, skeleton, jobs->load()});
    if (throws) throw std::runtime_error("broken");
    return outcome;
  }
  std::expected<std::filesystem::path, DriveError> mount_path(std::string_view) override {
    return std::unexpected(DriveError::of(Kind::gone));
  }
  std::expected<drive::SweepCounts, DriveError> clean_drive(std::string_view, bool) override { return {}; }
  std::expected<void, DriveError> eject_drive(std::string_view) override { return {}; }
  std::expected<drive::DriveInfo, DriveError> find_drive(std::string_view) override { return drive::DriveInfo{}; }

  std::shared_ptr<std::atomic<std::uint64_t>> jobs;
  std::vector<FormatCall> calls;
  // This value comes back to the page as partitionBytes.
  std::expected<std::uint64_t, DriveError> outcome = 34359738368u;
  bool throws = false;
};

struct UsbFormatTest : ::testing::Test {
  void SetUp() override {
    auto store = import::open_job_store(box.path("imports.sqlite3"));
    ASSERT_TRUE(store);
    services.state = std::make_shared<AppState>(api::make_api_client(std::string(kWebOrigin)), std::move(*store));
    drives = std::make_shared<RecordingDrives>();
    // Shares the state's counter so the recorder can see that the format ran as one job.
    drives->jobs = services.state->usb.active_jobs;
    services.state->usb.drives = drives;
  }

  // Wraps the arguments as {"args": ...}. The call is sent with empty extra fields and no reply
  // callback, because the body returns its Answer directly.
  bridge::Answer call(std::string_view args) {
    bridge::Call c{"desktop_usb_format",
                   bridge::Payload(*json::parse(std::string(R"({"args":)") + std::string(args) + "}")),
                   {},
                   {}};
    return desktop_usb_format(c, services);
  }

  test::Sandbox box;
  bridge::Services services;
  std::shared_ptr<RecordingDrives> drives;
};

TEST_F(UsbFormatTest, FormatsWithTheProfilesSkeletonAndTheCleanedLabel) {
  auto answer = call(
      R"({"driveId":"disk:+05","profileId":"janome","label":"my stick #1","serial":"S 1","sizeBytes":64000000000})");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->json, R"({"label":"MY_STICK_1","partitionBytes":34359738368})");
  ASSERT_EQ(drives->calls.size(), 1u);
  // "disk:+05" gives disk 5. "my stick #1" is cleaned to "MY_STICK_1". The profile chosen gives
  // the two folders "EMB" and "EMB/Embf", and the job count was 1 during the call.
  EXPECT_EQ(drives->calls[0], (FormatCall{5, "S 1", 64000000000, "MY_STICK_1", {"EMB", "EMB/Embf"}, 1}));
  EXPECT_EQ(services.state->usb.active_jobs->load(), 0u);
}

TEST_F(UsbFormatTest, DefaultLabel) {
  // A null label, or one made only of punctuation, falls back to the default label.
  for (std::string_view label : {R"(null)", R"("!!!")"}) {
    auto answer = call(std::string(R"({"driveId":"disk:1","profileId":"brother","serial":"","sizeBytes":1,"label":)") +
                       std::string(label) + "}");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->json, R"({"label":"THREADNEST","partitionBytes":34359738368})");
  }
  // Leaving the label key out entirely also gives the default.
  auto answer = call(R"({"driveId":"disk:1","profileId":"brother","serial":"","sizeBytes":1})");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(drives->calls.back().label, "THREADNEST");
}

TEST_F(UsbFormatTest, InvalidRequestsChangeNothing) {
  // Disk 64, an upper-case prefix and a profile id with a capital letter are each rejected with
  // the "invalid" pair.
  for (std::string_view args : {R"({"driveId":"disk:64","profileId":"janome","serial":"","sizeBytes":1})",
                                R"({"driveId":"DISK:1","profileId":"janome","serial":"","sizeBytes":1})",
                                R"({"driveId":"disk:1","profileId":"Janome","serial":"","sizeBytes":1})"}) {
    auto answer = call(args);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().json, R"({"code":"invalid","message":"That request isn't valid."})");
  }
  // A negative sizeBytes fails to read as arguments at all. The error text mentions "invalid args"
  // and is not the code and message object.
  auto shape = call(R"({"driveId":"disk:1","profileId":"janome","serial":"","sizeBytes":-1})");
  ASSERT_FALSE(shape.has_value());
  EXPECT_NE(shape.error().json.find("invalid args"), std::string::npos);
  EXPECT_TRUE(drives->calls.empty());
  EXPECT_EQ(services.state->usb.active_jobs->load(), 0u);
}

TEST_F(UsbFormatTest, DriveErrorsGetTheirFixedText) {
  drives->outcome = std::unexpected(DriveError::format_failed("diskpart said something"));
  auto answer = call(R"({"driveId":"disk:1","profileId":"janome","serial":"","sizeBytes":1})");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(
      answer.error().json,
      R"({"code":"format_failed","message":"The drive couldn't be set up. Unplug it, plug it back in and try again."})");
  drives->outcome = std::unexpected(DriveError::of(Kind::permission_denied));
  answer = call(R"({"driveId":"disk:1","profileId":"janome","serial":"","sizeBytes":1})");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().json,
            R"({"code":"permission_denied","message":"Permission to set up the drive wasn't given."})");
  // An exception from the backend gives the generic "invalid" pair, not a message from the
  // exception.
  drives->throws = true;
  answer = call(R"({"driveId":"disk:1","profileId":"janome","serial":"","sizeBytes":1})");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().json, R"({"code":"invalid","message":"That request isn't valid."})");
  EXPECT_EQ(services.state->usb.active_jobs->load(), 0u);
}

// The body must be registered under its command name so that the dispatcher can find it.
TEST_F(UsbFormatTest, IsRegistered) { EXPECT_TRUE(bridge::built_bodies().contains("desktop_usb_format")); }

}  // namespace
}  // namespace tn::app::usb
