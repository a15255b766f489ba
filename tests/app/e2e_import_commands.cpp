// The page's import commands through the dispatcher, against the stand-in cloud: choosers with an
// answered dialog, the scan's checks, scan -> review -> start -> pause -> resume -> done, the
// review's outcomes, the state table of runs, the jobs list and retry.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>

#include "app/import/choosers.hpp"
#include "app/import/runs.hpp"
#include "app/import/scan_command.hpp"
#include "core/runtime/failure_hook.hpp"
#include "core/scan/temp_folders.hpp"
#include "tests/app/import_world.hpp"
#include "tests/support/scan_fixtures.hpp"
#include "tests/support/stand_in_faults.hpp"
#include "tests/support/wait_for.hpp"

namespace tn::app::imports {
namespace {

using test_world::ImportWorld;
using Json = nlohmann::json;

// The answer to refused arguments, shared by many commands below.
const std::string kInvalid = R"({"code":"invalid","message":"That request isn't valid."})";
// The answer when a scan, review or run already holds the import status.
const std::string kBusy =
    R"({"code":"busy","message":"Threadnest is already adding a folder. Let it finish, or stop it first."})";

// Each row sets what the path dialog will give, then runs a chooser. A file URL becomes a path, a
// trailing slash stays in the path but not the name, and the root gives an empty name; a dialog
// giving nothing, or a URL of another scheme, is answered null. The ZIP chooser takes .zip and
// .zipx in any case and refuses other endings, and also a .zip path that doesn't exist, with the
// same message.
TEST(ImportCommands, ChoosersAnswerWhatTheDialogGave) {
  ImportWorld w;
  auto zip = w.box().write("Designs.ZIPX", "PK");
  w.box().write("designs.rar", "x");
  struct Row {
    const char* command;
    // Two levels of absence: a row whose outer value is empty is answered with kInvalid, one whose
    // dialog gives no path with null.
    std::optional<std::optional<std::string>> dialog;
    std::string answer;
  };
  const std::string designs = w.box().path("My Designs").string();
  const Row rows[] = {
      {"desktop_import_choose_folder", std::optional<std::string>("file://" + designs),
       R"({"path":")" + designs + R"(","name":"My Designs"})"},
      {"desktop_import_choose_folder", std::optional<std::string>(designs + "/"),
       R"({"path":")" + designs + R"(/","name":"My Designs"})"},
      {"desktop_import_choose_folder", std::optional<std::string>("file:///"), R"({"path":"/","name":""})"},
      {"desktop_import_choose_folder", std::optional<std::string>(std::nullopt), "null"},
      {"desktop_import_choose_folder", std::optional<std::string>("sftp://host/designs"), "null"},
      {"desktop_import_choose_folder", std::nullopt, kInvalid},
      {"desktop_import_choose_zip", std::optional<std::string>(zip.string()),
       R"({"path":")" + zip.string() + R"(","name":"Designs.ZIPX"})"},
      {"desktop_import_choose_zip", std::optional<std::string>(w.box().path("designs.rar").string()),
       R"({"code":"invalid","message":"Choose a file that ends in .zip."})"},
      {"desktop_import_choose_zip", std::optional<std::string>(w.box().path("gone.zip").string()),
       R"({"code":"invalid","message":"Choose a file that ends in .zip."})"},
  };
  for (const auto& row : rows) {
    w.answer_dialog(row.dialog);
    EXPECT_EQ(w.text(row.command), row.answer) << row.command;
  }
  // The dialogs were recorded as asked: the folder chooser has no filter, the ZIP chooser filters
  // on zip and zipx.
  auto dialogs = w.dialogs();
  ASSERT_FALSE(dialogs.empty());
  EXPECT_EQ(dialogs.front().title, "Choose the folder with your designs");
  EXPECT_EQ(dialogs.front().mode, shell::PathDialog::Mode::Folder);
  EXPECT_FALSE(dialogs.front().filter_name);
  EXPECT_EQ(dialogs.back().title, "Choose the ZIP file with your designs");
  EXPECT_EQ(dialogs.back().filter_name, "ZIP file");
  EXPECT_EQ(dialogs.back().filter_extensions, (std::vector<std::string>{"zip", "zipx"}));
}

// The scan's checks, each answered without starting anything: a relative path is invalid; a
// missing path and a plain file are both not found, with one message; parts with no stored offer
// are invalid; a path that isn't text fails in the dispatcher's own argument check, compared by
// its opening text; and each of the three busy statuses gives kBusy.
TEST(ImportCommands, ScanChecksInOrder) {
  ImportWorld w;
  w.box().write("folder/a.pes", "x");
  w.box().write("plain.txt", "x");
  const std::string folder = w.box().path("folder").string();
  auto scan = [&](Json args) { return w.text("desktop_import_scan", Json{{"args", args}}.dump()); };
  EXPECT_EQ(scan({{"path", "folder"}}), kInvalid);
  EXPECT_EQ(scan({{"path", w.box().path("missing").string()}}),
            R"({"code":"not_found","message":"That folder or ZIP file couldn't be opened."})");
  EXPECT_EQ(scan({{"path", w.box().path("plain.txt").string()}}),
            R"({"code":"not_found","message":"That folder or ZIP file couldn't be opened."})");
  EXPECT_EQ(scan({{"path", folder}, {"only", {"a.pes"}}}), kInvalid);
  EXPECT_EQ(scan({{"path", 5}}).substr(0, 48), R"("invalid args `args` for command `desktop_import)");
  for (auto busy :
       {ImportStatus{ImportStatus::Scanning{"s", "f", "finding", 0, 0, 0, 0}},
        ImportStatus{ImportStatus::Reviewing{"s", "f", 0, 0, 0}},
        ImportStatus{ImportStatus::Importing{"jobjobjob", "f", 0, 0, std::nullopt, false, "importing", 0}}}) {
    set_import_status(w.services(), busy);
    EXPECT_EQ(scan({{"path", folder}}), kBusy) << busy.kind();
  }
  // No refused scan left a stop entry behind.
  std::lock_guard lock(w.state().imports.scan_stops_mutex);
  EXPECT_TRUE(w.state().imports.scan_stops.empty());
}

// A stored offer of parts for the folder, shown as the status.
void store_offer(ImportWorld& w, const std::string& path) {
  // Five files against a limit of three, offered as two parts, groups a and b with three files and
  // group c with two, none too big and neither part started.
  ImportStatus::TooMany offer{
      "Big", path, ImportStatus::Offer{5, 3, {{{"a", "b"}, 3}, {{"c"}, 2}}, {}}, {false, false}};
  {
    std::lock_guard lock(w.state().imports.too_many_offer_mutex);
    w.state().imports.too_many_offer = ImportStatus{offer};
  }
  set_import_status(w.services(), ImportStatus{offer});
}

// The only list must match one part of the stored offer exactly, in order, for the same path in
// the same case: reversed, empty and partial lists and a path differing only in case are refused
// and leave every part unstarted. The matching list starts a scan, and the part is marked started
// once that scan ends.
TEST(ImportCommands, PartsMustMatchTheStoredOffer) {
  ImportWorld w;
  w.box().write("Big/a/x.pes", "x");
  // A second folder whose name differs only in case, so the changed path below names a folder that
  // exists.
  w.box().write("BiG/a/x.pes", "x");
  const std::string path = w.box().path("Big").string();
  store_offer(w, path);
  auto scan = [&](std::string p, Json only) {
    return w.text("desktop_import_scan", Json{{"args", {{"path", p}, {"only", only}}}}.dump());
  };
  std::string upper = path;
  // Big becomes BiG.
  upper.back() = 'G';
  EXPECT_EQ(scan(path, {"b", "a"}), kInvalid);
  EXPECT_EQ(scan(path, Json::array()), kInvalid);
  EXPECT_EQ(scan(path, {"a"}), kInvalid);
  EXPECT_EQ(scan(upper, {"a", "b"}), kInvalid);
  {
    std::lock_guard lock(w.state().imports.too_many_offer_mutex);
    EXPECT_EQ(std::get<ImportStatus::TooMany>(w.state().imports.too_many_offer->value).started,
              (std::vector<bool>{false, false}));
  }
  auto answer = scan(path, {"a", "b"});
  EXPECT_NE(answer.find("scanId"), std::string::npos) << answer;
  // Either end of the scan will do; only the started flags are checked.
  ASSERT_TRUE(w.wait_event([](const std::string&, const std::string& json) {
    auto kind = Json::parse(json)["kind"];
    return kind == "problem" || kind == "review";
  }));
  std::lock_guard lock(w.state().imports.too_many_offer_mutex);
  ASSERT_TRUE(w.state().imports.too_many_offer);
  EXPECT_EQ(std::get<ImportStatus::TooMany>(w.state().imports.too_many_offer->value).started,
            (std::vector<bool>{true, false}));
}

// A finished status is dismissed back to the offer while a part is left; while a review holds the
// status, dismiss answers null and sends nothing; dismissing the offer itself forgets it and shows
// idle, and a dismiss at idle sends idle again.
TEST(ImportCommands, DismissBringsBackAnOfferWithPartsLeft) {
  ImportWorld w;
  const std::string path = w.box().path("Big").string();
  store_offer(w, path);
  {
    std::lock_guard lock(w.state().imports.too_many_offer_mutex);
    // The first part counts as started, the second is left.
    std::get<ImportStatus::TooMany>(w.state().imports.too_many_offer->value).started = {true, false};
  }
  set_import_status(w.services(), ImportStatus{ImportStatus::Done{"Big", nlohmann::ordered_json::object()}});
  // While busy nothing changes and nothing is sent.
  set_import_status(w.services(), ImportStatus{ImportStatus::Reviewing{"s", "f", 0, 0, 0}});
  w.clear_events();
  EXPECT_EQ(w.text("desktop_import_dismiss"), "null");
  EXPECT_TRUE(w.events().empty());
  set_import_status(w.services(), ImportStatus{ImportStatus::Done{"Big", nlohmann::ordered_json::object()}});
  w.clear_events();
  EXPECT_EQ(w.text("desktop_import_dismiss"), "null");
  auto shown = Json::parse(w.events().at(0).second);
  EXPECT_EQ(shown["kind"], "tooMany");
  EXPECT_EQ(shown["started"], Json::parse("[true,false]"));
  // ordered_json keeps keys in the order they were sent, so this also checks the offer's key
  // order.
  EXPECT_EQ(
      nlohmann::ordered_json::parse(w.events().at(0).second)["offer"].dump(),
      R"({"files":5,"maxFiles":3,"parts":[{"groups":["a","b"],"files":3},{"groups":["c"],"files":2}],"tooBig":[]})");
  // Dismissing the offer itself forgets it.
  w.clear_events();
  EXPECT_EQ(w.text("desktop_import_dismiss"), "null");
  EXPECT_EQ(w.events().at(0).second, R"({"kind":"idle"})");
  EXPECT_FALSE(w.state().imports.too_many_offer);
  w.clear_events();
  EXPECT_EQ(w.text("desktop_import_dismiss"), "null");
  EXPECT_EQ(w.events().at(0), std::make_pair(std::string("import:status"), std::string(R"({"kind":"idle"})")));
}

// A folder whose only file can't be added gives a problem listing what was found, clears the
// stored offer for the other folder, and stores no job.
TEST(ImportCommands, ScanWithoutPartsClearsTheOffer) {
  ImportWorld w;
  w.box().write("Other/old.rar", "x");
  store_offer(w, w.box().path("Big").string());
  w.scan(w.box().path("Other").string());
  auto problem = w.wait_status("problem");
  ASSERT_TRUE(problem) << w.events().back().second;
  EXPECT_TRUE((*problem)["message"].get<std::string>().starts_with(
      "Threadnest can't add any of the files in that folder. It found: "))
      << problem->dump();
  EXPECT_FALSE(w.state().imports.too_many_offer);
  EXPECT_TRUE(w.state().imports.store.lock().list_jobs()->empty());
}

// An empty folder and a ZIP with nothing addable give different messages; folder holds the
// folder's name or the ZIP's file name, and an empty folder's problem has no job id.
TEST(ImportCommands, EmptyFolderAndEmptyZip) {
  ImportWorld w;
  std::filesystem::create_directories(w.box().path("Empty"));
  w.scan(w.box().path("Empty").string());
  auto problem = w.wait_status("problem");
  ASSERT_TRUE(problem);
  EXPECT_EQ((*problem)["message"],
            "There are no designs in that folder. Choose the folder that holds your design files.");
  EXPECT_EQ((*problem)["folder"], "Empty");
  EXPECT_TRUE((*problem)["jobId"].is_null());
  w.clear_events();
  w.box().write("none.zip", tn::test::simple_zip({{"old.rar", "Rar!"}}));
  w.scan(w.box().path("none.zip").string());
  problem = w.wait_status("problem");
  ASSERT_TRUE(problem);
  EXPECT_TRUE(
      (*problem)["message"].get<std::string>().starts_with("Threadnest can't add any of the files in that ZIP file."))
      << problem->dump();
  EXPECT_EQ((*problem)["folder"], "none.zip");
}

// The cancel marks the stop of that scan id; the scan may still end in a review if it finished
// before it checked the stop.
TEST(ImportCommands, CancelStopsTheScanOfThatId) {
  ImportWorld w;
  test_world::make_designs(w.box(), "Irises", 40, 0);
  std::string id = w.scan(w.box().path("Irises").string());
  EXPECT_EQ(w.text("desktop_import_cancel", ImportWorld::job_args(id)), "null");
  {
    std::lock_guard lock(w.state().imports.scan_stops_mutex);
    ASSERT_TRUE(w.state().imports.scan_stops.contains(id));
    EXPECT_TRUE(w.state().imports.scan_stops[id].stop_requested());
  }
  // The scan thread ends either way: stopped (a second idle), or done before it looked (a review).
  auto ended = [&] {
    int idle = 0;
    for (const auto& [name, json] : w.events()) {
      auto kind = Json::parse(json)["kind"];
      if (kind == "review" || kind == "problem") return true;
      if (kind == "idle") ++idle;
    }
    return idle >= 2;
  };
  // The scan thread gets up to a minute to end.
  EXPECT_TRUE(tn::test::eventually(ended, std::chrono::seconds(60)));
  EXPECT_FALSE(w.state().imports.current_status().busy());
  ASSERT_TRUE(w.wait_idle_counter());
}

TEST(ImportCommands, ScanReviewStartPauseResumeDone) {
  ImportWorld w;
  test_world::make_designs(w.box(), "Roses", 24, 12);
  // The first uploads wait a little, so that the pause meets a run with work left.
  w.cloud().script(tn::test::Endpoint::PutObject, {tn::test::Fault::delayed(tn::test::Millis(300))});
  std::string id = w.scan(w.box().path("Roses").string());
  auto review = w.wait_status("review");
  ASSERT_TRUE(review);
  EXPECT_EQ((*review)["result"]["ok"], true) << review->dump();
  // 36 is the sum of the two counts given to make_designs, so every file made is expected to be
  // counted.
  EXPECT_EQ((*review)["result"]["files"], 36);
  EXPECT_EQ((*review)["scan"]["scanId"], id);
  EXPECT_EQ((*review)["folder"], "Roses");
  // In order: scanning, reviewing, review.
  std::vector<std::string> kinds;
  // Repeated kinds are collapsed, so a stream of scanning progress counts once.
  for (const auto& [name, json] : w.events()) {
    auto kind = Json::parse(json)["kind"].get<std::string>();
    if (kinds.empty() || kinds.back() != kind) kinds.push_back(kind);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"scanning", "reviewing", "review"}));
  // The scan leaves the job's temporary folder for the run.
  EXPECT_TRUE(std::filesystem::is_directory(scan::job_temp_dir(id)));

  w.clear_events();
  EXPECT_EQ(w.text("desktop_import_start", ImportWorld::job_args(id)), "null");
  // active stays 1 below, so this second start adds no run.
  EXPECT_EQ(w.text("desktop_import_start", ImportWorld::job_args(id)), "null");  // already running
  EXPECT_EQ(w.text("desktop_import_pause", ImportWorld::job_args(id)), "null");
  EXPECT_EQ(*w.state().imports.active, 1u);
  // The runner's "paused", and the status it made, which the page hears after the event.
  auto paused_by_the_runner = [&] {
    bool progress = false;
    for (const auto& [name, json] : w.events()) {
      const bool paused = Json::parse(json)["state"] == "paused";
      if (name == "import:progress" && paused) progress = true;
      if (progress && name == "import:status" && paused) return true;
    }
    return false;
  };
  ASSERT_TRUE(tn::test::eventually(paused_by_the_runner, std::chrono::seconds(20)));
  // While paused, the status is still importing, with paused true.
  auto status = Json::parse(w.text("desktop_import_status"));
  EXPECT_EQ(status["kind"], "importing");
  EXPECT_EQ(status["paused"], true);
  EXPECT_EQ(w.text("desktop_import_resume", ImportWorld::job_args(id)), "null");
  auto done = w.wait_status("done");
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["folder"], "Roses");
  EXPECT_EQ((*done)["result"]["added"], 36) << done->dump();
  ASSERT_TRUE(w.wait_idle_counter());
  // file_states counts the stored files by state.
  EXPECT_EQ(w.file_states(id), (std::map<std::string, std::int64_t>{{"verified", 36}}));
  // One run: one server job, every object stored once and checked by the stand-in.
  ASSERT_EQ(w.cloud().jobs().size(), 1u);
  for (const auto& file : w.cloud().jobs()[0].files) EXPECT_EQ(file.state, "verified") << file.rel_path;
  // The starting status appeared once, and the page heard progress before the status it made.
  auto events = w.events();
  int importing_starts = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Only the first event after the clear (i == 0) can match, so a count of 1 says the run began
    // with its starting status: nothing done, no ETA, not paused.
    if (events[i].first == "import:status" && events[i].second.find(R"("done":0,)") != std::string::npos &&
        events[i].second.find(R"("state":"importing","startedAt")") != std::string::npos &&
        events[i].second.find(R"("eta":null,"paused":false)") != std::string::npos && i == 0) {
      ++importing_starts;
    }
    // Every import:done is followed by the done status.
    if (events[i].first == "import:done") {
      ASSERT_LT(i + 1, events.size());
      EXPECT_EQ(Json::parse(events[i + 1].second)["kind"], "done");
    }
  }
  EXPECT_EQ(importing_starts, 1);

  // The jobs list shows the job the server took.
  auto list = nlohmann::ordered_json::parse(w.text("desktop_import_jobs"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["jobId"], id);
  EXPECT_EQ(list[0]["rootName"], "Roses");
  EXPECT_EQ(list[0]["state"], "finished");
  EXPECT_EQ(list[0]["done"], 36);
  EXPECT_EQ(list[0]["total"], 36);
  // The list keeps jobId as the first key.
  EXPECT_EQ(list[0].begin().key(), "jobId");
}

// Commands on jobs that aren't running: pause of an unknown job is not found; three malformed ids
// are invalid for each of the five commands; missing args fail in the dispatcher; cancel removes
// the temporary folder and leaves the status idle; a start of a job the store lacks runs and fails
// with an error event and then a problem; afterwards pause is a no-op and resume runs, and fails,
// again.
TEST(ImportCommands, RunStateTable) {
  ImportWorld w;
  const std::string id = "job-never-started";
  EXPECT_EQ(w.text("desktop_import_pause", ImportWorld::job_args(id)),
            R"({"code":"not_found","message":"That import isn't running."})");
  for (auto bad : {std::string("abcdefg"), std::string(65, 'a'), std::string("job.12345")}) {
    for (auto command : {"desktop_import_start", "desktop_import_pause", "desktop_import_resume",
                         "desktop_import_cancel", "desktop_import_retry"}) {
      EXPECT_EQ(w.text(command, ImportWorld::job_args(bad)), kInvalid) << command << " " << bad;
    }
  }
  EXPECT_EQ(w.text("desktop_import_start", R"({})").substr(0, 60),
            "\"invalid args `args` for command `desktop_import_start`: com");
  // Cancel of a job that is not running: its temporary folder goes, the status is idle.
  std::filesystem::create_directories(scan::job_temp_dir(id) / "x");
  set_import_status(w.services(), ImportStatus{ImportStatus::Done{"x", nlohmann::ordered_json::object()}});
  EXPECT_EQ(w.text("desktop_import_cancel", ImportWorld::job_args(id)), "null");
  EXPECT_FALSE(std::filesystem::exists(scan::job_temp_dir(id)));
  EXPECT_EQ(w.text("desktop_import_status"), R"({"kind":"idle"})");
  // A start of a job the store does not hold runs, and fails as not found.
  w.clear_events();
  EXPECT_EQ(w.text("desktop_import_start", ImportWorld::job_args(id)), "null");
  auto problem = w.wait_status("problem");
  ASSERT_TRUE(problem);
  // Json dumps with sorted keys, so the whole problem is compared in that order.
  EXPECT_EQ(
      problem->dump(),
      R"({"folder":"","jobId":"job-never-started","kind":"problem","message":"That import was not found.","retry":"import"})");
  ASSERT_TRUE(w.wait_idle_counter());
  auto events = w.events();
  auto error = std::find_if(events.begin(), events.end(), [](auto& e) { return e.first == "import:error"; });
  ASSERT_NE(error, events.end());
  EXPECT_EQ(error->second,
            R"({"code":"not_found","jobId":"job-never-started","message":"That import was not found."})");
  // The error event comes immediately before the problem status.
  EXPECT_EQ(Json::parse(std::next(error)->second)["kind"], "problem");
  // The ended run's control is stopped: pause answers null, resume starts a new run.
  EXPECT_EQ(w.text("desktop_import_pause", ImportWorld::job_args(id)), "null");
  w.clear_events();
  EXPECT_EQ(w.text("desktop_import_resume", ImportWorld::job_args(id)), "null");
  EXPECT_TRUE(w.wait_status("problem"));
  ASSERT_TRUE(w.wait_idle_counter());
}

// Reads an event's kind; get throws when kind is missing or not text, which fails the test.
std::string kind_of(const std::string& json) { return Json::parse(json)["kind"].get<std::string>(); }

// Looks through a copy of the events for one with that name.
bool has_event(ImportWorld& w, std::string_view name) {
  const auto events = w.events();
  return std::any_of(events.begin(), events.end(), [&](const auto& e) { return e.first == name; });
}

// A cancel while the stand-in holds the reply of the run's job creation, of a poll of its finishing
// or of its final status read: the request is not turned into a broken connection. A run cut in
// its creation ends stopped, as at the head of its loop; once finishing has begun, the run goes on
// to its end.
TEST(ImportCommands, ACancelIsACancelAtEveryMomentOfARun) {
  struct Moment {
    const char* name;
    tn::test::Endpoint held;  // whose reply is held when the cancel comes
    bool at_finishing;        // held from the run's "finishing" on
    std::string last_status;  // the status the page is left with
    std::string job_state;    // the job's stored state
  };
  // A cancel during job creation leaves the job paused and the page idle; one during the finishing
  // poll or the final status read lets the run go on to done and finished.
  const Moment moments[] = {
      {"job creation", tn::test::Endpoint::CreateJob, false, "idle", "paused"},
      {"finishing poll", tn::test::Endpoint::Complete, true, "done", "finished"},
      {"final status", tn::test::Endpoint::Status, true, "done", "finished"},
  };
  for (const auto& moment : moments) {
    SCOPED_TRACE(moment.name);
    ImportWorld w;
    test_world::make_designs(w.box(), "Peonies", 6, 0);
    auto hold = std::make_shared<tn::test::Hold>();
    const auto held = tn::test::fault([&](tn::test::Fault& f) { f.hold = hold; });
    // A review that fails leaves the run to make the server job itself.
    if (!moment.at_finishing) w.cloud().script(tn::test::Endpoint::CreateJob, {tn::test::Fault::answer(500)});
    std::string id = w.scan(w.box().path("Peonies").string());
    // The creation row waits for the problem the scripted 500 leaves; the others wait for a
    // review.
    ASSERT_TRUE(w.wait_status(moment.at_finishing ? "review" : "problem"));
    // Scripted from the event handler at the first finishing progress, so the run's earlier
    // requests go through unheld; the exchange keeps it to a single script.
    if (moment.at_finishing) {
      auto scripted = std::make_shared<std::atomic<bool>>(false);
      w.on_event([&cloud = w.cloud(), held, scripted, endpoint = moment.held](const std::string& name,
                                                                              const std::string& json) {
        if (name == "import:progress" && Json::parse(json)["state"] == "finishing" && !scripted->exchange(true)) {
          cloud.script(endpoint, {held});
        }
      });
    } else {
      // Scripted before the start, so the run's own job creation is the request held.
      w.cloud().script(moment.held, {held});
    }
    w.clear_events();
    EXPECT_EQ(w.text("desktop_import_start", ImportWorld::job_args(id)), "null");
    ASSERT_TRUE(hold->wait_held());
    // The cancel is answered, and the status reads idle, while the reply is still held.
    EXPECT_EQ(w.text("desktop_import_cancel", ImportWorld::job_args(id)), "null");
    EXPECT_EQ(w.text("desktop_import_status"), R"({"kind":"idle"})");
    hold->release();
    ASSERT_TRUE(w.wait_idle_counter());

    // No moment ends in an error, and only the finishing moments reach import:done.
    EXPECT_FALSE(has_event(w, "import:error"));
    EXPECT_EQ(has_event(w, "import:done"), moment.last_status == "done");
    std::string last;
    for (const auto& [name, json] : w.events()) {
      if (name == "import:status") last = kind_of(json);
    }
    EXPECT_EQ(last, moment.last_status);
    EXPECT_EQ(kind_of(w.text("desktop_import_status")), moment.last_status);
    // load_job gives an outer value when the read worked and an inner one when the job is stored.
    auto job = w.state().imports.store.lock().load_job(id);
    ASSERT_TRUE(job && *job);
    EXPECT_EQ(tn::import::job_state_word((*job)->state), moment.job_state);
    if (moment.job_state == "finished") {
      EXPECT_EQ(w.file_states(id), (std::map<std::string, std::int64_t>{{"verified", 6}}));
    }
  }
}

// A run cancelled in the middle of an upload finishes the attempt before it ends, later than the
// cancel: by then the page may show a new scan, whose status the run's end must leave alone.
TEST(ImportCommands, ARunEndingAfterACancelLeavesANewScansStatusAlone) {
  // Two folders: the run uses the first, the new scan the second.
  ImportWorld w;
  test_world::make_designs(w.box(), "Asters", 4, 0);
  test_world::make_designs(w.box(), "Zinnias", 3, 0);
  std::string id = w.scan(w.box().path("Asters").string());
  ASSERT_TRUE(w.wait_status("review"));
  w.clear_events();
  auto upload_hold = std::make_shared<tn::test::Hold>();
  auto review_hold = std::make_shared<tn::test::Hold>();
  // The run's first upload is held, and so is the next job creation, which the new scan's review
  // makes.
  w.cloud().script(tn::test::Endpoint::PutObject, {tn::test::fault([&](tn::test::Fault& f) { f.hold = upload_hold; })});
  w.cloud().script(tn::test::Endpoint::CreateJob, {tn::test::fault([&](tn::test::Fault& f) { f.hold = review_hold; })});
  EXPECT_EQ(w.text("desktop_import_start", ImportWorld::job_args(id)), "null");
  ASSERT_TRUE(upload_hold->wait_held());
  EXPECT_EQ(w.text("desktop_import_cancel", ImportWorld::job_args(id)), "null");
  // The new scan starts while the cancelled run is still inside its upload.
  w.scan(w.box().path("Zinnias").string());
  ASSERT_TRUE(review_hold->wait_held());
  // Only with the new scan's review held is the upload let go.
  upload_hold->release();
  ASSERT_TRUE(w.wait_idle_counter());  // the run has ended
  // The run's end left the new scan's reviewing status in place.
  EXPECT_EQ(kind_of(w.text("desktop_import_status")), "reviewing");
  review_hold->release();
  auto review = w.wait_status("review");
  ASSERT_TRUE(review);
  EXPECT_EQ((*review)["folder"], "Zinnias");
  auto job = w.state().imports.store.lock().load_job(id);
  ASSERT_TRUE(job && *job);
  // The cancelled job is stored as paused.
  EXPECT_EQ((*job)->state, tn::import::JobState::paused);
}

// An unexpected failure in a task that holds the status (here: sending an event fails) ends that
// task alone and puts the status back, so that the next scan is not refused as busy.
TEST(ImportCommands, ATaskThatFailsGivesBackTheStatusItHeld) {
  // A no-op handler for unexpected failures while the rows run; it is cleared again after them.
  runtime::set_unexpected_failure_handler([](std::string_view) {});
  struct Row {
    const char* task;
    std::function<bool(const std::string& name, const std::string& json)> fails_at;
  };
  // The scan and review rows fail at the reviewing status, the run row at its first progress
  // event.
  const Row rows[] = {
      {"scan", [](const std::string& name,
                  const std::string& json) { return name == "import:status" && kind_of(json) == "reviewing"; }},
      {"review", [](const std::string& name,
                    const std::string& json) { return name == "import:status" && kind_of(json) == "reviewing"; }},
      {"run", [](const std::string& name, const std::string&) { return name == "import:progress"; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.task);
    ImportWorld w;
    test_world::make_designs(w.box(), "Lupins", 5, 0);
    test_world::make_designs(w.box(), "Phlox", 2, 0);
    std::string id;
    // The review and run rows need a reviewed job first; the scan row scans only after the handler
    // is set.
    if (row.task != std::string("scan")) {
      id = w.scan(w.box().path("Lupins").string());
      ASSERT_TRUE(w.wait_status("review"));
    }
    // The throw happens once, so later events go through and the idle status reaches the page.
    auto failed = std::make_shared<std::atomic<bool>>(false);
    w.on_event([failed, fails_at = row.fails_at](const std::string& name, const std::string& json) {
      if (fails_at(name, json) && !failed->exchange(true)) throw std::runtime_error("the page could not be told");
    });
    w.clear_events();
    if (row.task == std::string("scan")) w.scan(w.box().path("Lupins").string());
    if (row.task == std::string("review")) {
      EXPECT_EQ(w.text("desktop_import_review", Json{{"args", {{"scanId", id}}}}.dump()), "null");
    }
    if (row.task == std::string("run")) {
      EXPECT_EQ(w.text("desktop_import_start", ImportWorld::job_args(id)), "null");
    }
    ASSERT_TRUE(w.wait_status("idle"));
    EXPECT_TRUE(failed->load());
    ASSERT_TRUE(w.wait_idle_counter());
    EXPECT_EQ(w.text("desktop_import_status"), R"({"kind":"idle"})");
    // The next scan is taken.
    w.scan(w.box().path("Phlox").string());
    EXPECT_TRUE(w.wait_status("review"));
  }
  runtime::set_unexpected_failure_handler({});
}

// A program cut off after the server made a job but before its answer was stored (here the
// answer breaks off) leaves a job that the server may hold: after a restart the page finds it in
// the jobs list, and its start asks again under the same client job id, which the server extends.
// A scan whose review never went out is gone.
TEST(ImportCommands, AfterARestartNoStoredJobIsOutOfReach) {
  ImportWorld w;
  w.cloud().set_one_job_per_client_id(true);
  test_world::make_designs(w.box(), "Dahlias", 5, 2);
  test_world::make_designs(w.box(), "Irises", 2, 0);
  w.cloud().script(tn::test::Endpoint::CreateJob,
                   {tn::test::fault([](tn::test::Fault& f) { f.drop_after_head = true; })});
  const std::string dahlias = w.scan(w.box().path("Dahlias").string());
  ASSERT_TRUE(w.wait_status("problem"));
  ASSERT_EQ(w.cloud().jobs().size(), 1u);  // the server made it
  EXPECT_FALSE((*w.state().imports.store.lock().load_job(dahlias))->server_job_id);
  // Signed out: the next scan's review never goes out.
  w.state().api->set_session(std::nullopt, std::nullopt);
  w.clear_events();
  const std::string irises = w.scan(w.box().path("Irises").string());
  ASSERT_TRUE(w.wait_status("problem"));

  w.restart();
  auto list = Json::parse(w.text("desktop_import_jobs"));
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["jobId"], dahlias);
  // The job waits in review with all seven files, five plus two from make_designs.
  EXPECT_EQ(list[0]["state"], "review");
  EXPECT_EQ(list[0]["total"], 7);
  // The never-reviewed scan isn't stored at all after the restart.
  EXPECT_EQ(*w.state().imports.store.lock().load_job(irises), std::nullopt);

  w.clear_events();
  EXPECT_EQ(w.text("desktop_import_start", ImportWorld::job_args(dahlias)), "null");
  auto done = w.wait_status("done");
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["result"]["added"], 7) << done->dump();
  ASSERT_TRUE(w.wait_idle_counter());
  const auto asked = w.cloud().requests(tn::test::Endpoint::CreateJob);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(Json::parse(asked[1].body.substr(0, asked[1].body.find('\n')))["clientJobId"], dahlias);
  EXPECT_EQ(w.cloud().jobs().size(), 1u);
  EXPECT_EQ(w.file_states(dahlias), (std::map<std::string, std::int64_t>{{"verified", 7}}));
}

struct ReviewRow {
  const char* name;
  std::optional<tn::test::Fault> fault;
  bool refuse = false;
  std::string status;  // the final status, startedAt-free
};

// A created job; a refusal shown with its quota fields; a 401 asking to sign in again; a 500 whose
// error body gives the message; and a 200 that isn't JSON; each of the last three is a problem
// offering to retry the review.
TEST(ImportCommands, ReviewOutcomes) {
  const ReviewRow rows[] = {
      {"created", std::nullopt, false,
       R"({"folder":"Tulips","kind":"review","result":{"bytes":BYTES,"files":3,"jobId":"ID","ok":true,"plan":"PLAN"},"scan":SCAN})"},
      {"refused", std::nullopt, true,
       R"({"folder":"Tulips","kind":"review","result":{"available":5,"message":"Too big","needed":10,"ok":false,"plan":"free"},"scan":SCAN})"},
      {"401", tn::test::Fault::answer(401), false,
       R"({"folder":"Tulips","jobId":"ID","kind":"problem","message":"Please sign in to Threadnest again.","retry":"review"})"},
      {"500", tn::test::Fault::answer(500, R"({"error":"boom","message":"Server trouble."})"), false,
       R"({"folder":"Tulips","jobId":"ID","kind":"problem","message":"Server trouble.","retry":"review"})"},
      {"garbage", tn::test::Fault::answer(200, "{not json"), false,
       R"({"folder":"Tulips","jobId":"ID","kind":"problem","message":"Threadnest got an answer it didn't understand.","retry":"review"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ImportWorld w;
    test_world::make_designs(w.box(), "Tulips", 3, 0);
    if (row.fault) w.cloud().script(tn::test::Endpoint::CreateJob, {*row.fault});
    if (row.refuse) w.cloud().refuse_jobs(api::Refused{"quota", 10, 5, "free", "Too big"});
    std::string id = w.scan(w.box().path("Tulips").string());
    std::optional<Json> final_status;
    // Waits for whichever status ends the review.
    ASSERT_TRUE(w.wait_event([&](const std::string& name, const std::string& json) {
      auto kind = Json::parse(json)["kind"];
      if (name == "import:status" && (kind == "review" || kind == "problem")) final_status = Json::parse(json);
      return final_status.has_value();
    }));
    std::string want = row.status;
    // Replaces only the first occurrence; each word appears at most once in a row.
    auto replace = [&](std::string from, std::string to) {
      if (auto at = want.find(from); at != std::string::npos) want.replace(at, from.size(), to);
    };
    replace("ID", id);
    // When the status lacks the value the word becomes empty, and the comparison fails.
    replace("SCAN", final_status->contains("scan") ? (*final_status)["scan"].dump() : "");
    replace("BYTES", final_status->contains("result") && (*final_status)["result"].contains("bytes")
                         ? (*final_status)["result"]["bytes"].dump()
                         : "");
    replace("PLAN", final_status->contains("result") && (*final_status)["result"].contains("plan")
                        ? (*final_status)["result"]["plan"].get<std::string>()
                        : "");
    // Json dumps with sorted keys, which is why the rows list their keys alphabetically.
    EXPECT_EQ(final_status->dump(), want);
    auto job = w.state().imports.store.lock().load_job(id);
    ASSERT_TRUE(job);
    // A refused review removes the stored job and its temporary folder, after which the scan id is
    // not found; the other failures keep the job and can be reviewed again.
    EXPECT_EQ(job->has_value(), !row.refuse);
    if (row.refuse) {
      EXPECT_FALSE(std::filesystem::exists(scan::job_temp_dir(id)));
      EXPECT_EQ(w.text("desktop_import_review", Json{{"args", {{"scanId", id}}}}.dump()),
                R"({"code":"not_found","message":"That import was not found. Choose the folder again."})");
    } else if (std::string(row.name) != "created") {
      // The review is repeated on request, with `reviewing` first, and counted while it runs.
      w.clear_events();
      EXPECT_EQ(w.text("desktop_import_review", Json{{"args", {{"scanId", id}}}}.dump()), "null");
      EXPECT_TRUE(w.wait_status("reviewing"));
      EXPECT_TRUE(w.wait_status("review"));
      ASSERT_TRUE(w.wait_idle_counter());
    }
  }
}

// A job with a run control counts as running, so its review is refused as busy; once that
// control's stop is requested, the review goes ahead.
TEST(ImportCommands, ReviewOfARunningJobIsRefusedAndAKnownJobIsKept) {
  ImportWorld w;
  test_world::make_designs(w.box(), "Lilies", 4, 0);
  std::string id = w.scan(w.box().path("Lilies").string());
  ASSERT_TRUE(w.wait_status("review"));
  {
    std::lock_guard lock(w.state().imports.run_controls_mutex);
    // A default ImportRun placed by hand is enough for the job to count as running.
    w.state().imports.run_controls[id] = imports::ImportRun{};
  }
  EXPECT_EQ(w.text("desktop_import_review", Json{{"args", {{"scanId", id}}}}.dump()), kBusy);
  {
    std::lock_guard lock(w.state().imports.run_controls_mutex);
    w.state().imports.run_controls[id].stop.request_stop();
  }
  // The server refuses it now, but it took the job before: the job stays.
  w.cloud().refuse_jobs(api::Refused{"quota", 10, 5, "free", "Too big"});
  w.clear_events();
  EXPECT_EQ(w.text("desktop_import_review", Json{{"args", {{"scanId", id}}}}.dump()), "null");
  auto review = w.wait_status("review");
  ASSERT_TRUE(review);
  EXPECT_EQ((*review)["result"]["ok"], false);
  ASSERT_TRUE(w.wait_idle_counter());
  auto job = w.state().imports.store.lock().load_job(id);
  ASSERT_TRUE(job && *job);
}

// Retry posts to the server job's retry path and runs the job again; an API error leaves the files
// as they were and starts nothing, and an unknown job is not found.
TEST(ImportCommands, RetrySendsTheServerJobAndRequeuesFailedFiles) {
  ImportWorld w;
  test_world::make_designs(w.box(), "Daisies", 3, 0);
  std::string id = w.scan(w.box().path("Daisies").string());
  ASSERT_TRUE(w.wait_status("review"));
  auto job = w.state().imports.store.lock().load_job(id);
  ASSERT_TRUE(job && *job && (*job)->server_job_id);
  const std::string server = *(*job)->server_job_id;
  // File 1 is failed, the other two stay pending.
  ASSERT_TRUE(w.state().imports.store.lock().set_file_state(id, 1, import::FileState::failed));
  // An API error leaves the files as they were and starts nothing.
  w.cloud().script(tn::test::Endpoint::Retry, {tn::test::Fault::answer(401)});
  EXPECT_EQ(w.text("desktop_import_retry", ImportWorld::job_args(id)),
            R"({"code":"signed_out","message":"Please sign in to Threadnest again."})");
  EXPECT_EQ(w.file_states(id), (std::map<std::string, std::int64_t>{{"failed", 1}, {"pending", 2}}));
  EXPECT_EQ(*w.state().imports.active, 0u);
  EXPECT_EQ(w.text("desktop_import_retry", ImportWorld::job_args("job-not-stored")),
            R"({"code":"not_found","message":"That import was not found."})");
  w.clear_events();
  EXPECT_EQ(w.text("desktop_import_retry", ImportWorld::job_args(id)), "null");
  ASSERT_TRUE(w.wait_status("done"));
  ASSERT_TRUE(w.wait_idle_counter());
  auto retries = w.cloud().requests(tn::test::Endpoint::Retry);
  // The refused attempt is logged too, hence two; the last names the server job id, not the local
  // one.
  ASSERT_EQ(retries.size(), 2u);
  EXPECT_EQ(retries.back().method, "POST");
  EXPECT_EQ(retries.back().target, "/api/import/jobs/" + server + "/retry");
  EXPECT_EQ(w.file_states(id), (std::map<std::string, std::int64_t>{{"verified", 3}}));
}

}  // namespace
}  // namespace tn::app::imports
