// The page's USB drive commands through the dispatcher, over a drive backend that answers from a
// script and writes down its calls.
#include "app/app_state.hpp"
#include "app/usb/usb_commands.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/deployment.hpp"
#include "core/log/log.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::app::usb {
namespace {

using bridge::Answer;
using drive::DriveError;
using drive::DriveInfo;
using drive::SweepCounts;

// Drains the captured log lines without timestamps. SetUp calls it only to empty the capture.
std::vector<std::string> logged() { return test::installed_log_capture()->take_unstamped(); }

// A fake drive backend. Most calls return whatever the test put in the public fields below. The
// calls that go through note are recorded by name and argument, along with the USB job counter's
// value at that moment. find_drive records nothing.
class ScriptedDrives final : public drive::DriveBackend {
 public:
  // Shares the AppState's active_jobs counter so note can read it during each call.
  explicit ScriptedDrives(std::shared_ptr<std::atomic<std::uint64_t>> jobs) : jobs_(std::move(jobs)) {}

  std::expected<std::vector<DriveInfo>, DriveError> list_drives() override {
    note("list");
    // Lets a test check that an exception inside the listing task comes back to the page as an
    // "invalid" error.
    if (throw_on_list) throw std::runtime_error("broken");
    return drives;
  }
  std::expected<std::uint64_t, DriveError> format_with_helper(std::uint32_t, std::string, std::uint64_t, std::string,
                                                              std::vector<std::string>) override {
    note("format");
    // Formatting and mount_path always fail here. No command tested in this file depends on them
    // succeeding.
    return std::unexpected(DriveError::format_failed("not here"));
  }
  std::expected<std::filesystem::path, DriveError> mount_path(std::string_view id) override {
    note("mount_path " + std::string(id));
    return std::unexpected(DriveError::of(DriveError::Kind::gone));
  }
  std::expected<SweepCounts, DriveError> clean_drive(std::string_view id, bool remove_non_designs) override {
    // The recorded text is "clean <id>", plus " designs-only" when remove_non_designs is true.
    // Tests compare against these exact strings.
    note("clean " + std::string(id) + (remove_non_designs ? " designs-only" : ""));
    return clean;
  }
  std::expected<void, DriveError> eject_drive(std::string_view id) override {
    note("eject " + std::string(id));
    return eject;
  }
  std::expected<DriveInfo, DriveError> find_drive(std::string_view) override { return DriveInfo{}; }

  // Returns a copy taken under the lock, because backend calls may run on a thread other than the
  // test's.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // usb.active_jobs as each call saw it.
  std::vector<std::uint64_t> jobs_seen() {
    std::lock_guard lock(mutex_);
    return jobs_seen_;
  }

  std::vector<DriveInfo> drives;
  bool throw_on_list = false;
  // Defaults to success with zero counts. The default-constructed eject below is also success.
  std::expected<SweepCounts, DriveError> clean = SweepCounts{};
  std::expected<void, DriveError> eject;

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    // Records the job count as the call saw it: 1 while clean or eject runs, 0 while listing.
    jobs_seen_.push_back(jobs_->load());
  }
  std::shared_ptr<std::atomic<std::uint64_t>> jobs_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::uint64_t> jobs_seen_;
};

struct UsbCommands : ::testing::Test {
  tn::test::Sandbox box;
  std::shared_ptr<AppState> state;
  std::shared_ptr<ScriptedDrives> drives;
  std::unique_ptr<bridge::Dispatcher> dispatcher;

  // The job store is opened inside the sandbox. The scripted backend is put into state->usb.drives
  // before the dispatcher is built from the services.
  void SetUp() override {
    logged();
    auto store = import::open_job_store(box.path("imports.sqlite3"));
    ASSERT_TRUE(store);
    state = std::make_shared<AppState>(api::make_api_client(std::string(kWebOrigin)), std::move(*store));
    drives = std::make_shared<ScriptedDrives>(state->usb.active_jobs);
    state->usb.drives = drives;
    bridge::Services services;
    services.state = state;
    dispatcher = std::make_unique<bridge::Dispatcher>(std::move(services));
  }

  // Calls a command and waits for its one answer.
  Answer call(std::string command, std::string_view payload) {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<Answer> answer;
    // handle_invoke returns whether it took the command. The answer arrives through the callback,
    // possibly later and on another thread. Waiting below until it is set keeps the captured
    // locals alive until the callback has run.
    bool handled = dispatcher->handle_invoke(
        bridge::Call{std::move(command), bridge::Payload(*json::parse(payload)), {}, [&](Answer a) {
                       std::lock_guard lock(mutex);
                       answer = std::move(a);
                       answered.notify_all();
                     }});
    EXPECT_TRUE(handled);
    std::unique_lock lock(mutex);
    answered.wait(lock, [&] { return answer.has_value(); });
    return std::move(*answer);
  }
  // Builds the {"code", "message"} object the page expects for a UiError, for comparison in the
  // tests.
  static std::string error_json(std::string_view code, std::string_view message) {
    return nlohmann::json{{"code", code}, {"message", message}}.dump();
  }
};

// A drive with a mount path gets FAT32, a label and the ready verdict. A drive without one gets
// empty text and needs_format. drive_id(1) gives "disk:1", as the listing test shows.
DriveInfo stick(std::uint32_t number, std::optional<std::filesystem::path> mount) {
  DriveInfo d;
  d.id = drive::drive_id(number);
  d.name = "ACME Flash Disk";
  d.serial = "4C53";
  d.file_system = mount ? "FAT32" : "";
  d.label = mount ? "STICK" : "";
  d.mount_path = std::move(mount);
  d.size_bytes = 32000000000;
  d.disk_number = number;
  d.single_mbr_partition = true;
  d.verdict = d.mount_path ? drive::DriveVerdict::ready : drive::DriveVerdict::needs_format;
  return d;
}

// Object keys come out in alphabetical order. A drive that is not mounted gives "mountPath":null.
TEST_F(UsbCommands, DrivesAnswerTheListWithKeysInByteOrder) {
  drives->drives = {stick(1, "/media/ann/STICK"), stick(3, std::nullopt)};
  auto answer = call("desktop_usb_drives", "{}");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->json,
            R"([{"diskNumber":1,"fileSystem":"FAT32","id":"disk:1","label":"STICK","mountPath":"/media/ann/STICK",)"
            R"("name":"ACME Flash Disk","serial":"4C53","singleMbrPartition":true,"sizeBytes":32000000000,)"
            R"("verdict":"ready"},)"
            R"({"diskNumber":3,"fileSystem":"","id":"disk:3","label":"","mountPath":null,)"
            R"("name":"ACME Flash Disk","serial":"4C53","singleMbrPartition":true,"sizeBytes":32000000000,)"
            R"("verdict":"needs_format"}])");
  // One list call was seen with the counter at 0, so listing does not count as a USB job.
  EXPECT_EQ(drives->jobs_seen(), (std::vector<std::uint64_t>{0}));  // listing is no USB job
}

// A payload of null is accepted as no arguments and gives an empty list. An exception from the
// backend comes back as "invalid".
TEST_F(UsbCommands, DrivesWithNoneAndWhenTheTaskFails) {
  auto answer = call("desktop_usb_drives", "null");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->json, "[]");
  drives->throw_on_list = true;
  answer = call("desktop_usb_drives", "{}");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().json, error_json("invalid", "That request isn't valid."));
}

TEST_F(UsbCommands, DriveIdRule) {
  // Rejected forms: 64, no number, an upper-case prefix, a minus sign, trailing letters and an
  // empty id. Both commands must answer "invalid" without reaching the backend, counting a job or
  // logging.
  for (auto id : {"disk:64", "disk:", "DISK:1", "disk:-1", "disk:1x", ""}) {
    for (auto command : {"desktop_usb_clean", "desktop_usb_eject"}) {
      auto answer = call(command, nlohmann::json{{"args", {{"driveId", id}}}}.dump());
      ASSERT_FALSE(answer) << command << " " << id;
      EXPECT_EQ(answer.error().json, error_json("invalid", "That request isn't valid.")) << id;
    }
  }
  EXPECT_TRUE(drives->calls().empty());
  EXPECT_EQ(state->usb.active_jobs->load(), 0u);
  EXPECT_TRUE(logged().empty());
  // Accepted spellings reach the backend as they were written; it compares them byte for byte.
  ASSERT_TRUE(call("desktop_usb_clean", R"({"args":{"driveId":"disk:+5"}})"));
  ASSERT_TRUE(call("desktop_usb_clean", R"({"args":{"driveId":"disk:63"}})"));
  EXPECT_EQ(drives->calls(), (std::vector<std::string>{"clean disk:+5", "clean disk:63"}));
}

// A wrong key or a wrong type fails to read the arguments. The error is then a JSON string, not a
// code and message object.
TEST_F(UsbCommands, UnreadableArgumentsAnswerPlainText) {
  auto answer = call("desktop_usb_clean", R"({"args":{"drive":"disk:1"}})");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().json.front(), '"');
  answer = call("desktop_usb_eject", R"({"args":{"driveId":7}})");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().json.front(), '"');
  EXPECT_TRUE(drives->calls().empty());
}

// removeNonDesigns true gives the designs-only sweep. Only the first SweepCounts field, 12,
// reaches the answer and the log; the 2 appears in neither. The counter reads 1 during the call
// and 0 after it.
TEST_F(UsbCommands, CleanCountsAsAUsbJobAndLogsTheCount) {
  drives->clean = SweepCounts{12, 2};
  auto answer = call("desktop_usb_clean", R"({"args":{"driveId":"disk:1","removeNonDesigns":true}})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->json, R"({"removed":12})");
  EXPECT_EQ(drives->calls(), (std::vector<std::string>{"clean disk:1 designs-only"}));
  EXPECT_EQ(drives->jobs_seen(), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(state->usb.active_jobs->load(), 0u);
  EXPECT_EQ(logged(), (std::vector<std::string>{"  INFO drive cleaned removed=12\n"}));
}

// An io error gives its fixed sentence, not the system error's text, and logs one WARN line with
// the code.
TEST_F(UsbCommands, CleanFailureIsTheKindsFixedText) {
  drives->clean = std::unexpected(DriveError::io(std::make_error_code(std::errc::io_error)));
  auto answer = call("desktop_usb_clean", R"({"args":{"driveId":"disk:1"}})");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().json, error_json("io", "The drive couldn't be read."));
  EXPECT_EQ(drives->calls(), (std::vector<std::string>{"clean disk:1"}));  // removeNonDesigns absent: false
  EXPECT_EQ(state->usb.active_jobs->load(), 0u);
  EXPECT_EQ(logged(), (std::vector<std::string>{"  WARN drive action failed code=io\n"}));
}

// Eject first sweeps with removeNonDesigns off, then ejects even though the sweep failed. Both
// calls ran as one job, the answer is null and only the eject is logged.
TEST_F(UsbCommands, EjectSweepsFirstAndIgnoresTheSweepsOutcome) {
  drives->clean = std::unexpected(DriveError::io(std::make_error_code(std::errc::io_error)));
  auto answer = call("desktop_usb_eject", R"({"args":{"driveId":"disk:2"}})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->json, "null");
  EXPECT_EQ(drives->calls(), (std::vector<std::string>{"clean disk:2", "eject disk:2"}));
  EXPECT_EQ(drives->jobs_seen(), (std::vector<std::uint64_t>{1, 1}));
  EXPECT_EQ(state->usb.active_jobs->load(), 0u);
  EXPECT_EQ(logged(), (std::vector<std::string>{"  INFO drive ejected\n"}));
}

// Each failure's JSON must match drive_error_code and drive_error_user_text for its kind. The job
// counter is back to 0 after the failures.
TEST_F(UsbCommands, EjectFailureReachesThePage) {
  for (auto kind : {DriveError::Kind::busy, DriveError::Kind::gone}) {
    drives->eject = std::unexpected(DriveError::of(kind));
    auto answer = call("desktop_usb_eject", R"({"args":{"driveId":"disk:2"}})");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().json, error_json(drive::drive_error_code(kind), drive::drive_error_user_text(kind)));
  }
  EXPECT_EQ(state->usb.active_jobs->load(), 0u);
}

// With no backend installed, the listing answers not_available without running anything.
TEST_F(UsbCommands, WithoutABackendNothingIsAvailable) {
  state->usb.drives.reset();
  auto answer = call("desktop_usb_drives", "{}");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().json, error_json("not_available", "This isn't available in the Mac version yet."));
}

}  // namespace
}  // namespace tn::app::usb
