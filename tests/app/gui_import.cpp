// A whole import from the page in a real window: the test page on the trusted test origin
// chooses a folder (the dialog answered by the test) of a few hundred files with a ZIP inside a
// ZIP, sees scanning -> review -> importing -> done with every object checked by the stand-in
// cloud, then pauses, resumes and cancels a second import; and the real folder and ZIP dialogs
// open on the main loop and answer null when cancelled.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/bridge/page_bridge.hpp"
#include "app/import/choosers.hpp"
#include "app/test_trust/local_trust.hpp"
#include "tests/app/import_world.hpp"
#include "tests/support/bridge_windows.hpp"
#include "tests/support/gui_driver.hpp"
#include "tests/support/https_pages.hpp"
#include "tests/support/import_test_page.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/wait_for.hpp"

namespace tn::app::imports {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class Driver {
 public:
  explicit Driver(shell::Application app) : app_(std::move(app)) {}

  std::optional<std::string> evaluate(const std::string& script) { return tn::test::evaluate(app_, "main", script); }

  // Waits until `expression` reads as something other than null or false.
  std::string wait_for(const std::string& expression, std::chrono::seconds limit = 120s) {
    return tn::test::wait_for_value(app_, "main", expression, limit);
  }

  // Calls one of the page's actions and waits for its outcome: {"ok": value} or {"err": error}.
  Json act(const std::string& action) {
    std::string name = "__r" + std::to_string(++runs_);
    evaluate("window." + name + " = null; window.__importPage." + action + ".then((v) => { window." + name +
             " = JSON.stringify({ ok: v === undefined ? null : v }); }, (e) => { window." + name +
             " = JSON.stringify({ err: e }); }); true");
    auto text = wait_for("window." + name);
    auto outer = Json::parse(text, nullptr, false);
    return outer.is_string() ? Json::parse(outer.get<std::string>(), nullptr, false) : outer;
  }

  // Waits until the page has heard an "import:status" of that kind since event `from`.
  Json wait_status(const std::string& kind, std::size_t from = 0) {
    auto text = wait_for("(() => { const e = window.__events.slice(" + std::to_string(from) +
                         ").find((e) => e.event === 'import:status' && e.payload.kind === '" + kind +
                         "'); return e ? JSON.stringify(e.payload) : null; })()");
    auto outer = Json::parse(text, nullptr, false);
    return outer.is_string() ? Json::parse(outer.get<std::string>(), nullptr, false) : outer;
  }
  std::size_t event_count() {
    auto text = evaluate("window.__events.length");
    return text ? std::stoul(*text) : 0;
  }
  Json events() {
    auto text = evaluate("JSON.stringify(window.__events)");
    auto outer = Json::parse(text.value_or("null"), nullptr, false);
    return outer.is_string() ? Json::parse(outer.get<std::string>(), nullptr, false) : outer;
  }

 private:
  shell::Application app_;
  int runs_ = 0;
};

TEST(ImportWindow, WholeImportsFromThePage) {
  tn::test::Sandbox box;
  setenv("XDG_CACHE_HOME", box.path("cache").c_str(), 1);
  tn::test::StandInCloud cloud;
  cloud.set_token(test_world::kToken);
  cloud.set_chunk_size(4096);
  test_world::check_objects(cloud);
  test_world::make_designs(box, "Garden", 240, 60);
  test_world::make_designs(box, "Meadow", 80, 0);
  // The second import's uploads wait a little, so that pause and cancel meet a run with work left.
  std::vector<tn::test::Fault> slow(400, tn::test::Fault::delayed(tn::test::Millis(20)));

  auto certificates = tn::test::make_test_certificates(box.path("tls"));
  tn::test::HttpsPages server(certificates, {{"/import.html", tn::test::import_test_page()}});
  const std::string trusted = "https://localhost:" + std::to_string(server.port());

  auto state = tn::test::bridge_state(box, cloud.base());
  ASSERT_TRUE(state);
  state->api->set_session(std::string(test_world::kToken), std::nullopt);
  auto table = tn::test::main_access_table(trusted);
  ASSERT_TRUE(table);

  std::mutex chosen_mutex;
  std::string chosen;  // what the next folder dialog answers
  std::shared_ptr<bridge::PageBridge> page_bridge;
  bridge::Services services = tn::test::bridge_services(box, state);
  services.choose_path = [&](shell::PathDialog, shell::PathAnswer answered) {
    std::lock_guard lock(chosen_mutex);
    answered("file://" + chosen);
  };
  auto app = shell::Application::build(tn::test::bridge_app_options({.identifier = "com.threadnest.importtest",
                                                                     .ca_pem = certificates.ca_pem,
                                                                     .main_url = trusted + "/import.html",
                                                                     .table = std::move(*table),
                                                                     .services = std::move(services)},
                                                                    page_bridge));
  ASSERT_TRUE(app) << app.error().text;

  tn::test::Checks check;
  int code = tn::test::run_with_driver(*app, [&](const shell::Application&) {
    Driver d(*app);
    if (d.wait_for("window.__ready", 120s) != "true") {
      check(false, "the page never got ready");
      return;
    }
    // A folder of a few hundred files, from the dialog to done.
    {
      std::lock_guard lock(chosen_mutex);
      chosen = box.path("Garden").string();
    }
    auto item = d.act("chooseFolder()");
    check(item["ok"]["name"] == "Garden", "chosen: " + item.dump());
    auto scanned = d.act("scan()");
    std::string id = scanned["ok"].value("scanId", "");
    check(!id.empty(), "scan: " + scanned.dump());
    auto review = d.wait_status("review");
    check(review["result"]["ok"] == true && review["result"]["files"] == 300, "review: " + review.dump());
    std::size_t before = d.event_count();
    check(d.act("start()") == Json::parse(R"({"ok":null})"), "start");
    auto done = d.wait_status("done", before);
    check(done["result"]["added"] == 300, "done: " + done.dump());
    auto events = d.events();
    std::vector<std::string> kinds;
    bool progress_seen = false;
    for (std::size_t i = 0; i < events.size(); ++i) {
      const auto& e = events[i];
      if (e["event"] == "import:status") {
        std::string kind = e["payload"]["kind"];
        if (kinds.empty() || kinds.back() != kind) kinds.push_back(kind);
      }
      if (e["event"] == "import:progress") progress_seen = true;
      if (e["event"] == "import:done") {
        check(i + 1 < events.size() && events[i + 1]["payload"]["kind"] == "done", "done before its status");
      }
    }
    check(progress_seen, "no progress");
    check(kinds == std::vector<std::string>{"scanning", "reviewing", "review", "importing", "done"},
          "kinds: " + Json(kinds).dump());
    auto jobs = cloud.jobs();
    check(jobs.size() == 1 && jobs[0].files.size() == 300, "server jobs");
    for (const auto& job : jobs) {
      for (const auto& file : job.files) check(file.state == "verified", "not verified: " + file.rel_path);
    }
    check(d.act("dismiss()") == Json::parse(R"({"ok":null})"), "dismiss");
    d.wait_status("idle", d.event_count() - 1);

    // A second import: pause, resume, then cancel.
    cloud.script(tn::test::Endpoint::PutObject, slow);
    {
      std::lock_guard lock(chosen_mutex);
      chosen = box.path("Meadow").string();
    }
    d.act("chooseFolder()");
    before = d.event_count();
    std::string second = d.act("scan()")["ok"].value("scanId", "");
    d.wait_status("review", before);
    before = d.event_count();
    d.act("start()");
    d.act("pause()");
    auto paused = d.wait_for("window.__events.slice(" + std::to_string(before) +
                             ").some((e) => e.event === 'import:progress' && e.payload.state === 'paused')");
    check(paused == "true", "the run never reported paused");
    before = d.event_count();
    d.act("resume()");
    auto resumed =
        d.wait_for("window.__events.slice(" + std::to_string(before) +
                   ").some((e) => e.event === 'import:status' && e.payload.kind === 'importing' && !e.payload.paused)");
    check(resumed == "true", "not resumed");
    d.act("cancel()");
    d.wait_status("idle", before);
    check(tn::test::eventually([&] { return *state->imports.active == 0; }, std::chrono::seconds(20)),
          "a run is still counted");
    auto row = state->imports.store.lock().load_job(second);
    check(row && *row && (*row)->state != tn::import::JobState::finished, "the cancelled job finished");
    auto list = d.act("jobs()")["ok"];
    check(list.is_array() && list.size() == 2, "jobs: " + list.dump());
  });
  EXPECT_EQ(code, 0);
  for (const auto& failure : check.failures()) ADD_FAILURE() << failure;
}

// The real dialogs: built with their titles and filter, opened on the main loop, answering none
// when cancelled.
TEST(ImportWindow, RealDialogsOpenAndCancel) {
  shell::AppOptions options;
  options.identifier = "com.threadnest.dialogtest";
  std::vector<std::string> failures;
  std::vector<std::optional<std::string>> answers;
  options.setup = [&](shell::Application& app) -> std::expected<void, std::string> {
    // No window of its own here: the run is held until both dialogs have answered.
    GApplication* held = G_APPLICATION(app.gtk_application());
    g_application_hold(held);
    for (auto dialog : {folder_dialog(), zip_dialog()}) {
      shell::open_path_dialog(app, dialog, [&, app, held](std::optional<std::string> uri) {
        answers.push_back(uri);
        if (answers.size() == 2) {
          g_application_release(held);
          app.quit(0);
        }
      });
    }
    // Once both are showing, find each and press Cancel as the user would.
    g_timeout_add(
        200,
        [](gpointer data) -> gboolean {
          auto* seen = static_cast<std::vector<std::string>*>(data);
          GList* windows = gtk_window_list_toplevels();
          int cancelled = 0;
          for (GList* w = windows; w != nullptr; w = w->next) {
            if (!GTK_IS_FILE_CHOOSER_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
            const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
            seen->push_back(title != nullptr ? title : "");
            GtkFileFilter* filter = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(w->data));
            if (filter != nullptr) seen->push_back(std::string("filter:") + gtk_file_filter_get_name(filter));
            gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_CANCEL);
            ++cancelled;
          }
          g_list_free(windows);
          (void)cancelled;
          return G_SOURCE_CONTINUE;
        },
        &failures);
    return {};
  };
  auto app = shell::Application::build(std::move(options));
  ASSERT_TRUE(app) << app.error().text;
  EXPECT_EQ(app->run(), 0);
  EXPECT_EQ(answers, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  std::sort(failures.begin(), failures.end());
  EXPECT_EQ(failures, (std::vector<std::string>{"Choose the ZIP file with your designs",
                                                "Choose the folder with your designs", "filter:ZIP file"}));
}

}  // namespace
}  // namespace tn::app::imports
