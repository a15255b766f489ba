// The import status and how an import run's events reach the page: the event first, then the
// status it changes; progress of another job never lands under the job the status shows.
#include "app/app_state.hpp"
#include "app/import/import_events.hpp"

#include <gtest/gtest.h>

#include "tests/support/sandbox.hpp"

namespace tn::app::imports {
namespace {

// Each test gets a fresh sandbox job store and a dispatcher whose only way out to the page is the
// recording emit_to_main below, so events holds every message in the order it was sent.
struct ImportEvents : ::testing::Test {
  tn::test::Sandbox box;
  // Pairs of event name and JSON text, compared whole so that both message order and key order
  // count.
  std::vector<std::pair<std::string, std::string>> events;
  std::unique_ptr<bridge::Dispatcher> dispatcher;

  void SetUp() override {
    auto store = import::open_job_store(box.path("imports.sqlite3"));
    ASSERT_TRUE(store);
    Services s;
    s.state = std::make_shared<AppState>(api::make_api_client("https://app.threadnest.site"), std::move(*store));
    s.emit_to_main = [this](std::string_view event, std::string json) {
      events.emplace_back(std::string(event), std::move(json));
      return true;
    };
    dispatcher = std::make_unique<bridge::Dispatcher>(std::move(s));
  }
  Services& services() { return dispatcher->services(); }
  // Sends desktop_import_status with a null payload; the answer callback must run before
  // handle_invoke returns, or the optional stays empty and the callers' checks fail.
  std::optional<bridge::Answer> call_status() {
    std::optional<bridge::Answer> answer;
    dispatcher->handle_invoke(
        bridge::Call{"desktop_import_status", bridge::Payload(*json::parse("null")), {}, [&](bridge::Answer a) {
                       answer = std::move(a);
                     }});
    return answer;
  }
};

TEST_F(ImportEvents, ImportStatusStartsIdleAndFollowsChanges) {
  auto answer = call_status();
  // The answer must exist and itself test true before its json is read.
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->json, R"({"kind":"idle"})");
  // Setting a status pushes one import:status message at once, and the status command then answers
  // with that same text.
  set_import_status(services(), ImportStatus{ImportStatus::Problem{"Roses", "Oops.", std::nullopt, std::nullopt}});
  const std::string problem = R"({"kind":"problem","folder":"Roses","message":"Oops.","jobId":null,"retry":null})";
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], std::make_pair(std::string("import:status"), problem));
  EXPECT_EQ((*call_status())->json, problem);
}

// Every emit_import_event sends the event first and then the status as it stands after applying
// it, even when the status did not change.
TEST_F(ImportEvents, ImportEventsReachThePageBeforeTheStatus) {
  auto& services = this->services();
  set_import_status(
      services, ImportStatus{ImportStatus::Importing{"job12345", "Roses", 0, 9, std::nullopt, false, "importing", 5}});
  // Drops the status message sent by the setup line, so only the run's own messages are compared.
  events.clear();
  // A paused progress flips paused and state but keeps done 0 and eta null; the 2 of 9 reaches the
  // page only in the progress event.
  emit_import_event(services, "Roses", import::ImportProgress{"job12345", 2, 9, std::nullopt, "paused"});
  // ImportDone turns the status into done, carrying the same JSON as the import:done event as its
  // result.
  emit_import_event(services, "Roses", import::ImportDone{"job12345", 9, 0, 0, {}, {}});
  set_import_status(services, ImportStatus{});
  // Once the status is idle, progress of the old job still goes out, and idle is sent again
  // unchanged.
  emit_import_event(services, "Roses", import::ImportProgress{"job12345", 3, 9, 4, "importing"});
  const std::string done = R"({"added":9,"duplicates":0,"failed":0,"failures":[],"jobId":"job12345","skipped":[]})";
  // Event bodies list their keys alphabetically, while status bodies keep their field order.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"import:progress", R"({"done":2,"etaSeconds":null,"jobId":"job12345","state":"paused","total":9})"},
      {"import:status",
       R"({"kind":"importing","jobId":"job12345","folder":"Roses","done":0,"total":9,"eta":null,"paused":true,"state":"paused","startedAt":5})"},
      {"import:done", done},
      {"import:status", R"({"kind":"done","folder":"Roses","result":)" + done + "}"},
      {"import:status", R"({"kind":"idle"})"},
      {"import:progress", R"({"done":3,"etaSeconds":4,"jobId":"job12345","state":"importing","total":9})"},
      {"import:status", R"({"kind":"idle"})"},
  };
  EXPECT_EQ(events, expected);
}

TEST_F(ImportEvents, ProgressOfAnotherJobLeavesTheStatusAlone) {
  set_import_status(services(), ImportStatus{ImportStatus::Importing{"job12345", "Roses", 1, 9, std::nullopt, false,
                                                                     "importing", 5}});
  events.clear();
  // The sink's folder Tulips never shows up: the status keeps the folder it was set with.
  AppImportSink sink(services(), "Tulips");
  // Neither another job's id nor an empty id changes the status, yet each emit still sends its
  // pair, hence six messages.
  sink.emit(import::ImportProgress{"job-other", 7, 70, std::nullopt, "importing"});
  sink.emit(import::ImportProgress{"", 7, 70, std::nullopt, "importing"});
  // Only progress of the job the status shows moves done from 1 to 3 and eta from null to 4.
  sink.emit(import::ImportProgress{"job12345", 3, 9, 4, "importing"});
  ASSERT_EQ(events.size(), 6u);
  const std::string unchanged =
      R"({"kind":"importing","jobId":"job12345","folder":"Roses","done":1,"total":9,"eta":null,"paused":false,"state":"importing","startedAt":5})";
  EXPECT_EQ(events[1].second, unchanged);
  EXPECT_EQ(events[3].second, unchanged);
  EXPECT_EQ(
      events[5].second,
      R"({"kind":"importing","jobId":"job12345","folder":"Roses","done":3,"total":9,"eta":4,"paused":false,"state":"importing","startedAt":5})");
}

}  // namespace
}  // namespace tn::app::imports
