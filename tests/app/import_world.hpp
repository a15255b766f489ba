#pragma once
// The page's import commands against the stand-in cloud: a job store and private temporary
// folder in a sandbox, a dispatcher whose events are recorded in order, a dialog answered by the
// test, and a folder of design files with a ZIP inside a ZIP.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/bridge/dispatcher.hpp"
#include "app/import/import_events.hpp"
#include "app/setup.hpp"
#include "core/scan/temp_folders.hpp"
#include "core/tne1/decoder.hpp"
#include "tests/import/zip_fixture.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/stand_in_cloud.hpp"
#include "tests/support/tne1_reference.hpp"
#include "tests/support/wait_for.hpp"

namespace tn::app::imports::test_world {

using bridge::Answer;
using bridge::Call;
using bridge::Payload;

inline constexpr const char* kToken = "token";

// The stand-in accepts an object only when it decrypts to the bytes the scan hashed.
inline void check_objects(tn::test::StandInCloud& cloud) {
  cloud.set_object_check([](const tn::test::StandInJob& job, std::int64_t idx, std::string_view object) {
    const auto& file = job.files.at(static_cast<std::size_t>(idx));
    const auto plain =
        tne1::decrypt_object(job.data_key, job.id + "/" + std::to_string(idx), file.size,
                             std::span(reinterpret_cast<const std::uint8_t*>(object.data()), object.size()));
    return plain && tn::test::sha256_hex(*plain) == file.sha256;
  });
}

// `loose` files in folders and `zipped` files in one ZIP, a third of those in a ZIP inside it.
inline void make_designs(const tn::test::Sandbox& box, const std::string& folder, int loose, int zipped) {
  int seed = 1;
  auto bytes = [&] {
    auto b =
        tn::test::pattern_bytes(100 + static_cast<std::size_t>(seed * 37 % 2000), static_cast<std::uint32_t>(seed));
    ++seed;
    return std::string(b.begin(), b.end());
  };
  for (int i = 0; i < loose; ++i) {
    box.write(folder + "/loose/d" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".pes", bytes());
  }
  if (zipped == 0) return;
  import::test_fixture::ZipEntries outer, inner;
  for (int j = 0; j < zipped; ++j) (j % 3 == 2 ? inner : outer).emplace_back("e" + std::to_string(j) + ".jef", bytes());
  if (!inner.empty()) {
    import::test_fixture::write_zip(box.path("inner.zip"), inner);
    std::ifstream in(box.path("inner.zip"), std::ios::binary);
    outer.emplace_back("nested/inner.zip", std::string(std::istreambuf_iterator<char>(in), {}));
  }
  import::test_fixture::write_zip(box.path(folder + "/packs/pack.zip"), outer);
}

class ImportWorld {
 public:
  ImportWorld() {
    // The job folders go to the private temporary folder, which lives under the cache folder.
    setenv("XDG_CACHE_HOME", box_.path("cache").c_str(), 1);
    cloud_.set_token(kToken);
    cloud_.set_chunk_size(4096);
    check_objects(cloud_);
    start_program();
  }

  // A review or run that has sent its last event may still be ending on its own thread, holding
  // the program's state and with it the store's database: the sandbox goes only after the last
  // of them has let go and the database is closed (else its closing deletes files under the
  // sandbox's removal, which then stops half done).
  ~ImportWorld() { end_program(); }
  ImportWorld(const ImportWorld&) = delete;
  ImportWorld& operator=(const ImportWorld&) = delete;

  // The program ends once its work has, and starts again over the same job store file, as the
  // setup step makes it: no server job known, nothing kept that cannot be reached.
  void restart() {
    end_program();
    start_program();
  }

 private:
  void end_program() {
    wait_idle_counter();
    dispatcher_.reset();
    tn::test::eventually([&] { return state_.use_count() <= 1; }, std::chrono::seconds(60));
    state_.reset();
  }

  void start_program() {
    auto store = import::open_job_store(box_.path("imports.sqlite3"));
    if (!store) throw std::runtime_error("store: " + store.error().text());
    remove_unreachable_imports(*store, scan::private_temp_dir());
    state_ = std::make_shared<AppState>(api::make_api_client(cloud_.base()), std::move(*store));
    state_->api->set_session(std::string(kToken), std::nullopt);
    bridge::Services services;
    services.state = state_;
    services.log_dir = box_.path("logs");
    services.emit_to_main = [this](std::string_view event, std::string json) {
      std::function<void(const std::string&, const std::string&)> hook;
      {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), json);
        changed_.notify_all();
        hook = on_event_;
      }
      if (hook) hook(std::string(event), json);
      return true;
    };
    services.choose_path = [this](shell::PathDialog dialog, shell::PathAnswer answered) {
      std::lock_guard lock(mutex_);
      dialogs_.push_back(dialog);
      if (!answers_.empty()) {
        auto answer = std::move(answers_.front());
        answers_.pop_front();
        if (answer) answered(*answer);  // none: the dialog goes without answering
      }
    };
    dispatcher_ = std::make_unique<bridge::Dispatcher>(std::move(services));
  }

 public:
  tn::test::Sandbox& box() { return box_; }
  tn::test::StandInCloud& cloud() { return cloud_; }
  AppState& state() { return *state_; }
  bridge::Services& services() { return dispatcher_->services(); }

  // The next dialog's answer: a URI, none (cancelled), or the dialog dropped unanswered.
  void answer_dialog(std::optional<std::optional<std::string>> answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  std::vector<shell::PathDialog> dialogs() {
    std::lock_guard lock(mutex_);
    return dialogs_;
  }

  // Calls a command and waits for its one answer; nullopt when it is not handled.
  std::optional<Answer> call(std::string command, std::string_view payload_json = "null") {
    auto payload = json::parse(payload_json);
    if (!payload) throw std::runtime_error("payload");
    struct Slot {
      std::mutex m;
      std::condition_variable cv;
      std::optional<Answer> answer;
    };
    auto slot = std::make_shared<Slot>();
    bool handled =
        dispatcher_->handle_invoke(Call{std::move(command), Payload(std::move(*payload)), {}, [slot](Answer a) {
                                          std::lock_guard lock(slot->m);
                                          slot->answer = std::move(a);
                                          slot->cv.notify_all();
                                        }});
    if (!handled) return std::nullopt;
    std::unique_lock lock(slot->m);
    slot->cv.wait_for(lock, std::chrono::seconds(60), [&] { return slot->answer.has_value(); });
    return slot->answer;
  }
  // The answer's JSON text, or the rejection's.
  std::string text(std::string command, std::string_view payload_json = "null") {
    auto answer = call(std::move(command), payload_json);
    if (!answer) return "(not handled)";
    return *answer ? (*answer)->json : answer->error().json;
  }

  // Runs on the emitting thread as each event is recorded, before the emitter goes on (a run's
  // "finishing" before its first poll, say); what it throws, the emitter meets.
  void on_event(std::function<void(const std::string& name, const std::string& json)> hook) {
    std::lock_guard lock(mutex_);
    on_event_ = std::move(hook);
  }

  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // Waits until an event satisfies `pred`; the event's payload, or nullopt.
  template <class Pred>
  std::optional<std::string> wait_event(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, limit, [&] {
      for (const auto& [name, json] : events_) {
        if (pred(name, json)) {
          found = json;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Waits for an "import:status" of that kind.
  std::optional<nlohmann::json> wait_status(std::string_view kind) {
    auto found = wait_event([&](const std::string& name, const std::string& json) {
      return name == "import:status" && nlohmann::json::parse(json)["kind"] == kind;
    });
    if (!found) return std::nullopt;
    return nlohmann::json::parse(*found);
  }
  // Waits until no run or review is counted any more.
  bool wait_idle_counter() {
    return tn::test::eventually([&] { return *state_->imports.active == 0; }, std::chrono::seconds(60));
  }

  std::string scan(const std::string& path) {
    auto answer = call("desktop_import_scan", nlohmann::json{{"args", {{"path", path}}}}.dump());
    if (!answer || !*answer) throw std::runtime_error("scan refused: " + (answer ? answer->error().json : ""));
    return nlohmann::json::parse((*answer)->json)["scanId"];
  }
  static std::string job_args(const std::string& id) { return nlohmann::json{{"args", {{"jobId", id}}}}.dump(); }

  std::map<std::string, std::int64_t> file_states(const std::string& job) {
    auto counts = state_->imports.store.lock().count_file_states(job);
    return counts ? *counts : std::map<std::string, std::int64_t>{};
  }

 private:
  tn::test::Sandbox box_;
  tn::test::StandInCloud cloud_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<bridge::Dispatcher> dispatcher_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::function<void(const std::string&, const std::string&)> on_event_;
  std::deque<std::optional<std::optional<std::string>>> answers_;
  std::vector<shell::PathDialog> dialogs_;
};

}  // namespace tn::app::imports::test_world
