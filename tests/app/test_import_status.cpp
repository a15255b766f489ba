/*
 * Checks the import status value on its own: the exact JSON each kind renders and whether it
 * counts as busy, the clamping in millis_since_epoch, and how apply_progress folds an import run's
 * progress into an importing status. Rows are fixed tables walked in loops, and each failure is
 * tagged with the row's JSON or state. Fields render in their declared order and absent optionals
 * as null. ordered_json members keep their insertion order, as in the done row where jobId comes
 * before added.
 */
#include "app/import/import_status.hpp"

#include <gtest/gtest.h>

namespace tn::app::imports {
namespace {

using S = ImportStatus;

// The baseline for the progress rows is 3 of 10 done, eta 40 and not paused, so each row can tell
// which fields a progress replaced.
ImportStatus importing() { return S{S::Importing{"job12345", "Roses", 3, 10, 40, false, "importing", 1700000000000}}; }

TEST(ImportStatusJson, EveryKind) {
  struct Row {
    ImportStatus status;
    std::string json;
    // Only the scanning, reviewing and importing rows expect busy; review, done, tooMany and
    // problem do not, even when a problem names a job.
    bool busy;
  };
  const Row rows[] = {
      {S{}, R"({"kind":"idle"})", false},
      {S{S::Scanning{"scan1234", "Roses", "finding", 5, 0, 0, 17}},
       R"({"kind":"scanning","scanId":"scan1234","folder":"Roses","phase":"finding","found":5,"checked":0,"total":0,"startedAt":17})",
       true},
      {S{S::Reviewing{"scan1234", "Roses", 2, 2048, 18}},
       R"({"kind":"reviewing","scanId":"scan1234","folder":"Roses","files":2,"bytes":2048,"startedAt":18})", true},
      {S{S::Review{"Roses", nlohmann::ordered_json{{"files", 2}}, nlohmann::ordered_json{{"ok", true}}}},
       R"({"kind":"review","folder":"Roses","scan":{"files":2},"result":{"ok":true}})", false},
      {importing(),
       R"({"kind":"importing","jobId":"job12345","folder":"Roses","done":3,"total":10,"eta":40,"paused":false,"state":"importing","startedAt":1700000000000})",
       true},
      {S{S::Importing{"job12345", "", 0, 0, std::nullopt, true, "paused", 0}},
       R"({"kind":"importing","jobId":"job12345","folder":"","done":0,"total":0,"eta":null,"paused":true,"state":"paused","startedAt":0})",
       true},
      {S{S::Done{"Roses", nlohmann::ordered_json{{"jobId", "job12345"}, {"added", 9}}}},
       R"({"kind":"done","folder":"Roses","result":{"jobId":"job12345","added":9}})", false},
      {S{S::TooMany{
           "Big", "/home/ann/Big", S::Offer{250000, 100000, {{{"a", "b"}, 90000}}, {{{"huge"}, 120000}}}, {true}}},
       R"({"kind":"tooMany","folder":"Big","path":"/home/ann/Big","offer":{"files":250000,"maxFiles":100000,"parts":[{"groups":["a","b"],"files":90000}],"tooBig":[{"groups":["huge"],"files":120000}]},"started":[true]})",
       false},
      {S{S::Problem{"Roses", "That folder couldn't be opened.", std::nullopt, std::nullopt}},
       R"({"kind":"problem","folder":"Roses","message":"That folder couldn't be opened.","jobId":null,"retry":null})",
       false},
      {S{S::Problem{"Roses", "Oops.", "job12345", "import"}},
       R"({"kind":"problem","folder":"Roses","message":"Oops.","jobId":"job12345","retry":"import"})", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.status.to_json().dump(), row.json);
    EXPECT_EQ(row.status.busy(), row.busy) << row.json;
  }
}

TEST(ImportStatusJson, MillisNeverBeforeTheEpoch) {
  using namespace std::chrono;
  EXPECT_EQ(millis_since_epoch(system_clock::time_point(milliseconds(1234))), 1234u);
  // A time before the epoch gives 0 rather than wrapping round the unsigned result.
  EXPECT_EQ(millis_since_epoch(system_clock::time_point(-milliseconds(5))), 0u);
}

TEST(ImportStatusProgress, Reports) {
  struct Row {
    import::ImportProgress progress;
    std::uint64_t done, total;
    std::optional<std::uint64_t> eta;
    bool paused;
  };
  // For importing and finishing, the progress's 4, 11 and eta are copied, an absent eta included;
  // for paused and waiting, the 3, 10 and 40 stay, and only paused sets the paused flag.
  const Row rows[] = {
      {{"job12345", 4, 11, 30, "importing"}, 4, 11, 30, false},
      {{"job12345", 4, 11, 30, "finishing"}, 4, 11, 30, false},
      {{"job12345", 4, 11, std::nullopt, "importing"}, 4, 11, std::nullopt, false},
      {{"job12345", 9, 99, 1, "paused"}, 3, 10, 40, true},
      {{"job12345", 9, 99, 1, "waiting"}, 3, 10, 40, false},
  };
  for (const auto& row : rows) {
    ImportStatus status = importing();
    apply_progress(status, row.progress);
    const auto& s = std::get<S::Importing>(status.value);
    EXPECT_EQ(s.done, row.done) << row.progress.state;
    EXPECT_EQ(s.total, row.total) << row.progress.state;
    EXPECT_EQ(s.eta, row.eta) << row.progress.state;
    EXPECT_EQ(s.paused, row.paused) << row.progress.state;
    // The state text is copied for every row, whatever its value.
    EXPECT_EQ(s.state, row.progress.state);
    EXPECT_EQ(s.job_id, "job12345");
  }
}

// Progress applied to a status that is not importing leaves it exactly as it was.
TEST(ImportStatusProgress, OtherKindsStayAsTheyAre) {
  ImportStatus idle;
  apply_progress(idle, import::ImportProgress{"job12345", 4, 11, std::nullopt, "importing"});
  EXPECT_EQ(idle.to_json().dump(), R"({"kind":"idle"})");
}

}  // namespace
}  // namespace tn::app::imports
