// The USB plan and load commands end to end: the stand-in cloud, a fixture drive on a temporary
// folder, the list kept between a plan and the load that follows it.
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "app/test_trust/local_trust.hpp"

#include <fstream>
#include <future>
#include <limits>
#include <sstream>

#include "app/bridge/dispatcher.hpp"
#include "app/usb/usb_load_commands.hpp"
#include "core/drive/disk_lock.hpp"
#include "core/import/job_store.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/stand_in_cloud.hpp"
#include "tests/support/stand_in_faults.hpp"

namespace tn::app::usb {
namespace {

using namespace std::chrono_literals;
using test::Endpoint;

// One drive, "disk:3", whose root is a folder; every other id is not plugged in.
class FixtureDrives : public drive::DriveBackend {
 public:
  // The given folder is what mount_path and the drive description report as the root of "disk:3".
  explicit FixtureDrives(std::filesystem::path root) : root_(std::move(root)) {}
  // Each call bumps listings. The verdict test expects zero at its end, so plan and load must look
  // a drive up through find_drive and mount_path, never through a fresh listing.
  std::expected<std::vector<drive::DriveInfo>, drive::DriveError> list_drives() override {
    ++listings;
    return std::vector<drive::DriveInfo>{info()};
  }
  std::expected<std::uint64_t, drive::DriveError> format_with_helper(std::uint32_t, std::string, std::uint64_t,
                                                                     std::string, std::vector<std::string>) override {
    // Formatting always fails as not available; nothing here formats.
    return std::unexpected(drive::DriveError::of(drive::DriveError::Kind::not_available));
  }
  std::expected<std::filesystem::path, drive::DriveError> mount_path(std::string_view id) override {
    // Any id other than the exact text "disk:3" is gone, so "disk:03" is gone even though it
    // passes the argument check. Clearing mounted makes the right id gone as well.
    if (id != "disk:3" || !mounted) return std::unexpected(drive::DriveError::of(drive::DriveError::Kind::gone));
    return root_;
  }
  // Cleaning and ejecting succeed without touching the folder.
  std::expected<drive::SweepCounts, drive::DriveError> clean_drive(std::string_view, bool) override { return {}; }
  std::expected<void, drive::DriveError> eject_drive(std::string_view) override { return {}; }
  std::expected<drive::DriveInfo, drive::DriveError> find_drive(std::string_view id) override {
    // Setting replaced makes the listed id name no drive. A load then answers gone before any
    // cloud request or write.
    if (id != "disk:3" || replaced) return std::unexpected(drive::DriveError::of(drive::DriveError::Kind::gone));
    return info();
  }
  // Another disk has taken the number since the page listed the drives; its root is a folder too.
  bool replaced = false;

  // Copied into every description, so a test can switch the drive between ready, needs_format and
  // too_large after SetUp.
  drive::DriveVerdict verdict = drive::DriveVerdict::ready;
  // A drive without a mounted volume has no file system to show either.
  bool mounted = true;
  // New listings given to the page: each changes what the page's ids name.
  int listings = 0;

 private:
  // Without a mounted volume the file system is empty text and no mount path is set, as a bare
  // disk would report.
  drive::DriveInfo info() const {
    drive::DriveInfo info;
    info.id = "disk:3";
    info.disk_number = 3;
    info.file_system = mounted ? "FAT32" : "";
    if (mounted) info.mount_path = root_;
    info.single_mbr_partition = true;
    info.size_bytes = 8u << 30;
    info.verdict = verdict;
    return info;
  }

  std::filesystem::path root_;
};

using tn::test::read_file;

class UsbLoadCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(drive());
    http::HttpSettings settings = tn::test::stand_in_http_settings();
    settings.connect = 2s;
    settings.read = 5s;
    auto store = import::open_job_store(sandbox.path("imports.sqlite3"));
    // A failed ASSERT here ends SetUp, and the test body is then skipped.
    ASSERT_TRUE(store);
    auto client = std::make_shared<api::ApiClient>(api::ApiTuning{}, *http::HttpClient::build(settings), cloud.base());
    client->set_session(std::string("test-token"), std::nullopt);
    services.state = std::make_shared<AppState>(client, *store);
    allow_loopback_objects();
    fixture_drives = std::make_shared<FixtureDrives>(drive());
    services.state->usb.drives = fixture_drives;
    // The sweep of the drive root is replaced by a counter, so each successful load can be checked
    // to sweep exactly once.
    services.state->usb.sweep_drive_root = [this](const std::filesystem::path&) { ++sweeps; };
    // Events are stored as name followed by payload, e.g. "usb:progress" + {"done":1,"total":4}.
    // The mutex matters because a load may run on another thread, as in the async test. Returning
    // true reports the event as delivered.
    services.emit_to_main = [this](std::string_view event, std::string payload) {
      std::lock_guard lock(events_mutex);
      events.push_back(std::string(event) + payload);
      return true;
    };
    // Three designs of 1500, 1501 and 1502 bytes filled with 'a', 'b' and 'c', plus a 5-byte PDF.
    // That gives 4 files and 1500+1501+1502+5 = 4508 bytes, the figures the plan summary must
    // report.
    for (int i = 0; i < 3; ++i) add("design " + std::to_string(i) + ".pes", std::string(1500 + i, 'a' + i));
    add("notes.pdf", "notes");
  }

  void add(std::string name, std::string plain) {
    api::UsbItem item;
    item.file_id = "f" + std::to_string(next_id++);
    item.name = std::move(name);
    item.designer = "d";
    item.project = "Spring";
    item.folder = "x";
    item.size = plain.size();
    item.sha256 = test::sha256_hex(plain);
    item.aad_object_id = "aad-" + item.file_id;
    cloud.add_usb_item(item, test::tne1_object(cloud.usb_data_key(), 1024, item.aad_object_id, plain));
  }

  // Builds the raw arguments the page would send. The selection text must be valid JSON, since the
  // parse result is dereferenced unchecked.
  static bridge::LoadArgs record(std::string drive_id = "disk:3", std::string selection = R"({"all":true})",
                                 std::string profile = "brother") {
    bridge::LoadArgs a;
    a.drive_id = std::move(drive_id);
    a.profile_id = std::move(profile);
    a.selection = *json::parse(selection);
    return a;
  }
  // Runs the arguments through the same check the commands use, and value() throws if it refuses
  // them. It is only used for arguments the check accepts, including "disk:03" and the profile
  // "Brother", which fail later.
  static LoadRequest args(std::string drive_id = "disk:3", std::string selection = R"({"all":true})",
                          std::string profile = "brother") {
    return check_load_args(record(std::move(drive_id), std::move(selection), std::move(profile))).value();
  }

  std::filesystem::path drive() { return sandbox.path("drive"); }

  test::StandInCloud cloud;
  test::Sandbox sandbox;
  // Kept separately from services so tests can flip replaced, mounted and verdict on the installed
  // backend.
  std::shared_ptr<FixtureDrives> fixture_drives;
  bridge::Services services;
  std::mutex events_mutex;
  std::vector<std::string> events;
  int sweeps = 0;
  int next_id = 1;
};

// Calls the plan through the dispatcher body, as the page does. The answer keys must come in
// exactly this order. Only notes.pdf is an extra, and the three designs share the root folder,
// shown as path "".
TEST_F(UsbLoadCommands, PlanAnswersTheSummaryInItsOrder) {
  bridge::Bodies bodies;
  add_usb_load_commands(bodies);
  std::optional<bridge::Answer> answer;
  const bridge::Call call{"desktop_usb_plan_load",
                          *json::parse(R"({"args":{"driveId":"disk:3","profileId":"brother","selection":{"all":true},
                                                    "extras":true}})"),
                          {},
                          {}};
  answer = bodies.at("desktop_usb_plan_load")(call, services);
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ((*answer)->json, R"({"files":4,"bytes":4508,"leftOut":0,"extras":1,"folders":[{"path":"","count":3}],)"
                             R"("overLimit":false,"canSplit":true})");
  // A plan leaves its fetched list behind for the load that follows it.
  EXPECT_TRUE(services.state->usb.list_cache.has_value());
  EXPECT_EQ(*services.state->usb.active_jobs, 0u);  // a plan is never counted

  // A record that does not read gets the plain text; a broken rule the invalid answer.
  const bridge::Call unreadable{"desktop_usb_load", *json::parse(R"({"args":{"driveId":3}})"), {}, {}};
  const auto refused = bodies.at("desktop_usb_load")(unreadable, services);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().json.starts_with("\"invalid args"));
}

// After the plan's single list fetch, a load with an equal selection makes no second request. The
// load takes the cached entry, so the cache is empty afterwards.
TEST_F(UsbLoadCommands, LoadAfterPlanReusesTheListOnce) {
  ASSERT_TRUE(plan_usb_load(services, args()));
  EXPECT_EQ(cloud.count(Endpoint::UsbFiles), 1u);

  // Same key with another member order and other options: the kept list is used.
  auto load = args("disk:3", R"( {"all" : true} )");
  load.extras = true;
  const auto done = load_onto_drive(services, load);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(cloud.count(Endpoint::UsbFiles), 1u);
  EXPECT_FALSE(services.state->usb.list_cache.has_value());
  EXPECT_EQ(read_file(drive() / "design 1.pes"), std::string(1501, 'b'));
  // Extras go under Instructions/<project>, here "Spring".
  EXPECT_EQ(read_file(drive() / "Instructions/Spring/notes.pdf"), "notes");
  // One progress event per written file, then a done event with counts. No file was renamed on the
  // empty drive.
  EXPECT_EQ(events,
            (std::vector<std::string>{R"(usb:progress{"done":1,"total":4})", R"(usb:progress{"done":2,"total":4})",
                                      R"(usb:progress{"done":3,"total":4})", R"(usb:progress{"done":4,"total":4})",
                                      R"(usb:done{"renamed":0,"verified":4,"written":4})"}));
  EXPECT_EQ(sweeps, 1);
  EXPECT_EQ(*services.state->usb.active_jobs, 0u);

  // The entry was taken: the next load fetches, and names clash with what is now on the drive.
  ASSERT_TRUE(load_onto_drive(services, args()));
  EXPECT_EQ(cloud.count(Endpoint::UsbFiles), 2u);
  EXPECT_TRUE(std::filesystem::exists(drive() / "design 0-2.pes"));
}

TEST_F(UsbLoadCommands, OtherKeysFetchAndLeaveTheEntry) {
  ASSERT_TRUE(plan_usb_load(services, args()));
  // disk:03 is another key (and names no listed drive).
  const auto other_id = load_onto_drive(services, args("disk:03"));
  ASSERT_FALSE(other_id);
  EXPECT_EQ(other_id.error(), (bridge::UiError{"gone", "That drive isn't plugged in any more."}));
  // 1 and 1.0 differ.
  ASSERT_TRUE(plan_usb_load(services, args("disk:3", R"({"fileIds":[1]})")));
  ASSERT_TRUE(load_onto_drive(services, args("disk:3", R"({"fileIds":[1.0]})")));
  EXPECT_EQ(cloud.count(Endpoint::UsbFiles), 3u);
  EXPECT_TRUE(services.state->usb.list_cache.has_value());
}

// Each malformed argument set must get the identical invalid answer from both commands. No cloud
// request and no counted job may result.
TEST_F(UsbLoadCommands, PlanAndLoadRefuseTheSameArgumentsAlikeAndCountNothing) {
  bridge::Bodies bodies;
  add_usb_load_commands(bodies);
  const auto answer = [&](const char* command, const std::string& call_args) {
    const bridge::Call call{command, *json::parse(R"({"args":)" + call_args + "}"), {}, {}};
    return bodies.at(command)(call, services);
  };
  // The refusal every case below is compared with, as the bridge sends it.
  const std::string invalid = bridge::UiError::invalid().to_json().dump();
  struct Case {
    const char* name;
    std::string args;
  };
  const std::string rest = R"("profileId":"brother","selection":{"all":true})";
  // The cases cover a disk number of 64, a negative number, a missing "disk:" prefix, a device
  // path, an empty selection, an unknown selection member, a selection given as text, 65 formats,
  // and a format containing a dot.
  const Case cases[] = {
      {"disk_64", R"({"driveId":"disk:64",)" + rest + "}"},
      {"disk_minus", R"({"driveId":"disk:-1",)" + rest + "}"},
      {"no_prefix", R"({"driveId":"3",)" + rest + "}"},
      {"another_disk_path", R"({"driveId":"/dev/sda",)" + rest + "}"},
      {"empty_selection", R"({"driveId":"disk:3","profileId":"brother","selection":{}})"},
      {"other_key", R"({"driveId":"disk:3","profileId":"brother","selection":{"all":true,"tags":[]}})"},
      {"text_selection", R"({"driveId":"disk:3","profileId":"brother","selection":"all"})"},
      {"65_formats", R"({"driveId":"disk:3",)" + rest + R"(,"formats":[)" +
                         [] {
                           // Builds 65 comma-separated "pes" entries, one more than the check
                           // accepts.
                           std::string list;
                           for (int i = 0; i < 65; ++i) list += i == 0 ? "\"pes\"" : ",\"pes\"";
                           return list;
                         }() +
                         "]}"},
      {"dotted_format", R"({"driveId":"disk:3",)" + rest + R"(,"formats":["p.es"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* command : {"desktop_usb_plan_load", "desktop_usb_load"}) {
      const auto refused = answer(command, c.args);
      ASSERT_FALSE(refused.has_value()) << command;
      EXPECT_EQ(refused.error().json, invalid) << command;
    }
  }
  EXPECT_EQ(cloud.count(), 0u);
  EXPECT_EQ(*services.state->usb.active_jobs, 0u);
  // The check alone refuses disk:64, without any services.
  EXPECT_FALSE(check_load_args(record("disk:64")));

  // An unknown profile: the plan refuses it up front, the load only once it plans.
  EXPECT_EQ(plan_usb_load(services, args("disk:3", R"({"all":true})", "Brother")).error(), bridge::UiError::invalid());
  EXPECT_EQ(load_onto_drive(services, args("disk:3", R"({"all":true})", "Brother")).error(),
            (bridge::UiError{"invalid", "That machine type isn't known."}));
  EXPECT_EQ(cloud.count(Endpoint::UsbFiles), 1u);
}

// While the lock is held, the load answers busy before any request or job count. Once the guard
// leaves scope, the same load succeeds.
TEST_F(UsbLoadCommands, LoadDuringAnotherOperationOnTheDiskIsBusy) {
  // A clean, eject or format of the disk holds its lock as it runs.
  {
    const auto held = drive::try_lock_disk("disk:3");
    ASSERT_TRUE(held);
    const auto busy = load_onto_drive(services, args());
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, "busy");
    EXPECT_EQ(cloud.count(), 0u);
    EXPECT_EQ(*services.state->usb.active_jobs, 0u);
  }
  EXPECT_TRUE(load_onto_drive(services, args()));
}

TEST_F(UsbLoadCommands, LoadHoldsTheDiskButNoLockAcrossItsFetch) {
  // The load's list request is held at the stand-in until the test lets it go; the client waits
  // for its answer for as long as the test may take.
  http::HttpSettings settings = tn::test::stand_in_http_settings();
  settings.connect = 2s;
  settings.read = 600s;
  services.state->api =
      std::make_shared<api::ApiClient>(api::ApiTuning{}, *http::HttpClient::build(settings), cloud.base());
  services.state->api->set_session(std::string("test-token"), std::nullopt);
  std::promise<void> reached;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The hook signals that the list request arrived, then blocks until release. The shared future
  // is captured by value, so the hook keeps its own handle.
  cloud.script(Endpoint::UsbFiles, {test::fault([&](test::Fault& f) {
                 f.before_head = [&reached, released] {
                   reached.set_value();
                   released.wait();
                 };
               })});
  auto load = std::async(std::launch::async, [&] { return load_onto_drive(services, args()); });
  // Waiting for the hook guarantees the load has reached its fetch, and so already holds the disk.
  ASSERT_EQ(reached.get_future().wait_for(60s), std::future_status::ready);

  // The disk is taken: another operation on it, or a second load, is busy at once.
  EXPECT_FALSE(drive::try_lock_disk("disk:3"));
  const auto second = load_onto_drive(services, args());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "busy");
  // A plan fetches and stores its list while the load's fetch is still out.
  auto plan = std::async(std::launch::async, [&] { return plan_usb_load(services, args()); });
  const bool planned = plan.wait_for(60s) == std::future_status::ready;
  const bool load_held = load.wait_for(0s) == std::future_status::timeout;
  // Both results are read before releasing, and the release comes before any ASSERT. A failed
  // ASSERT would otherwise return while the held request blocks, and the async futures would wait
  // for ever in their destructors.
  release.set_value();
  ASSERT_TRUE(planned);
  EXPECT_TRUE(load_held);
  EXPECT_TRUE(plan.get());
  const auto loaded = load.get();
  ASSERT_TRUE(loaded) << loaded.error().message;
  // Once the load ends, the disk lock is free again.
  EXPECT_TRUE(drive::try_lock_disk("disk:3"));
  EXPECT_EQ(*services.state->usb.active_jobs, 0u);
}

// Each case starts from an empty drive folder, no cached list and a baseline request count, so one
// case's writes or fetches cannot mask another's. needs_format, mounted or not, refuses both
// commands with "changed", with no request, no cache and nothing written. too_large is written as
// asked.
TEST_F(UsbLoadCommands, PlanAndLoadOnlyOntoADriveItsVerdictAllows) {
  const bridge::UiError needs_format{"changed", "That drive needs to be formatted before designs can be copied to it."};
  struct Case {
    const char* what;
    drive::DriveVerdict verdict;
    bool mounted;
    std::optional<bridge::UiError> refused;  // none: planned and written as asked
  };
  const Case cases[] = {
      {"another file system or layout", drive::DriveVerdict::needs_format, true, needs_format},
      {"no volume mounted", drive::DriveVerdict::needs_format, false, needs_format},
      // A FAT32 drive larger than a machine reads is still written as asked.
      {"too large", drive::DriveVerdict::too_large, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(drive());
    std::filesystem::create_directories(drive());
    services.state->usb.list_cache.reset();
    const std::size_t requests = cloud.count();
    fixture_drives->verdict = c.verdict;
    fixture_drives->mounted = c.mounted;

    const auto plan = plan_usb_load(services, args());
    const auto load = load_onto_drive(services, args());
    if (c.refused) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error(), *c.refused);
      ASSERT_FALSE(load);
      EXPECT_EQ(load.error(), *c.refused);
      EXPECT_EQ(cloud.count(), requests);
      EXPECT_FALSE(services.state->usb.list_cache.has_value());
      EXPECT_TRUE(std::filesystem::is_empty(drive()));
    } else {
      EXPECT_TRUE(plan);
      EXPECT_TRUE(load);
      EXPECT_TRUE(std::filesystem::exists(drive() / "design 0.pes"));
    }
    EXPECT_EQ(*services.state->usb.active_jobs, 0u);
  }
  // Looking at the drive gave the page no new listing behind its back.
  EXPECT_EQ(fixture_drives->listings, 0);
}

// The extras folder name is a link to a folder outside the drive. The load must stop with
// "blocked", and the outside folder must keep its one entry.
TEST_F(UsbLoadCommands, SomethingInTheWayIsSaidSo) {
  // A link on the drive where the extras go: the page reads what stopped the load, not that the
  // drive was unplugged, and nothing is written where the link points.
  sandbox.write("outside/keep", "x");
  std::filesystem::create_symlink(sandbox.path("outside"), drive() / "Instructions");
  auto load = args();
  load.extras = true;
  const auto refused = load_onto_drive(services, load);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (bridge::UiError{"blocked",
                                              "A folder or link on the drive has the name a design needs, so copying "
                                              "stopped. Nothing on the drive was replaced."}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sandbox.path("outside")),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_EQ(*services.state->usb.active_jobs, 0u);
}

// The listed sizes add up past the uint64 range: (max − 1000) + 4508 wraps. Both plan and load
// must call the list a bad answer, keep no cache, download no object and write nothing.
TEST_F(UsbLoadCommands, SizesAddingUpPastACountAreABadAnswer) {
  api::UsbItem huge;
  huge.file_id = "big";
  huge.name = "big.pes";
  huge.size = std::numeric_limits<std::uint64_t>::max() - 1000;
  huge.sha256 = std::string(64, '0');
  huge.aad_object_id = "aad-big";
  cloud.add_usb_item(huge, "");
  const bridge::UiError bad{"offline", "Threadnest got an answer it didn't understand."};
  const auto plan = plan_usb_load(services, args());
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), bad);
  EXPECT_FALSE(services.state->usb.list_cache.has_value());
  const auto load = load_onto_drive(services, args());
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error(), bad);
  EXPECT_EQ(cloud.count(Endpoint::GetObject), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(drive()));
}

// The page's id now names another disk, so the load is gone with no request and nothing written.
TEST_F(UsbLoadCommands, ALoadOntoAnotherDiskUnderTheListedNumberIsGone) {
  fixture_drives->replaced = true;
  EXPECT_EQ(load_onto_drive(services, args()).error(),
            (bridge::UiError{"gone", "That drive isn't plugged in any more."}));
  EXPECT_EQ(cloud.count(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(drive()));
  EXPECT_EQ(*services.state->usb.active_jobs, 0u);
}

// A missing session answers signed_out. A 404 on the first object answers that a design couldn't
// be downloaded. Neither failure sends the page any progress, so no events are recorded.
TEST_F(UsbLoadCommands, FailuresReachThePage) {
  services.state->api->set_session(std::nullopt, std::nullopt);
  EXPECT_EQ(load_onto_drive(services, args()).error(),
            (bridge::UiError{"signed_out", "Please sign in to Threadnest again."}));
  services.state->api->set_session(std::string("test-token"), std::nullopt);
  cloud.script(Endpoint::GetObject, {test::Fault::answer(404, "gone")});
  EXPECT_EQ(load_onto_drive(services, args()).error(),
            (bridge::UiError{"offline", "A design couldn't be downloaded."}));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(*services.state->usb.active_jobs, 0u);
}

}  // namespace
}  // namespace tn::app::usb
