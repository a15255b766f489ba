// Crashes: a driver process runs the job and is killed with SIGKILL at random moments, again and
// again; each new run picks the job up where the last one died. In the end the job is finished,
// every file is verified and was not stored again once verified, and the store is sound.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "core/import/job_creation.hpp"
#include "core/text/base64.hpp"
#include "tests/import/run_world.hpp"

namespace tn::import {
namespace {

using namespace std::chrono_literals;
using namespace test_fixture;
using tn::test::Endpoint;

// Far beyond what one run of the driver takes on a slow, busy machine.
constexpr auto kDriverLimit = std::chrono::seconds(120);

class Driver {
 public:
  explicit Driver(std::vector<std::string> args) {
    std::vector<char*> argv;
    static std::string program = TN_BINARY_DIR "/tests/import_driver";
    argv.push_back(program.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      execv(program.c_str(), argv.data());
      _exit(127);
    }
  }
  // Kills the driver once `reached` holds, unless it ended first; gives its exit code, or -1 when
  // it was killed. The condition is polled: the kill follows what the driver has done, however
  // fast or slow the machine runs it. A driver that neither ends nor gets there within
  // kDriverLimit is killed too and gives -3, so that a run that hangs fails the test instead of
  // holding it for ever.
  int kill_when(const std::function<bool()>& reached) {
    const auto limit = std::chrono::steady_clock::now() + kDriverLimit;
    int status = 0;
    while (!reached()) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
      if (std::chrono::steady_clock::now() > limit) return killed_after_limit();
      std::this_thread::sleep_for(1ms);
    }
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The driver's exit code once it ends; -3 (killed) when it has not ended within kDriverLimit.
  int wait() {
    const auto limit = std::chrono::steady_clock::now() + kDriverLimit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() > limit) return killed_after_limit();
      std::this_thread::sleep_for(1ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  }

 private:
  int killed_after_limit() {
    int status = 0;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    return -3;
  }

  pid_t pid_ = -1;
};

std::string integrity_check(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return result;
}

// Objects stored per file so far.
std::map<std::string, std::size_t> puts_by_object(const tn::test::StandInCloud& cloud) {
  std::map<std::string, std::size_t> puts;
  for (const auto& r : cloud.requests(Endpoint::PutObject)) ++puts[r.target.substr(0, r.target.find('?'))];
  return puts;
}

TEST(Crash, KilledAgainAndAgainTheJobStillFinishesWithEveryFileOnce) {
  RunWorld world;
  world.make_job(600, 600);
  auto client = world.new_client();
  ASSERT_TRUE(create_server_job(*client, world.store(), world.job()));
  const auto session = client->job_session(world.job());
  const std::vector<std::string> args{"--store",      world.store_path().string(),
                                      "--base",       world.cloud().base(),
                                      "--token",      RunWorld::kToken,
                                      "--job",        world.job(),
                                      "--temp",       world.temp_root().string(),
                                      "--server-job", session->server_job_id,
                                      "--key",        text::base64_encode(session->data_key),
                                      "--chunk",      std::to_string(session->chunk_size)};

  // Each round dies after the stand-in has seen a few more requests (uploads, ticket calls,
  // reports): a round can never carry the whole job, so the driver dies again and again on any
  // machine, at every phase of a run.
  std::mt19937 random(20261213);
  std::uniform_int_distribution<std::size_t> requests(1, 60);
  int kills = 0;
  bool ended = false;
  for (int round = 0; round < 200 && !ended; ++round) {
    // What the server had verified before this round must not be stored again.
    const auto server = world.server_job();
    const auto before = puts_by_object(world.cloud());
    const std::size_t until = world.cloud().count() + requests(random);
    const int code = Driver(args).kill_when([&] { return world.cloud().count() >= until; });
    if (code == -1) {
      ++kills;
    } else {
      ASSERT_EQ(code, 0) << "round " << round;
      ended = true;
    }
    const auto after = puts_by_object(world.cloud());
    for (std::size_t i = 0; i < server.files.size(); ++i) {
      if (server.files[i].state != "verified") continue;
      const auto key = "/objects/" + server.id + "/" + std::to_string(i);
      const auto was = before.find(key);
      const auto now = after.find(key);
      EXPECT_EQ(was == before.end() ? 0 : was->second, now == after.end() ? 0 : now->second)
          << "file " << i << " stored again after it was verified";
    }
  }
  if (!ended) {
    ASSERT_EQ(Driver(args).wait(), 0);
  }
  EXPECT_GE(kills, 5);
  RecordProperty("kills", kills);

  world.expect_all_verified();
  EXPECT_EQ(integrity_check(world.store_path()), "ok");
}

}  // namespace
}  // namespace tn::import
