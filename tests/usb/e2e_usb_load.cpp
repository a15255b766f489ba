// The USB file list and the copy of a plan onto a drive folder, against the stand-in cloud.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "app/page_events.hpp"
#include "core/api/api_client.hpp"
#include "core/text/base64.hpp"
#include "core/usb/copy_plan.hpp"
#include "core/usb/plan_load.hpp"
#include "core/usb/usb_file_list.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/stand_in_cloud.hpp"
#include "tests/support/stand_in_faults.hpp"

namespace tn::usb {
namespace {

using namespace std::chrono_literals;
using test::Endpoint;
using test::Fault;

// Dereferences the parse result unchecked, so it may only be given text that parses.
json::Value parse(std::string_view text) { return *json::parse(text); }

using tn::test::read_file;

class UsbLoadE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    http::HttpSettings settings = tn::test::stand_in_http_settings();
    // Short timeouts keep a broken exchange with the local cloud from stalling the run.
    settings.connect = 2s;
    settings.read = 5s;
    http = *http::HttpClient::build(settings);
    // Base and token are shared objects, so a test can change them after the connection is built,
    // as NoTokenSendsNothing does with the token.
    connection = api::ApiConnection{http, std::make_shared<api::SharedBase>(cloud.base()),
                                    std::make_shared<api::SharedToken>(std::string("test-token"))};
  }

  // Adds a design whose object the stand-in serves; `plain` is its content.
  api::UsbItem add(std::string name, std::string plain, std::string project = "p", std::uint64_t chunk_size = 1024) {
    // Ids run f1, f2 and so on in call order, and the cloud lists items in that same order. Size
    // and digest are taken from `plain`. The served object is built from the cloud's data key,
    // `chunk_size` and the item's aad id, so the copy can check it against the listing.
    api::UsbItem item;
    item.file_id = "f" + std::to_string(next_id++);
    item.name = std::move(name);
    item.designer = "d";
    item.project = std::move(project);
    item.folder = "x";
    item.size = plain.size();
    item.sha256 = test::sha256_hex(plain);
    item.aad_object_id = "aad-" + item.file_id;
    cloud.add_usb_item(item, test::tne1_object(cloud.usb_data_key(), chunk_size, item.aad_object_id, plain));
    return item;
  }

  // By default asks for every file.
  std::expected<UsbFileList, api::ApiError> fetch(std::string_view selection = R"({"all":true})") {
    return fetch_usb_files(connection, parse(selection));
  }

  test::StandInCloud cloud;
  test::Sandbox sandbox;
  std::shared_ptr<const http::HttpClient> http;
  api::ApiConnection connection;
  int next_id = 1;
};

// Only the direct entries of `folder`, by file name and sorted, with no recursion.
std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// Doubled braces are literal braces for fmt. `next` is inserted raw, so callers pass a quoted
// cursor or `null`.
std::string page(std::string_view items, std::string_view next, std::string_view key = "QUFB") {
  return fmt::format(R"({{"items":[{}],"dataKey":"{}","next":{}}})", items, key, next);
}
// A page served as written, without the stand-in's own paging.
Fault body(std::string text) {
  // Status 200 plus skipping the cloud's handler means `text` is the whole reply, with no paging
  // added.
  Fault f = Fault::reply_body(std::move(text));
  f.status = 200;
  f.skip_handler = true;
  return f;
}

// One item with every field, reused in scripted pages where its content does not matter.
constexpr std::string_view kItem =
    R"({"fileId":"f","name":"n.pes","designer":"d","project":"p","folder":"f","size":3,"sha256":"s","aadObjectId":"a","getUrl":"g"})";

TEST_F(UsbLoadE2e, ThreePagesInOrderWithTheLastKey) {
  for (int i = 0; i < 5; ++i) add("d" + std::to_string(i) + ".pes", "plain " + std::to_string(i));
  // Five items at two per page give pages of 2, 2 and 1, which takes three requests.
  cloud.set_usb_page_size(2);
  const auto list = fetch(R"({"projectIds":["b","a"],"all":true,"fileIds":[1.0,2]})");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->items.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(list->items[i].name, "d" + std::to_string(i) + ".pes");
  EXPECT_EQ(list->data_key, cloud.usb_data_key());
  const auto requests = cloud.requests(Endpoint::UsbFiles);
  ASSERT_EQ(requests.size(), 3u);
  // The request body has its keys in sorted order, keeps the array order it was given (`b` before
  // `a`), and keeps `1.0` as written. Later pages add `after` with the cursor from the previous
  // page, here "2" and then "4".
  EXPECT_EQ(requests[0].body, R"({"all":true,"fileIds":[1.0,2],"projectIds":["b","a"]})");
  EXPECT_EQ(requests[1].body, R"({"after":"2","all":true,"fileIds":[1.0,2],"projectIds":["b","a"]})");
  EXPECT_EQ(requests[2].body, R"({"after":"4","all":true,"fileIds":[1.0,2],"projectIds":["b","a"]})");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer test-token");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
}

TEST_F(UsbLoadE2e, ScriptedPages) {
  struct Case {
    const char* name;
    std::vector<Fault> pages;
    std::optional<api::ApiError> fails;
    std::size_t items;
    std::size_t requests;
  };
  const std::string item(kItem);
  // An empty page with a cursor is still followed, and so is an empty cursor. `total` may be null,
  // and unknown keys are ignored, but a `total` without `bytes` is refused. Any failing page fails
  // the whole list, even on page two. A cursor seen earlier, and not just the last one, counts as
  // a loop: c1, c2, c3, c1 fails on the fourth request.
  const Case cases[] = {
      {"empty_items_then_more", {body(page("", R"("c1")")), body(page(item, "null"))}, std::nullopt, 1, 2},
      {"empty_next_text", {body(page(item, R"("")")), body(page(item, "null"))}, std::nullopt, 2, 2},
      {"total_null_and_extra_keys",
       {body(R"({"items":[],"dataKey":"","total":null,"more":[1,{}]})")},
       std::nullopt,
       0,
       1},
      {"total_without_bytes",
       {body(R"({"items":[],"dataKey":"","total":{"files":1}})")},
       api::ApiError::bad_answer(),
       0,
       1},
      {"no_content", {Fault::answer(204, "")}, api::ApiError::bad_answer(), 0, 1},
      {"signed_out_on_page_two", {body(page(item, R"("c1")")), Fault::answer(401)}, api::ApiError::signed_out(), 0, 2},
      {"html_500",
       {Fault::answer(500, "<html>oops</html>")},
       api::ApiError::failed("error", "Something went wrong. Please try again.", 500),
       0,
       1},
      {"busy_500",
       {Fault::answer(500, R"({"error":"busy"})")},
       api::ApiError::failed("busy", "Something went wrong. Please try again.", 500),
       0,
       1},
      {"repeated_key_on_page_three",
       {body(page(item, R"("c1")")), body(page(item, R"("c2")")), body(R"({"items":[],"items":[],"dataKey":""})")},
       api::ApiError::bad_answer(),
       0,
       3},
      {"trailing_text", {body(page(item, "null") + "x")}, api::ApiError::bad_answer(), 0, 1},
      {"negative_size",
       {body(page(
           R"({"fileId":"f","name":"n","designer":"d","project":"p","folder":"f","size":-3,"sha256":"s","aadObjectId":"a","getUrl":"g"})",
           "null"))},
       api::ApiError::bad_answer(),
       0,
       1},
      {"key_not_base64", {body(page(item, "null", "QUF"))}, api::ApiError::bad_answer(), 0, 1},
      {"next_repeats_cursor",
       {body(page(item, R"("c1")")), body(page(item, R"("c1")"))},
       api::ApiError::bad_answer(),
       0,
       2},
      {"cursors_come_round",
       {body(page(item, R"("c1")")), body(page(item, R"("c2")")), body(page(item, R"("c3")")),
        body(page(item, R"("c1")"))},
       api::ApiError::bad_answer(),
       0,
       4},
      {"empty_cursor_comes_round",
       {body(page(item, R"("")")), body(page(item, R"("c1")")), body(page(item, R"("")"))},
       api::ApiError::bad_answer(),
       0,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.clear_requests();
    // Every page skips the cloud's handler, including those built with Fault::answer, which `body`
    // does not set up.
    std::vector<Fault> pages = c.pages;
    for (Fault& f : pages) f.skip_handler = true;
    cloud.script(Endpoint::UsbFiles, pages);
    const auto list = fetch();
    if (c.fails) {
      ASSERT_FALSE(list);
      EXPECT_EQ(list.error(), *c.fails);
    } else {
      ASSERT_TRUE(list) << list.error().text();
      EXPECT_EQ(list->items.size(), c.items);
    }
    // The number of requests shows on which page the listing stopped.
    EXPECT_EQ(cloud.count(Endpoint::UsbFiles), c.requests);
  }
}

TEST_F(UsbLoadE2e, NoTokenSendsNothing) {
  // With no token the listing fails as signed out and no request of any kind reaches the cloud.
  connection.token->set(std::nullopt);
  const auto list = fetch();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), api::ApiError::signed_out());
  EXPECT_EQ(cloud.count(), 0u);
}

// ---- copying a plan

struct Copy {
  // Starts as a verify error and is always overwritten by the copy's result.
  std::expected<LoadSummary, UsbError> result;
  // Progress and summary events in the order they were sent.
  std::vector<UsbEvent> events;
  // How often the sweep seam ran. The tests show it once after a successful copy and never after a
  // failed one.
  int sweeps = 0;
};

class CopyE2e : public UsbLoadE2e {
 protected:
  // The drive's mount folder is there before a load; the load never makes it.
  void SetUp() override {
    UsbLoadE2e::SetUp();
    std::filesystem::create_directories(drive());
  }
  // Lists all files and plans them for the `brother` profile with no filter, then copies them into
  // the drive.
  Copy copy(const std::vector<api::UsbItem>& items, std::stop_token stop = {}) {
    const auto list = fetch();
    EXPECT_TRUE(list);
    auto plan = plan_load(list->items, "brother", false, drive(), {});
    EXPECT_TRUE(plan);
    Copy out{std::unexpected(UsbError::verify()), {}, 0};
    CopySeams seams;
    // The sweep must be handed the drive folder itself.
    seams.sweep = [&](const std::filesystem::path& root) {
      EXPECT_EQ(root, drive());
      ++out.sweeps;
    };
    // The cloud serves objects over http on the loopback address, which the default URL rules
    // refuse.
    seams.url_rules.allow_loopback_http = true;
    out.result = copy_plan_to_drive(
        http, *plan, list->items, list->data_key, drive(), stop,
        [&](const UsbEvent& event) { out.events.push_back(event); }, seams);
    (void)items;
    return out;
  }
  std::filesystem::path drive() { return sandbox.path("drive"); }

  // A load planned onto the drive as it is, then copied once `between` has changed it.
  Copy load(std::string_view profile, bool extras, const std::function<void()>& between = {},
            FileOps* files = nullptr) {
    // Unlike `copy`, the profile and extras filter come from the caller, and `between` runs after
    // planning, so the drive can change under an existing plan.
    const auto list = fetch();
    EXPECT_TRUE(list);
    auto plan = plan_load(list->items, profile, false, drive(), plan_filter(std::nullopt, extras));
    EXPECT_TRUE(plan);
    if (between) between();
    Copy out{std::unexpected(UsbError::verify()), {}, 0};
    CopySeams seams;
    if (files) seams.files = files;
    seams.sweep = [&](const std::filesystem::path&) { ++out.sweeps; };
    seams.url_rules.allow_loopback_http = true;
    out.result = copy_plan_to_drive(
        http, *plan, list->items, list->data_key, drive(), {},
        [&](const UsbEvent& event) { out.events.push_back(event); }, seams);
    return out;
  }
};

TEST_F(CopyE2e, WritesEveryFileOnOneConnection) {
  std::filesystem::create_directories(drive());
  sandbox.write("drive/rose.pes", "old rose");
  const auto a = add("Rosé.pes", std::string(5000, 'r'));
  const auto b = add("tulip.pes", "");
  const auto c = add("LEAF.PES", std::string(3000, 'l'));
  // The third object request is answered in 7-byte pieces, so a body that arrives in many small
  // reads must still verify.
  cloud.script(Endpoint::GetObject, {Fault{}, Fault{}, test::fault([](Fault& f) { f.reply_piece = 7; })});
  cloud.clear_requests();
  const auto copied = copy({a, b, c});
  ASSERT_TRUE(copied.result) << copied.result.error().text();
  // The fields are written, renamed and verified. `rose.pes` already exists, and `Rosé.pes` is
  // written as `Rose-2.pes` instead, leaving the old file unchanged. `LEAF.PES` is stored as
  // `LEAF.pes`, and the empty `tulip.pes` still counts as written.
  EXPECT_EQ(*copied.result, (LoadSummary{3, 1, 3}));  // "Rosé.pes" became "Rose-2.pes"
  EXPECT_EQ(read_file(drive() / "rose.pes"), "old rose");
  EXPECT_EQ(read_file(drive() / "Rose-2.pes"), std::string(5000, 'r'));
  EXPECT_EQ(read_file(drive() / "tulip.pes"), "");
  EXPECT_EQ(read_file(drive() / "LEAF.pes"), std::string(3000, 'l'));
  // One progress event per file, with a running count, followed by the summary as the last event.
  EXPECT_EQ(copied.events, (std::vector<UsbEvent>{UsbProgress{1, 3}, UsbProgress{2, 3}, UsbProgress{3, 3},
                                                  LoadSummary{.written = 3, .renamed = 1, .verified = 3}}));
  EXPECT_EQ(copied.sweeps, 1);
  // Object requests carry neither the API token nor an accept header.
  for (const auto& r : cloud.requests(Endpoint::GetObject)) {
    EXPECT_FALSE(r.header("authorization"));
    EXPECT_FALSE(r.header("accept"));
  }
  // The list and every object went over the one kept connection.
  EXPECT_EQ(cloud.connections_accepted(), 1u);
}

TEST_F(CopyE2e, ThirdOfFiveWithABadDigest) {
  std::vector<api::UsbItem> items;
  for (int i = 0; i < 5; ++i) items.push_back(add("d" + std::to_string(i) + ".pes", std::string(2000 + i, 'x')));
  // The stand-in serves the object of other bytes under the third item's digest.
  api::UsbItem bad = items[2];
  const auto list = fetch();
  ASSERT_TRUE(list);
  auto listed = list->items;
  // A digest of 64 `a` characters cannot match the third object's content.
  listed[2].sha256 = std::string(64, 'a');
  auto plan = plan_load(listed, "brother", false, drive(), {});
  ASSERT_TRUE(plan);
  std::vector<UsbEvent> events;
  std::stop_source stop;
  CopySeams seams;
  seams.url_rules.allow_loopback_http = true;
  int sweeps = 0;
  seams.sweep = [&](const std::filesystem::path&) { ++sweeps; };
  const auto result = copy_plan_to_drive(
      http, *plan, listed, list->data_key, drive(), stop.get_token(),
      [&](const UsbEvent& event) { events.push_back(event); }, seams);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(UsbError::Kind::verify));
  // The first two files are reported. The third fails verification and ends the load before a
  // third progress event.
  EXPECT_EQ(events, (std::vector<UsbEvent>{UsbProgress{1, 5}, UsbProgress{2, 5}}));
  EXPECT_TRUE(std::filesystem::exists(drive() / "d0.pes"));
  EXPECT_TRUE(std::filesystem::exists(drive() / "d1.pes"));
  EXPECT_FALSE(std::filesystem::exists(drive() / "d2.pes.part"));
  EXPECT_FALSE(std::filesystem::exists(drive() / "d2.pes"));
  // Nor is a part file made ahead for the files after it left behind.
  EXPECT_EQ(names_in(drive()), (std::set<std::string>{"d0.pes", "d1.pes"}));
  // A failed load does not run the sweep.
  EXPECT_EQ(sweeps, 0);
}

TEST_F(CopyE2e, LargeFileWithABadDigestEndsTheLoad) {
  // Large chunks are written beside the next download; the digest test still stops the load.
  const std::uint64_t chunk = 1 << 20;
  add("a.pes", std::string(2 << 20, 'a'), "p", chunk);
  add("b.pes", std::string((2 << 20) + 10, 'b'), "p", chunk);
  add("c.pes", std::string(3000, 'c'));
  add("d.pes", std::string(2 << 20, 'd'), "p", chunk);
  const auto list = fetch();
  ASSERT_TRUE(list);
  auto listed = list->items;
  // The bad digest belongs to the second file, which is large.
  listed[1].sha256 = std::string(64, 'a');
  auto plan = plan_load(listed, "brother", false, drive(), {});
  ASSERT_TRUE(plan);
  std::vector<UsbEvent> events;
  CopySeams seams;
  seams.url_rules.allow_loopback_http = true;
  int sweeps = 0;
  seams.sweep = [&](const std::filesystem::path&) { ++sweeps; };
  const auto result = copy_plan_to_drive(
      http, *plan, listed, list->data_key, drive(), {}, [&](const UsbEvent& event) { events.push_back(event); }, seams);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(UsbError::Kind::verify));
  // Only `a` is reported and present. `c` and `d` after the bad file are never written.
  EXPECT_EQ(events, (std::vector<UsbEvent>{UsbProgress{1, 4}}));
  EXPECT_EQ(read_file(drive() / "a.pes"), std::string(2 << 20, 'a'));
  EXPECT_EQ(names_in(drive()), std::set<std::string>{"a.pes"});
  EXPECT_EQ(sweeps, 0);
}

// The real operations, noting each flush, rename and folder flush, with one failure scripted.
class NotingOps : public FileOps {
 public:
  // Flushing the part file of this name fails with EIO.
  std::string flush_fails;  // a part file's name
  // Fails every batched flush, so each file has to be flushed on its own.
  bool together_fails = false;
  std::string rename_fails;  // a part file's name
  bool folder_flush_fails = false;

  // Each successful open records which name the descriptor belongs to, so the log can show names.
  // A descriptor number reused after a close is recorded again under its new name.
  std::expected<int, std::error_code> open_root(const std::filesystem::path& root) override {
    return named(root.filename().string(), FileOps::open_root(root));
  }
  std::expected<int, std::error_code> open_folder(int parent, const std::string& name) override {
    return named(name, FileOps::open_folder(parent, name));
  }
  std::expected<int, std::error_code> create_new(int folder, const std::string& name) override {
    return named(name, FileOps::create_new(folder, name));
  }
  std::error_code flush(int fd) override {
    const std::string name = name_of(fd);
    note("flush " + name);
    if (name == flush_fails) return std::error_code(EIO, std::system_category());
    return FileOps::flush(fd);
  }
  // A batch with the failing file in it fails as a whole, as a flush of the drive would.
  std::error_code flush_together(std::span<const int> fds) override {
    // Every file in the batch is noted, whether or not the batch fails.
    bool fails = false;
    for (const int fd : fds) {
      const std::string name = name_of(fd);
      note("flush " + name);
      fails = fails || name == flush_fails;
    }
    if (fails || together_fails) return std::error_code(EIO, std::system_category());
    return FileOps::flush_together(fds);
  }
  std::error_code rename(int folder, const std::string& from, const std::string& to) override {
    // A failed rename returns before noting, so it leaves no `rename` line. A rename that goes
    // through is noted by its target name.
    if (from == rename_fails) return std::error_code(EIO, std::system_category());
    auto error = FileOps::rename(folder, from, to);
    note("rename " + to);
    return error;
  }
  std::error_code flush_folder(int folder) override {
    // The folder is noted before the flush is tried, so a failing flush still shows in the log.
    note("folder " + name_of(folder));
    if (folder_flush_fails) return std::error_code(EIO, std::system_category());
    return FileOps::flush_folder(folder);
  }
  void note(std::string line) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(line));
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  std::expected<int, std::error_code> named(const std::string& name, std::expected<int, std::error_code> fd) {
    if (fd) {
      std::lock_guard lock(mutex_);
      names_[*fd] = name;
    }
    return fd;
  }
  // An unknown descriptor gives an empty name, which std::map's operator[] adds as an entry.
  std::string name_of(int fd) {
    std::lock_guard lock(mutex_);
    return names_[fd];
  }
  std::mutex mutex_;
  std::map<int, std::string> names_;
  std::vector<std::string> log_;
};

// An event as a line of the noted log.
std::string noted(const UsbEvent& event) {
  // A progress event becomes, for example, `<name> 3/5`. A summary lists renamed, verified and
  // written, in that order.
  if (const auto* progress = std::get_if<UsbProgress>(&event)) {
    return fmt::format("{} {}/{}", app::events::name_of(event), progress->done, progress->total);
  }
  const auto& summary = std::get<LoadSummary>(event);
  return fmt::format("{} renamed={} verified={} written={}", app::events::name_of(event), summary.renamed,
                     summary.verified, summary.written);
}

TEST_F(CopyE2e, FilesAreReportedOnlyOnceDurableUnderTheirNames) {
  struct Case {
    const char* name;
    std::function<void(NotingOps&)> set;
    std::optional<UsbError::Kind> fails;
    int reported;
    bool failing_part_stays;
  };
  // `reported` is how many progress events must appear. `failing_part_stays` means the failing
  // file's `.part` remains. When the folder flush fails, nothing is reported at all, yet the load
  // still fails as gone.
  const Case cases[] = {
      {"all_good", [](NotingOps&) {}, std::nullopt, 5, false},
      {"third_flush_fails", [](NotingOps& o) { o.flush_fails = "d2.pes.part"; }, UsbError::Kind::gone, 2, true},
      // Each file then flushes on its own.
      {"batch_flush_fails", [](NotingOps& o) { o.together_fails = true; }, std::nullopt, 5, false},
      {"third_rename_fails", [](NotingOps& o) { o.rename_fails = "d2.pes.part"; }, UsbError::Kind::gone, 2, true},
      {"folder_flush_fails", [](NotingOps& o) { o.folder_flush_fails = true; }, UsbError::Kind::gone, 0, false},
  };
  for (int i = 0; i < 5; ++i) add("d" + std::to_string(i) + ".pes", std::string(3000 + i, 'x'));
  const auto list = fetch();
  ASSERT_TRUE(list);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case copies into its own folder, so no case sees the files of an earlier one.
    const auto root = sandbox.path(c.name);
    std::filesystem::create_directories(root);
    auto plan = plan_load(list->items, "brother", false, root, {});
    ASSERT_TRUE(plan);
    NotingOps ops;
    c.set(ops);
    CopySeams seams;
    seams.files = &ops;
    seams.url_rules.allow_loopback_http = true;
    const auto result = copy_plan_to_drive(
        http, *plan, list->items, list->data_key, root, {}, [&](const UsbEvent& event) { ops.note(noted(event)); },
        seams);
    ASSERT_EQ(result.has_value(), !c.fails);
    if (c.fails) {
      EXPECT_EQ(result.error().kind, *c.fails);
    }

    // Each reported file was flushed, then renamed, then its folder flushed, before its report.
    const auto log = ops.log();
    // The position of the first matching line, or the log's length when no line matches.
    const auto at = [&](const std::string& line) { return std::find(log.begin(), log.end(), line) - log.begin(); };
    std::ptrdiff_t previous = -1;
    for (int k = 1; k <= 5; ++k) {
      const std::string name = "d" + std::to_string(k - 1) + ".pes";
      const auto report = at(noted(UsbProgress{static_cast<std::uint64_t>(k), 5}));
      // An unreported file has no progress line. Only the first unreported file keeps its `.part`,
      // and only in the failing cases. For example, with the third flush failing, `d2.pes.part`
      // stays while `d3` and `d4` have none.
      if (k > c.reported) {
        EXPECT_EQ(report, std::ssize(log)) << k;
        EXPECT_EQ(std::filesystem::exists(root / (name + ".part")), c.failing_part_stays && k == c.reported + 1) << k;
        continue;
      }
      const auto renamed = at("rename " + name);
      EXPECT_LT(at("flush " + name + ".part"), renamed);
      EXPECT_LT(renamed, report);
      // The folder flush must fall between this file's rename and its report.
      EXPECT_NE(std::find(log.begin() + renamed, log.begin() + report, "folder " + root.filename().string()),
                log.begin() + report);
      // Reports come in file order.
      EXPECT_GT(report, previous);
      previous = report;
      EXPECT_EQ(read_file(root / name), std::string(3000 + k - 1, 'x'));
    }
    // Past a failing file nothing is named; a folder that cannot be flushed leaves its batch named,
    // unreported.
    if (c.failing_part_stays) {
      // Files after the failing one are never given their final names.
      for (int k = c.reported + 2; k <= 5; ++k) {
        EXPECT_FALSE(std::filesystem::exists(root / ("d" + std::to_string(k - 1) + ".pes"))) << k;
      }
    }
    // A summary with 0 renamed is logged only when the load succeeds.
    EXPECT_EQ(at(noted(LoadSummary{.written = 5, .renamed = 0, .verified = 5})) < std::ssize(log), !c.fails);
  }
}

struct InTheWay {
  const char* name;
  // Run before planning, on the drive and on the folder outside it.
  std::function<void(test::Sandbox&)> before;   // the drive (and the folder outside it) before planning
  std::function<void(test::Sandbox&)> between;  // after planning, before copying
  std::string_view profile;
  // Files the load wrote before it was blocked. Each of them sends one progress event.
  std::vector<std::string> written;  // the files the load wrote before it stopped
};

TEST_F(CopyE2e, LoadWritesOnlyInsideTheDrive) {
  add("Rose.pes", std::string(3000, 'r'));   // a design for brother
  add("Tulip.jef", std::string(2000, 't'));  // a design for janome
  add("notes.pdf", "notes");
  // Makes `drive/<name>` a symbolic link to `<target>` in the sandbox. The target need not exist,
  // as in `outside/made`.
  auto link = [](const std::string& target, const std::string& name) {
    return [=](test::Sandbox& box) { std::filesystem::create_symlink(box.path(target), box.path("drive/" + name)); };
  };
  // Each case expects a `blocked` failure. Where `written` lists `Rose.pes`, the design is written
  // before the load reaches the Instructions folder that is in the way. The last two cases change
  // the drive only after planning.
  const InTheWay cases[] = {
      {"part_file_links_to_a_file_outside", link("outside/victim", "Rose.pes.part"), {}, "brother", {}},
      {"part_file_links_to_nowhere", link("outside/made", "Rose.pes.part"), {}, "brother", {}},
      {"instructions_links_to_a_folder_outside", link("outside", "Instructions"), {}, "brother", {"Rose.pes"}},
      {"design_folder_links_to_a_folder_outside", link("outside", "EMB"), {}, "janome", {}},
      {"a_file_where_a_folder_goes",
       [](test::Sandbox& box) { box.write("drive/Instructions", "mine"); },
       {},
       "brother",
       {"Rose.pes"}},
      {"a_folder_takes_the_name_after_planning",
       {},
       [](test::Sandbox& box) { box.write("drive/Rose.pes/inside.pes", "mine"); },
       "brother",
       {}},
      {"a_link_takes_the_name_after_planning", {}, link("outside/victim", "Rose.pes"), "brother", {}},
  };
  for (const InTheWay& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the drive and the outside folder and puts `outside/victim` back for each case.
    std::filesystem::remove_all(drive());
    std::filesystem::remove_all(sandbox.path("outside"));
    std::filesystem::create_directories(drive());
    sandbox.write("outside/victim", "precious");
    if (c.before) c.before(sandbox);
    const auto before = names_in(drive());
    const Copy copied = load(c.profile, true, [&] {
      if (c.between) c.between(sandbox);
    });
    // Every case is looked at in full, so that each shows what it did.
    EXPECT_FALSE(copied.result);
    if (!copied.result) {
      EXPECT_TRUE(copied.result.error().is(UsbError::Kind::blocked)) << copied.result.error().text();
    }
    // Nothing outside the drive was made or changed, and nothing the drive held was replaced.
    EXPECT_EQ(names_in(sandbox.path("outside")), std::set<std::string>{"victim"});
    EXPECT_EQ(read_file(sandbox.path("outside/victim")), "precious");
    // Only progress events count here, because a blocked load ends without a summary.
    EXPECT_EQ(copied.events.size(), c.written.size());
    EXPECT_EQ(copied.sweeps, 0);
    std::set<std::string> now = names_in(drive());
    for (const auto& name : c.written) {
      EXPECT_TRUE(now.erase(name)) << name;
    }
    // The part file of a design whose name was taken meanwhile stays, as after a failed rename.
    if (!before.contains("Rose.pes.part")) now.erase("Rose.pes.part");
    // Everything the drive held before the load is still there.
    EXPECT_TRUE(std::includes(now.begin(), now.end(), before.begin(), before.end()));
    if (std::filesystem::is_directory(drive() / "Rose.pes")) {
      EXPECT_EQ(read_file(drive() / "Rose.pes/inside.pes"), "mine");
    }
    if (std::filesystem::is_regular_file(drive() / "Instructions")) {
      EXPECT_EQ(read_file(drive() / "Instructions"), "mine");
    }
  }
}

TEST_F(CopyE2e, AFolderNamedLikeADesignKeepsItsName) {
  // A folder holds the name a design would have had, in any letter case (FAT folds it): the design
  // takes another name, and the folder stays as it is.
  add("a.pes", std::string(2000, 'a'));
  add("b.pes", std::string(2000, 'b'));
  sandbox.write("drive/a.pes/inside.pes", "mine");
  sandbox.write("drive/B.PES/inside.pes", "mine too");
  const Copy copied = load("brother", false);
  ASSERT_TRUE(copied.result) << copied.result.error().text();
  EXPECT_EQ(read_file(drive() / "a-2.pes"), std::string(2000, 'a'));
  EXPECT_EQ(read_file(drive() / "b-2.pes"), std::string(2000, 'b'));
  EXPECT_EQ(read_file(drive() / "a.pes/inside.pes"), "mine");
  EXPECT_EQ(read_file(drive() / "B.PES/inside.pes"), "mine too");
}

// The real operations, except that folders of the listed names report another device.
class ForeignFolders : public FileOps {
 public:
  std::set<std::string> foreign;
  // Marks descriptors opened for the listed names and unmarks any other, because a descriptor
  // number can be reused after a close.
  std::expected<int, std::error_code> open_folder(int parent, const std::string& name) override {
    auto fd = FileOps::open_folder(parent, name);
    std::lock_guard lock(mutex_);
    if (fd && foreign.contains(name)) foreign_fds_.insert(*fd);
    if (fd && !foreign.contains(name)) foreign_fds_.erase(*fd);
    return fd;
  }
  std::expected<FileFacts, std::error_code> facts(int fd) override {
    auto facts = FileOps::facts(fd);
    std::lock_guard lock(mutex_);
    // Adds 1 to the device id, so these folders look as if they sit on another file system than
    // their parent.
    if (facts && foreign_fds_.contains(fd)) ++facts->device;
    return facts;
  }

 private:
  std::mutex mutex_;
  std::set<int> foreign_fds_;
};

TEST_F(CopyE2e, FoldersOnAnotherFileSystemStopTheLoad) {
  add("Rose.pes", std::string(3000, 'r'));
  add("notes.pdf", "notes");
  std::filesystem::create_directories(drive() / "Instructions");
  ForeignFolders files;
  files.foreign = {"Instructions"};
  // The seam reports Instructions as foreign, so the load is blocked and nothing is put inside
  // that folder.
  const Copy seam = load("brother", true, {}, &files);
  ASSERT_FALSE(seam.result);
  EXPECT_TRUE(seam.result.error().is(UsbError::Kind::blocked));
  EXPECT_TRUE(std::filesystem::is_empty(drive() / "Instructions"));

  // A real mount: a file system of its own on the Instructions folder.
  std::filesystem::remove_all(drive());
  std::filesystem::create_directories(drive() / "Instructions");
  // Mounts a memory file system on Instructions. The rest of the test is skipped when the process
  // may not mount.
  auto mounted = test::TestMount::memory(drive() / "Instructions");
  if (!mounted) GTEST_SKIP() << "this test program may not mount";
  const Copy real = load("brother", true);
  ASSERT_FALSE(real.result);
  EXPECT_TRUE(real.result.error().is(UsbError::Kind::blocked));
  EXPECT_TRUE(std::filesystem::is_empty(drive() / "Instructions"));
  // The design goes into the drive's own folder, so it is written before the mounted folder blocks
  // the load.
  EXPECT_EQ(read_file(drive() / "Rose.pes"), std::string(3000, 'r'));
}

TEST_F(CopyE2e, ObjectFailures) {
  struct Case {
    const char* name;
    Fault fault;
    UsbError expected;
  };
  // A 404 becomes an API failure with the storage code and its message. A connection dropped after
  // the headers counts as offline. One extra byte after a complete object fails verification.
  const Case cases[] = {
      {"not_found", Fault::answer(404, "no"),
       UsbError::from_api(api::ApiError::failed("storage", "A design couldn't be downloaded.", 404))},
      {"cut_body", test::fault([](Fault& f) { f.drop_after_head = true; }),
       UsbError::from_api(api::ApiError::offline())},
      {"trailing_byte", Fault::reply_body(std::string()), UsbError::verify()},
  };
  const auto item = add("a.pes", std::string(1500, 'a'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fault fault = c.fault;
    if (std::string_view(c.name) == "trailing_byte") {
      // This body needs the cloud's data key and the item's aad id, so it is built here rather
      // than in the table.
      fault.body = test::tne1_object(cloud.usb_data_key(), 1024, item.aad_object_id, std::string(1500, 'a')) + "x";
    }
    cloud.script(Endpoint::GetObject, {fault});
    const auto copied = copy({item});
    ASSERT_FALSE(copied.result);
    EXPECT_EQ(copied.result.error(), c.expected);
    EXPECT_FALSE(std::filesystem::exists(drive() / "a.pes"));
    // A refused answer leaves no part file, not even one made ahead of the download.
    if (c.expected.kind == UsbError::Kind::api && c.expected.api_error.kind == api::ApiError::Kind::Failed) {
      EXPECT_FALSE(std::filesystem::exists(drive() / "a.pes.part"));
    }
    // No progress event for a file that never arrived.
    EXPECT_TRUE(copied.events.empty());
  }
}

TEST_F(CopyE2e, StopFlagEndsBeforeTheFirstFile) {
  const auto item = add("a.pes", "abc");
  std::stop_source stop;
  // The stop is requested before the copy starts, so no object is requested at all.
  stop.request_stop();
  const auto copied = copy({item}, stop.get_token());
  ASSERT_FALSE(copied.result);
  EXPECT_TRUE(copied.result.error().is(UsbError::Kind::stopped));
  EXPECT_EQ(cloud.count(Endpoint::GetObject), 0u);
}

TEST_F(CopyE2e, EmptyPlanStillSweepsAndReports) {
  std::filesystem::create_directories(drive());
  // Nothing was added, so the plan is empty. The sweep still runs once, and the only event is a
  // summary of zeros.
  const auto copied = copy({});
  ASSERT_TRUE(copied.result);
  EXPECT_EQ(copied.sweeps, 1);
  EXPECT_EQ(copied.events, (std::vector<UsbEvent>{LoadSummary{}}));
}

TEST(ObjectUrl, OnlyHttpsWithoutCredentials) {
  // These rules let http reach the loopback address. The cases below show that http to any other
  // host is refused under them too.
  const api::ObjectUrlRules tests{true};
  EXPECT_TRUE(api::object_url_allowed("https://storage.example/o/1?sig=x", {}));
  EXPECT_FALSE(api::object_url_allowed("http://storage.example/o/1", tests));
  EXPECT_FALSE(api::object_url_allowed("http://127.0.0.1:9/o/1", {}));
  EXPECT_TRUE(api::object_url_allowed("http://127.0.0.1:9/o/1", tests));
  EXPECT_FALSE(api::object_url_allowed("file:///etc/passwd", tests));
  EXPECT_FALSE(api::object_url_allowed("ftp://storage.example/o", tests));
  // https with a user and password in the URL is refused.
  EXPECT_FALSE(api::object_url_allowed("https://user:pw@storage.example/o", tests));
  EXPECT_FALSE(api::object_url_allowed("/relative", tests));
}

TEST_F(UsbLoadE2e, ObjectRequestGoesOutAsListed) {
  std::vector<std::string> pieces;
  // The `..` segment and the percent escape `%2F` reach the server exactly as given, so the URL is
  // not normalized.
  const auto reply = api::download_object(
      http, cloud.base() + "/objects/usb/x/../f1?sig=a%2Fb",
      [&](std::uint16_t, std::string_view p) {
        pieces.emplace_back(p);
        return true;
      },
      api::ObjectUrlRules{true});
  ASSERT_TRUE(reply);
  // The 404 comes back as a reply with its status, not as a failure.
  EXPECT_EQ(reply->status, 404);
  ASSERT_EQ(cloud.count(Endpoint::GetObject), 1u);
  EXPECT_EQ(cloud.requests(Endpoint::GetObject)[0].target, "/objects/usb/x/../f1?sig=a%2Fb");

  // A redirect away from HTTPS is not followed.
  cloud.script(Endpoint::GetObject, {test::fault([&](Fault& f) {
                 f.status = 302;
                 f.body = "";
                 f.headers = {{"Location", cloud.base() + "/objects/usb/f1"}};
               })});
  const auto moved = api::download_object(
      http, cloud.base() + "/objects/usb/f1", [](std::uint16_t, std::string_view) { return true; },
      api::ObjectUrlRules{true});
  // Either the download fails or it returns the 302 itself. The request count shows that the
  // redirect target was never fetched.
  EXPECT_TRUE(!moved || moved->status == 302);
  EXPECT_EQ(cloud.count(Endpoint::GetObject), 2u);
}

}  // namespace
}  // namespace tn::usb
