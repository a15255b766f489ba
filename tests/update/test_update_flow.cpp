// The update flow through scripted windows, dialogs, running work and installer; time is a
// manual clock.
#include "core/update/update_flow.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/log/log.hpp"
#include "core/text/base64.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::update {
namespace {

// What was logged since the last look, each line without its time stamp.
std::vector<std::string> logged() {
  // Takes the lines captured since the last call, so SetUp's call drops lines from earlier tests.
  std::vector<std::string> lines = test::installed_log_capture()->take();
  for (std::string& line : lines) line = test::without_stamp(line);
  return lines;
}

// True if any line starts with the given text, so fields logged after it need not match.
bool has_line(const std::vector<std::string>& lines, std::string_view start) {
  for (const auto& l : lines) {
    if (l.starts_with(start)) return true;
  }
  return false;
}

// Records progress, messages and questions under a mutex because checks also run on other threads.
// ask answers from the queue, and an empty queue answers false.
struct ScriptedUi : UpdateUi {
  std::mutex mutex;
  std::vector<std::optional<std::uint64_t>> progress;
  std::vector<std::string> messages;  // "<title>|<text>"
  std::vector<std::string> questions;
  std::deque<bool> answers;

  void show_download_progress(std::optional<std::uint64_t> percent) override {
    std::lock_guard lock(mutex);
    progress.push_back(percent);
  }
  void show_message(std::string_view title, std::string_view text, MessageKind) override {
    std::lock_guard lock(mutex);
    messages.push_back(std::string(title) + "|" + std::string(text));
  }
  bool ask(std::string_view, std::string_view text, std::string_view, std::string_view) override {
    std::lock_guard lock(mutex);
    questions.emplace_back(text);
    if (answers.empty()) return false;
    bool a = answers.front();
    answers.pop_front();
    return a;
  }
};

// Counts installs and restarts, and fails each install with fail_with while it is set.
struct ScriptedInstaller : UpdateInstaller {
  std::optional<std::string> fail_with;
  int installs = 0;
  int restarts = 0;
  std::expected<void, std::string> install(const PendingUpdate&) override {
    ++installs;
    if (fail_with) return std::unexpected(*fail_with);
    return {};
  }
  void restart() override { ++restarts; }
};

// Serves a manifest and a package without a signature check of its own: the updater under test
// is made with a key whose signature the scripted package carries.
struct CountingFetcher : UpdateFetcher {
  std::string manifest;
  std::vector<std::uint8_t> package;
  std::optional<std::uint64_t> announced;
  // Bytes per progress callback: a 5000-byte package in pieces of 100 gives 50 callbacks.
  std::size_t piece = 100;
  int manifest_fetches = 0;
  int package_fetches = 0;
  bool fail_package = false;
  bool throw_in_package = false;  // as room for an announced length that cannot be had

  // URLs ending in latest.json get the manifest. Any other URL is the package, reported piece by
  // piece with the announced length before the reply, the failure or the exception.
  std::expected<Reply, Failure> get(const std::string& url, std::uint64_t, const OnPiece& on_piece) override {
    if (url.ends_with("latest.json")) {
      ++manifest_fetches;
      return Reply{200, std::vector<std::uint8_t>(manifest.begin(), manifest.end())};
    }
    ++package_fetches;
    for (std::size_t at = 0; at < package.size(); at += piece)
      on_piece(std::min(piece, package.size() - at), announced);
    // Thrown after every piece has been reported, so the flow has shown progress before the
    // exception reaches it.
    if (throw_in_package) throw std::bad_alloc();
    if (fail_package) return std::unexpected(Failure{Failure::Kind::Broken, "the body broke off"});
    return Reply{200, package};
  }
};

class UpdateFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops earlier lines. RunningWorkIsWaitedForThenANewOfferIsMade calls SetUp again for each
    // case, which also makes fresh doubles and a fresh flow.
    logged();
    ui_ = std::make_shared<ScriptedUi>();
    installer_ = std::make_shared<ScriptedInstaller>();
    fetcher_ = std::make_shared<CountingFetcher>();
    make_flow();
  }

  void make_flow() {
    UpdateFlowSeams seams;
    // The flow calls this after it is built: AnUnusableUpdaterIsACheckFailure sets updater_fails_
    // only after SetUp has run.
    seams.make_updater = [this]() -> std::expected<Updater, UpdateError> {
      if (updater_fails_) return std::unexpected(UpdateError{UpdateError::Kind::Config, "no key"});
      return fake_updater();
    };
    seams.ui = ui_;
    seams.installer = installer_;
    // Guarded by busy_mutex_ because a waiting check reads it from its own thread while the test
    // changes it.
    seams.busy_job_kind = [this]() -> std::optional<std::string> {
      std::lock_guard lock(busy_mutex_);
      return busy_;
    };
    // Sleeps go through the manual clock; tests advance it and wait for sleepers instead of
    // waiting in real time.
    seams.sleeper = &clock_;
    // The running version matches the updater config's version. download_host appears in the
    // install-failure message.
    seams.running_version = "1.3.0";
    seams.download_host = "get.threadnest.site";
    flow_ = std::make_unique<UpdateFlow>(std::move(seams));
  }

  // An updater over the counting fetcher whose signature check passes: the package is signed in
  // SetUp of the signature tests; here the flow, not the crypto, is under test, so the package's
  // signature is made by a fixed test key.
  std::expected<Updater, UpdateError> fake_updater();

  void set_busy(std::optional<std::string> kind) {
    std::lock_guard lock(busy_mutex_);
    busy_ = std::move(kind);
  }

  void offer_version(const std::string& version);

  runtime::ManualClock clock_;
  std::shared_ptr<ScriptedUi> ui_;
  std::shared_ptr<ScriptedInstaller> installer_;
  std::shared_ptr<CountingFetcher> fetcher_;
  std::unique_ptr<UpdateFlow> flow_;
  bool updater_fails_ = false;
  std::mutex busy_mutex_;
  std::optional<std::string> busy_;
};

using tn::test::read_file;

// A key pair made for the test by the minisign tool, and the package signed with it.
struct SignedPackage {
  std::string public_key;  // base64 of the key file
  std::string signature;   // base64 of the .minisig text
  std::vector<std::uint8_t> bytes;
};

// Made once per test program: a key pair and a 5000-byte package signed with it by the minisign
// tool. The key and signature are base64-encoded, the form the manifest and updater config carry.
const SignedPackage& signed_package() {
  static SignedPackage made = [] {
    test::Sandbox box;
    std::string bytes(5000, 'u');
    box.write("package", bytes);
    std::string cd = "cd '" + box.root().string() + "' && ";
    EXPECT_EQ(std::system((cd + "minisign -G -W -p pub -s sec >/dev/null 2>&1").c_str()), 0);
    EXPECT_EQ(std::system(
                  (cd + "minisign -S -s sec -m package -x package.sig -t 'threadnest 1.4.0' >/dev/null 2>&1").c_str()),
              0);
    auto b64 = [](const std::string& s) {
      return text::base64_encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
    };
    return SignedPackage{b64(read_file(box.path("pub"))), b64(read_file(box.path("package.sig"))),
                         std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
  }();
  return made;
}

std::expected<Updater, UpdateError> UpdateFlowTest::fake_updater() {
  // The config names the manifest URL, the test pair's public key and the running version, so the
  // scripted package's signature verifies.
  UpdaterConfig config{"https://get.example/downloads/linux/latest.json", signed_package().public_key, "1.3.0"};
  return Updater::make(config, fetcher_);
}

// Offers the given version with the signed package's signature, and announces the package's true
// length.
void UpdateFlowTest::offer_version(const std::string& version) {
  fetcher_->manifest = R"({"version":")" + version +
                       R"(","platforms":{"linux-x86_64":{"url":"https://get.example/p.tar.gz","signature":")" +
                       signed_package().signature + R"("}}})";
  fetcher_->package = signed_package().bytes;
  fetcher_->announced = fetcher_->package.size();
}

// The exact question asked once a downloaded update is ready.
const std::string kOffer =
    "Version 1.4.0 is downloaded and ready. Threadnest closes and opens again, which takes a few seconds. Your "
    "library is safe in your account.";

TEST_F(UpdateFlowTest, AManualCheckDownloadsShowsProgressAndInstallsOnRestart) {
  offer_version("1.4.0");
  // A single true answer: install now.
  ui_->answers = {true};
  flow_->check_for_update(true);
  EXPECT_EQ(ui_->questions, std::vector<std::string>{kOffer});
  // 5000 bytes in pieces of 100: 2 %, 4 %, ... 100 %, then back to the plain title.
  ASSERT_EQ(ui_->progress.size(), 51u);
  EXPECT_EQ(ui_->progress.front(), 2u);
  // Index 49 is the last of the 50 pieces, at 5000 of 5000 bytes.
  EXPECT_EQ(ui_->progress[49], 100u);
  EXPECT_EQ(ui_->progress.back(), std::nullopt);
  EXPECT_EQ(installer_->installs, 1);
  EXPECT_EQ(installer_->restarts, 1);
  auto lines = logged();
  EXPECT_TRUE(has_line(lines, "INFO update found, downloading"));
  EXPECT_TRUE(has_line(lines, "INFO update downloaded and its signature verified"));
  EXPECT_TRUE(has_line(lines, "INFO installing the update"));
  EXPECT_TRUE(has_line(lines, "INFO update installed, restarting"));
}

TEST_F(UpdateFlowTest, LaterKeepsTheUpdateAndTheNextCheckOffersItWithoutFetching) {
  offer_version("1.4.0");
  ui_->answers = {false};
  // An automatic check still asks. "Later" keeps the downloaded update pending.
  flow_->check_for_update(false);
  ASSERT_TRUE(flow_->pending());
  EXPECT_EQ(fetcher_->package_fetches, 1);
  EXPECT_TRUE(has_line(logged(), "INFO update offer: Later"));
  ui_->answers = {false};
  // The manual check finds the pending update and asks again without fetching the manifest or the
  // package.
  flow_->check_for_update(true);
  EXPECT_EQ(ui_->questions.size(), 2u);
  EXPECT_EQ(fetcher_->manifest_fetches, 1);
  EXPECT_EQ(fetcher_->package_fetches, 1);
  EXPECT_EQ(installer_->installs, 0);
}

TEST_F(UpdateFlowTest, UpToDateAndFailuresSpeakOnlyToAManualCheck) {
  // 1.3.0+build.7 compares equal to the running 1.3.0 because build metadata is ignored, so the
  // check finds it up to date.
  offer_version("1.3.0+build.7");
  // An automatic check that finds nothing says nothing.
  flow_->check_for_update(false);
  EXPECT_TRUE(ui_->messages.empty());
  flow_->check_for_update(true);
  EXPECT_EQ(ui_->messages, std::vector<std::string>{"Threadnest is up to date|You have the newest version, 1.3.0."});
  auto lines = logged();
  EXPECT_TRUE(has_line(lines, "INFO update check: up to date"));

  offer_version("1.4.0");
  fetcher_->fail_package = true;
  // A failing automatic check adds no message (the count stays at the manual check's one), yet the
  // progress title is still reset.
  flow_->check_for_update(false);
  EXPECT_EQ(ui_->messages.size(), 1u);
  EXPECT_EQ(ui_->progress.back(), std::nullopt);
  flow_->check_for_update(true);
  ASSERT_EQ(ui_->messages.size(), 2u);
  // A manual failure shows the failure message, leaves nothing pending and ends the checking
  // state.
  EXPECT_TRUE(ui_->messages[1].starts_with("Check for updates|Threadnest couldn't check for a new version right now."));
  EXPECT_FALSE(flow_->pending());
  EXPECT_FALSE(flow_->checking());
  EXPECT_TRUE(has_line(logged(), "WARN update check failed"));
}

// Whatever breaks a check, also an exception out of the download, takes the one failure path,
// and the next check runs as usual.
TEST_F(UpdateFlowTest, AnExceptionInTheDownloadIsACheckFailureAndTheNextCheckRuns) {
  offer_version("1.4.0");
  fetcher_->throw_in_package = true;
  flow_->check_for_update(true);
  EXPECT_FALSE(flow_->checking());
  EXPECT_FALSE(flow_->pending());
  ASSERT_EQ(ui_->messages.size(), 1u);
  EXPECT_TRUE(ui_->messages[0].starts_with("Check for updates|Threadnest couldn't check for a new version right now."));
  ASSERT_FALSE(ui_->progress.empty());
  EXPECT_EQ(ui_->progress.back(), std::nullopt);
  // The exception is logged as a check failure with its own wording.
  EXPECT_TRUE(has_line(logged(), "WARN update check failed error=\"the check failed unexpectedly"));

  fetcher_->throw_in_package = false;
  ui_->answers = {false};
  flow_->check_for_update(false);
  // The next check downloads the package again, since the failed check kept nothing.
  EXPECT_EQ(fetcher_->package_fetches, 2);
  EXPECT_TRUE(flow_->pending());
  EXPECT_EQ(ui_->questions.size(), 1u);
}

TEST_F(UpdateFlowTest, WithoutALengthNoPercentageIsShownButTheTitleIsReset) {
  offer_version("1.4.0");
  fetcher_->announced = std::nullopt;
  flow_->check_for_update(false);
  // Without an announced length no percentage appears, and only the final reset is shown.
  EXPECT_EQ(ui_->progress, std::vector<std::optional<std::uint64_t>>{std::nullopt});
}

TEST_F(UpdateFlowTest, RunningWorkIsWaitedForThenANewOfferIsMade) {
  struct Case {
    std::string job;
    std::string phrase;
  };
  // Each kind of busy job gets its own phrase in the waiting message.
  for (const Case& c : {Case{"import", "your designs have finished adding"}, Case{"usb", "your USB drive is ready"}}) {
    SetUp();
    offer_version("1.4.0");
    set_busy(c.job);
    // true accepts the first offer, which then waits for the job. false answers the new offer made
    // once the job has finished.
    ui_->answers = {true, false};
    // Runs on its own thread because the check sleeps on the manual clock until the job ends.
    std::jthread check([&] { flow_->check_for_update(true); });
    // Waits until the check sleeps, which means the waiting message has been shown.
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    EXPECT_EQ(ui_->messages,
              std::vector<std::string>{"A new version of Threadnest is ready|Threadnest will restart to update when " +
                                       c.phrase + ". Nothing you are doing is interrupted."});
    // One interval while still busy: the check re-checks and sleeps again without a second
    // message.
    clock_.advance(kBusyRecheckEvery);
    ASSERT_TRUE(clock_.wait_for_sleepers(1));  // still busy: silent re-check
    set_busy(std::nullopt);
    clock_.advance(kBusyRecheckEvery);
    check.join();
    EXPECT_EQ(ui_->questions.size(), 2u);  // the new offer, answered "Later"
    EXPECT_EQ(ui_->messages.size(), 1u);
    EXPECT_EQ(installer_->installs, 0);
    auto lines = logged();
    EXPECT_TRUE(has_line(lines, "INFO update waits for a running job job=\"" + c.job + "\"")) << lines.size();
  }
}

TEST_F(UpdateFlowTest, AFailedInstallDropsTheUpdateAndSaysSo) {
  offer_version("1.4.0");
  installer_->fail_with = "the package holds no program to start";
  ui_->answers = {true};
  flow_->check_for_update(false);
  EXPECT_FALSE(flow_->pending());
  ASSERT_EQ(ui_->messages.size(), 1u);
  EXPECT_EQ(
      ui_->messages[0],
      "Check for updates|The new version couldn't be installed, so Threadnest keeps using this one. Choose Help > "
      "Check for updates to try again, or download Threadnest again from get.threadnest.site.");
  EXPECT_TRUE(has_line(logged(), "ERROR update install failed"));
  ui_->answers = {false};
  flow_->check_for_update(true);
  EXPECT_EQ(fetcher_->package_fetches, 2);  // downloaded afresh
}

TEST_F(UpdateFlowTest, TheAutomaticLoopChecksAfter20SecondsThenEvery6Hours) {
  offer_version("1.3.0");
  std::stop_source stop;
  // The loop sleeps kFirstCheckAfter before its first check, then kCheckEvery between checks.
  // 1.3.0 is offered, so each check finds nothing to install.
  std::jthread loop([&] { flow_->auto_update_loop(stop.get_token()); });
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(fetcher_->manifest_fetches, 0);
  clock_.advance(kFirstCheckAfter);
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(fetcher_->manifest_fetches, 1);
  // One second short of the interval brings no new fetch; the last second brings the second check.
  clock_.advance(kCheckEvery - std::chrono::seconds(1));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(fetcher_->manifest_fetches, 1);
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_EQ(fetcher_->manifest_fetches, 2);
  // Stops the loop; the jthread joins it when it leaves scope.
  stop.request_stop();
}

TEST_F(UpdateFlowTest, AnUnusableUpdaterIsACheckFailure) {
  // Updater creation fails only after the flow exists, and the manual check reports it like any
  // other failure.
  updater_fails_ = true;
  flow_->check_for_update(true);
  EXPECT_EQ(ui_->messages.size(), 1u);
  EXPECT_TRUE(has_line(logged(), "WARN update check failed"));
}

}  // namespace
}  // namespace tn::update
