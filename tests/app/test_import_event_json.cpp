/*
 * Tests for the JSON payloads sent for import events: the skip kind counts, the progress updates
 * and the final done summary. The expected text fixes the key order, how a missing estimate and
 * empty name lists are written, and that 64-bit counts keep their full value. event_json is
 * checked to give the same text as the dedicated builder for each event type. Bytes that are not
 * text in a path still produce a payload.
 */
#include "app/import/import_event_json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "core/import/import_records.hpp"

namespace tn::app {
namespace {

using import::payload_text;
using scan::KindCount;

// The largest 64-bit count, written in full as 18446744073709551615, so a count is not rounded
// through a double.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Entries keep the order given, and so do the names inside one, as "z.pes" before "a.pes" shows.
// Each object's keys come in byte order (count, kind, names), and "names" is left out when the
// list is empty.
TEST(KindCounts, KeepTheGivenOrderAndLeaveOutEmptyExampleLists) {
  const KindCount kinds[] = {
      {"zip_other", {}, 4},
      {"duplicate", {"z.pes", "a.pes"}, 2},
      {"system", {}, kMax},
  };
  EXPECT_EQ(payload_text(kind_counts_json(kinds)), R"([{"count":4,"kind":"zip_other"},)"
                                                   R"({"count":2,"kind":"duplicate","names":["z.pes","a.pes"]},)"
                                                   R"({"count":18446744073709551615,"kind":"system"}])");
  EXPECT_EQ(payload_text(kind_counts_json({})), "[]");
}

// Keys come in byte order, and a missing estimate is written as null rather than left out. The
// state text is copied as given, so a literal "importing" matches the named constant; a zero total
// with a zero estimate is written as is.
TEST(ProgressJson, KeysInByteOrderAndEstimateNullWhenAbsent) {
  struct Case {
    std::uint64_t done;
    std::uint64_t total;
    std::optional<std::uint64_t> eta;
    std::string_view state;
    std::string_view text;
  };
  const Case cases[] = {
      {12, 40, 95, import::kProgressImporting,
       R"({"done":12,"etaSeconds":95,"jobId":"job-1","state":"importing","total":40})"},
      {12, 40, std::nullopt, import::kProgressImporting,
       R"({"done":12,"etaSeconds":null,"jobId":"job-1","state":"importing","total":40})"},
      {0, 40, std::nullopt, import::kProgressPaused,
       R"({"done":0,"etaSeconds":null,"jobId":"job-1","state":"paused","total":40})"},
      {0, 40, std::nullopt, import::kProgressWaiting,
       R"({"done":0,"etaSeconds":null,"jobId":"job-1","state":"waiting","total":40})"},
      {40, 40, std::nullopt, import::kProgressFinishing,
       R"({"done":40,"etaSeconds":null,"jobId":"job-1","state":"finishing","total":40})"},
      {0, 0, 0, "importing", R"({"done":0,"etaSeconds":0,"jobId":"job-1","state":"importing","total":0})"},
  };
  for (const Case& c : cases) {
    const import::ImportProgress progress{"job-1", c.done, c.total, c.eta, std::string(c.state)};
    EXPECT_EQ(payload_text(progress_json(progress)), c.text);
    EXPECT_EQ(payload_text(event_json(progress)), c.text);
  }
}

// An empty done event still writes every key, with empty "failures" and "skipped" arrays. The
// filled one keeps failures and skip kinds in the order given, with failures as reason/relPath
// objects and skips in the kind count form.
TEST(DoneJson, CountsFailuresAndSkipKindsInByteOrder) {
  EXPECT_EQ(payload_text(done_json(import::ImportDone{"job-1", 0, 0, 0, {}, {}})),
            R"({"added":0,"duplicates":0,"failed":0,"failures":[],"jobId":"job-1","skipped":[]})");

  const import::ImportDone done{"job-1",
                                7,
                                2,
                                kMax,
                                {{"roses/b.pes", "local_missing"}, {"a.pes", "server_rejected"}},
                                {{"system", {}, 3}, {"duplicate", {"a.pes"}, 1}}};
  EXPECT_EQ(payload_text(event_json(done)), R"({"added":7,"duplicates":2,"failed":18446744073709551615,)"
                                            R"("failures":[{"reason":"local_missing","relPath":"roses/b.pes"},)"
                                            R"({"reason":"server_rejected","relPath":"a.pes"}],"jobId":"job-1",)"
                                            R"("skipped":[{"count":3,"kind":"system"},)"
                                            R"({"count":1,"kind":"duplicate","names":["a.pes"]}]})");
}

// A path with bytes that are not text still gives a payload, with those bytes replaced as the
// expected text shows, instead of failing.
TEST(DoneJson, NeverFailsOnBytesThatAreNotText) {
  const import::ImportDone done{"j", 0, 0, 1, {{"bad\xff\xfename.pes", "local_unreadable"}}, {}};
  EXPECT_EQ(payload_text(done_json(done)),
            "{\"added\":0,\"duplicates\":0,\"failed\":1,\"failures\":[{\"reason\":"
            "\"local_unreadable\",\"relPath\":\"bad\xef\xbf\xbd\xef\xbf\xbdname.pes\"}],"
            "\"jobId\":\"j\",\"skipped\":[]}");
}

}  // namespace
}  // namespace tn::app
