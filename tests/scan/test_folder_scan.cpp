/*
 * Runs scan() on real folders built in a sandbox and checks what it keeps, skips and reports. The
 * FolderScan fixture wires one stop_source and one Reports collector into every run, and run()
 * sends all extracted ZIP data to the job folder. Progress comes as Finding reports, Checking
 * reports from the hashing threads, then one Done. The tests cover every skip reason, the walk
 * order under many threads, root and display names, the file limit with its proposed parts,
 * stopping, and files that change between listing and hashing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "core/crypto/digest.hpp"
#include "core/scan/folder_scan.hpp"
#include "core/scan/temp_folders.hpp"
#include "core/scan/text.hpp"
#include "core/text/utf8.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/scan_fixtures.hpp"

namespace tn::scan {
namespace {

using crypto::sha256_hex;
using text::is_valid_utf8;
using text::lossy_text;

namespace fs = std::filesystem;
using tn::scan::FileOrigin;
using Counts = std::map<std::string, std::uint64_t>;
using Names = std::map<std::string, std::vector<std::string>>;

// No set of top-level names, so the whole tree is scanned; finding more than max_files files
// refuses the scan as TooMany, as FileCountLimit shows.
ScanOptions limit(std::uint64_t max_files) { return ScanOptions{std::nullopt, max_files}; }

// Collects every progress report; the hash workers call it from their own threads.
struct Reports {
  std::mutex lock;
  std::vector<ScanProgress> seen;
  // The lambda captures this, so the Reports must outlive the scan, which a fixture member does;
  // reports land in seen in the order they arrive.
  ScanProgressFn callback() {
    return [this](const ScanProgress& p) {
      std::lock_guard guard(lock);
      seen.push_back(p);
    };
  }
};

class FolderScan : public ::testing::Test {
 protected:
  fs::path chosen() const { return box.path("chosen"); }
  fs::path job_temp() const { return box.path("job"); }
  // Paths are relative to the chosen folder; the returned native path string is what
  // FileOrigin::file is given for that file.
  std::string write(std::string_view rel, std::string_view bytes) {
    return box.write("chosen/" + std::string(rel), bytes).native();
  }
  // Defaults allow 100000 files on four workers; every run shares the fixture's stop token and
  // collector, so reports from several runs pile up unless seen is cleared.
  std::expected<ScanResult, ScanError> run(const fs::path& path, ScanOptions options = limit(100000),
                                           unsigned workers = 4) {
    return scan(path, job_temp(), workers, stop.get_token(), reports.callback(), options);
  }

  tn::test::Sandbox box;
  std::stop_source stop;
  Reports reports;
};

}  // namespace

// Lets gtest print a ScanItem in failure messages: its path, the first eight hex digits of its
// hash, where its bytes come from (variant index 1 is a ZIP entry, 0 a plain file) and its size.
void PrintTo(const ScanItem& item, std::ostream* out) {
  *out << "{" << item.rel_path << ", " << item.sha256.substr(0, 8) << ", "
       << (item.origin.is_zip()
               ? "zip " + std::get<1>(item.origin.value).zip_path + ":" + std::get<1>(item.origin.value).inner
               : "file " + std::get<0>(item.origin.value).path)
       << ", " << item.size << "}";
}

namespace {

std::vector<std::string> rel_paths(const std::vector<ScanItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.rel_path);
  return out;
}

TEST_F(FolderScan, EveryKindOfEntry) {
  std::string a = write("a.pes", "AAA");
  write("sub/b.dst", "BB");
  write("sub/deep/c.exp", "C");
  write("Rose.pes", "r1");
  write("rose.PES", "r2");
  write(".DS_Store", "junk");
  write("sub/__MACOSX/x.pes", "junk");
  write("sub/deep/Thumbs.db", "junk");
  write("__MACOSX/deeper/y.pes", "junk");
  write("bad\xFFname.pes", "not text");
  write("old.rar", "rar");
  tn::test::make_symlink(chosen() / "sub/link-file.pes", chosen() / "a.pes");
  tn::test::make_symlink(chosen() / "linkdir", chosen() / "sub");
  tn::test::make_fifo(chosen() / "pipe");
  // Sparse, so it takes almost no disk space while its listed size of 6 GiB is what the size rule
  // sees.
  tn::test::make_sparse_file(chosen() / "huge.pes", 6ULL << 30);
  std::string zip =
      box.write("chosen/sub/designs.zip", tn::test::simple_zip({{"in.pes", "IN"}, {"x.rar", "R"}})).native();

  auto result = run(chosen());
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(result->root_name, "chosen");
  EXPECT_EQ(result->skipped.by_kind, (Counts{{"link", 2},
                                             {"other_archive", 2},
                                             {"same_name", 1},
                                             {"system", 4},
                                             {"too_large", 1},
                                             {"unknown", 1},
                                             {"unreadable", 1}}));
  // Only link, other_archive and unreadable keep example names here, and the invalid byte in the
  // name is shown as the UTF-8 replacement character.
  EXPECT_EQ(result->skipped.names, (Names{{"link", {"linkdir", "sub/link-file.pes"}},
                                          {"other_archive", {"old.rar", "sub/designs.zip/x.rar"}},
                                          {"unreadable", {"bad\xEF\xBF\xBDname.pes"}}}));

  auto items = result->items;
  std::ranges::sort(items, {}, &ScanItem::rel_path);
  // Which of the two case twins is kept depends on the order the system lists them.
  ASSERT_EQ(items.size(), 5u);
  auto twin = std::ranges::find_if(
      items, [](const ScanItem& i) { return i.rel_path == "Rose.pes" || i.rel_path == "rose.PES"; });
  ASSERT_NE(twin, items.end());
  items.erase(twin);
  // zip_extract_dir depends only on the job folder and the ZIP's path, so the test can rebuild the
  // folder the scan extracted into; the x.rar inside is written there too, though it is skipped as
  // other_archive.
  fs::path extract = zip_extract_dir(job_temp(), zip);
  // The ZIP's entry is named through the ZIP, as sub/designs.zip/in.pes, while its origin keeps
  // the ZIP path and the inner name apart.
  EXPECT_EQ(items, (std::vector<ScanItem>{
                       {"a.pes", sha256_hex("AAA"), FileOrigin::file(a), 3},
                       {"sub/b.dst", sha256_hex("BB"), FileOrigin::file(chosen() / "sub/b.dst"), 2},
                       {"sub/deep/c.exp", sha256_hex("C"), FileOrigin::file(chosen() / "sub/deep/c.exp"), 1},
                       {"sub/designs.zip/in.pes", sha256_hex("IN"), FileOrigin::zip(zip, "in.pes"), 2},
                   }));
  // 3 + 2 + 1 + 2 for the listed items, plus 2 for the kept Rose twin, whose content is two bytes
  // whichever is kept.
  EXPECT_EQ(result->total_bytes, 3u + 2 + 1 + 2 + 2);
  // The last report must be Done, and its numbers agree with the five kept items and their ten
  // bytes.
  EXPECT_EQ(reports.seen.back(), (ScanProgress{ScanProgress::Done{5, 10, 5}}));
  // The extracted copies are all the scan wrote.
  EXPECT_EQ(tn::test::list_tree(job_temp()),
            (std::map<std::string, std::uint64_t>{{extract.filename().native() + "/in.pes", 2},
                                                  {extract.filename().native() + "/x.rar", 1}}));
}

// Fifty files of 0 to 49000 bytes, every size different, hashed by eight workers.
TEST_F(FolderScan, WalkOrderIsKeptWhateverTheWorkersDo) {
  for (int i = 0; i < 50; ++i) write("f" + std::to_string(i) + ".pes", std::string(i * 1000, 'x'));
  auto result = run(chosen(), limit(100), 8);
  ASSERT_TRUE(result.has_value());
  std::vector<std::string> listed;
  // directory_iterator gives the system's own unsorted order, which the scan's items must keep.
  for (const auto& entry : fs::directory_iterator(chosen())) listed.push_back(entry.path().filename());
  EXPECT_EQ(rel_paths(result->items), listed);
  for (const auto& item : result->items) {
    // Each hash must match content of its own item's size, so a hash attached to the wrong file
    // fails here.
    EXPECT_EQ(item.sha256, sha256_hex(std::string(item.size, 'x'))) << item.rel_path;
  }
  // Checking reports carry distinct counts, one per file, then one Done.
  std::vector<std::uint64_t> checked;
  for (const auto& report : reports.seen) {
    // Checking reports come from worker threads in any order, so the counts are sorted before
    // being checked to be exactly 1 through 50.
    if (auto* c = std::get_if<ScanProgress::Checking>(&report.value)) checked.push_back(c->checked);
  }
  std::ranges::sort(checked);
  for (std::size_t i = 0; i < checked.size(); ++i) EXPECT_EQ(checked[i], i + 1);
  EXPECT_EQ(checked.size(), 50u);
}

// Big folders have their entries looked at on several threads, and the next folder is opened
// while the one before is still being walked; whatever the threads do, the scan must give the
// files in the walk's order (each folder's contents right after the folder), scan after scan.
TEST_F(FolderScan, NestedBigFoldersKeepTheWalkOrderOnAnyNumberOfThreads) {
  // Eight folders of 36 designs; at i = 5, 17 and 29 a subfolder holds 40 files, a deeper/d.exp
  // and an empty folder, so each folder keeps 36 + 3 × 41 = 159 files and the tree 8 × 159 = 1272.
  for (int folder = 0; folder < 8; ++folder) {
    std::string name = "folder" + std::to_string(folder) + "/";
    for (int i = 0; i < 36; ++i) {
      write(name + "design" + std::to_string(i) + ".pes", name);
      // Subfolders among the files, some with folders of their own, some empty.
      if (i % 12 == 5) {
        std::string sub = name + "sub" + std::to_string(i) + "/";
        for (int k = 0; k < 40; ++k) write(sub + "s" + std::to_string(k) + ".dst", sub);
        write(sub + "deeper/d.exp", sub);
        fs::create_directories(chosen() / (sub + "empty"));
      }
    }
    // Each folder also gets entries the rules leave out: a system file, an archive, a case twin of
    // design7.pes, a link to a file and a link to a folder.
    write(name + "Thumbs.db", "junk");
    write(name + "old.rar", "archive");
    write(name + "DESIGN7.PES", "same name");
    tn::test::make_symlink(chosen() / (name + "link.pes"), chosen() / (name + "design1.pes"));
    tn::test::make_symlink(chosen() / (name + "linkdir"), chosen() / (name + "sub5"));
  }
  // The order the walk must keep, with what the rules leave out taken away.
  std::vector<std::string> expected;
  std::set<std::string> seen;
  // recursive_directory_iterator walks in pre-order without following folder links, so each
  // folder's contents come right after it, the order the scan must give.
  for (const auto& entry : fs::recursive_directory_iterator(chosen())) {
    std::string rel = fs::relative(entry.path(), chosen()).native();
    std::string name = entry.path().filename().native();
    // is_regular_file follows links, so the file link would pass it; the is_symlink test drops it.
    if (!entry.is_regular_file() || entry.is_symlink() || name == "Thumbs.db" || name.ends_with(".rar")) {
      continue;
    }
    // ASCII lowering is enough for these names; the first spelling met in the walk is kept, as the
    // scan keeps it.
    std::string lower = rel;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (seen.insert(lower).second) expected.push_back(rel);
  }
  ASSERT_EQ(expected.size(), 8u * (36 + 3 * 41));

  // One worker gives the reference result; fifty runs on eight workers must then match it exactly,
  // skips included.
  auto one_thread = run(chosen(), limit(100000), 1);
  ASSERT_TRUE(one_thread.has_value());
  ASSERT_EQ(rel_paths(one_thread->items), expected);
  for (int round = 0; round < 50; ++round) {
    auto many = run(chosen(), limit(100000), 8);
    ASSERT_TRUE(many.has_value());
    ASSERT_EQ(many->items, one_thread->items) << "round " << round;
    ASSERT_EQ(many->skipped, one_thread->skipped) << "round " << round;
  }
}

TEST_F(FolderScan, EmptyFolderAndMissingFolder) {
  fs::create_directories(chosen());
  // An empty folder sends no Finding or Checking report at all, only a Done of zeros.
  auto empty = run(chosen());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->items.empty());
  EXPECT_TRUE(empty->skipped.by_kind.empty());
  EXPECT_EQ(reports.seen, (std::vector<ScanProgress>{{ScanProgress::Done{0, 0, 0}}}));

  // A missing folder fails at once with CannotOpen, carrying the system's error code as well as
  // the text for the user.
  auto missing = run(box.path("nowhere"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ScanError::Kind::CannotOpen);
  EXPECT_EQ(missing.error().system_error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing.error().text(), "that folder couldn't be opened");
}

TEST_F(FolderScan, ARootThatIsALinkIsFollowed) {
  write("a.pes", "A");
  tn::test::make_symlink(box.path("via-link"), chosen());
  // The root's name is the link's own name, not its target's, and the link is followed into the
  // folder.
  auto result = run(box.path("via-link"));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->root_name, "via-link");
  EXPECT_EQ(rel_paths(result->items), std::vector<std::string>{"a.pes"});
}

TEST_F(FolderScan, ChosenZipFile) {
  auto zip = box.write("Spring.Designs.zip", tn::test::simple_zip({{"a.pes", "A"}, {"sub/b.pes", "B"}, {"c.7z", "7"}}));
  // A chosen ZIP is itself the root: items take their names inside it, their origins point into
  // it, and root_name drops only the final .zip.
  auto result = run(zip);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->root_name, "Spring.Designs");
  EXPECT_EQ(result->items, (std::vector<ScanItem>{
                               {"a.pes", sha256_hex("A"), FileOrigin::zip(zip.native(), "a.pes"), 1},
                               {"sub/b.pes", sha256_hex("B"), FileOrigin::zip(zip.native(), "sub/b.pes"), 1},
                           }));
  EXPECT_EQ(result->skipped.names, (Names{{"other_archive", {"c.7z"}}}));
  EXPECT_EQ(reports.seen.front(), (ScanProgress{ScanProgress::Finding{2, 2}}));
}

TEST_F(FolderScan, ChosenZipThroughALink) {
  auto zip = box.write("real.zip", tn::test::simple_zip({{"a.pes", "A"}}));
  tn::test::make_symlink(box.path("Linked.zip"), zip);
  // Both the name and the items come through the link, and the root link is not counted as a link
  // skip.
  auto result = run(box.path("Linked.zip"));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->root_name, "Linked");
  EXPECT_EQ(rel_paths(result->items), std::vector<std::string>{"a.pes"});
  EXPECT_TRUE(result->skipped.by_kind.empty());
}

TEST(RootName, Table) {
  struct Case {
    std::string path;
    bool zip;
    std::string name;
  };
  // "/" and "/x/.." have no usable name and fall back to "My designs"; a trailing slash is
  // ignored; only a ZIP loses its .zip ending, while ".zip" alone stays whole; invalid bytes
  // become the replacement character.
  const Case cases[] = {
      {"/", false, "My designs"},     {"/x/Summer.Designs", false, "Summer.Designs"},
      {"/x/y/", false, "y"},          {"/x/Spring.Designs.zip", true, "Spring.Designs"},
      {"/x/.zip", true, ".zip"},      {"/x/b\xFF", false, "b\xEF\xBF\xBD"},
      {"/x/..", false, "My designs"},
  };
  for (const auto& c : cases) EXPECT_EQ(root_name(c.path, c.zip), c.name) << c.path;
}

TEST(DisplayPath, Table) {
  // Display paths are relative to the root, with or without the root's trailing slash; a path
  // outside the root gives an empty string.
  EXPECT_EQ(display_path("/r", "/r/a/b"), "a/b");
  EXPECT_EQ(display_path("/r/", "/r/a/b"), "a/b");
  EXPECT_EQ(display_path("/r", "/other/a"), "");
  EXPECT_EQ(display_path("/r", "/r/a\xFF"), "a\xEF\xBF\xBD");
}

TEST_F(FolderScan, FileCountLimit) {
  for (int i = 0; i < 3; ++i) write("f" + std::to_string(i) + ".pes", "x");
  // The limit is inclusive: three files pass limit(3) but fail limit(2), and the error carries
  // both the found count and the limit.
  auto exact = run(chosen(), limit(3));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->items.size(), 3u);
  reports.seen.clear();
  auto over = run(chosen(), limit(2));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, ScanError::Kind::TooMany);
  EXPECT_EQ(over.error().files, 3u);
  EXPECT_EQ(over.error().max_files, 2u);
  // Refused before any file was read.
  for (const auto& report : reports.seen) {
    EXPECT_TRUE(std::holds_alternative<ScanProgress::Finding>(report.value));
  }
}

TEST(ProposeParts, Table) {
  // The numbers trace as: A takes 6; adding B would make 11, so B starts a part; C joins it for 8;
  // D's 20 is over 10 alone and goes to too_big, yet still counts in files, 6 + 5 + 3 + 20 = 34.
  auto error = propose_parts({{"A", 6}, {"B", 5}, {"C", 3}, {"D", 20}}, 10);
  EXPECT_EQ(error.kind, ScanError::Kind::TooMany);
  EXPECT_EQ(error.parts, (std::vector<NameGroup>{{{"A"}, 6}, {{"B", "C"}, 8}}));
  EXPECT_EQ(error.too_big, (std::vector<NameGroup>{{{"D"}, 20}}));
  EXPECT_EQ(error.files, 34u);
  EXPECT_EQ(error.max_files, 10u);
  // The root group "" joins like any name, and 2 + 8 reaching exactly 10 still fits.
  auto with_root = propose_parts({{"", 2}, {"A", 8}, {"B", 1}}, 10);
  EXPECT_EQ(with_root.parts, (std::vector<NameGroup>{{{"", "A"}, 10}, {{"B"}, 1}}));
  EXPECT_TRUE(with_root.too_big.empty());
}

TEST_F(FolderScan, PartsRescannedWithOnlyGiveEveryFileOnce) {
  write("root1.pes", "r");
  write("root2.pes", "rr");
  for (int i = 0; i < 4; ++i) write("A/a" + std::to_string(i) + ".pes", "a");
  for (int i = 0; i < 2; ++i) write("B/deep/b" + std::to_string(i) + ".pes", "b");
  write("C/c.pes", "c");
  box.write("chosen/top.zip", tn::test::simple_zip({{"z1.pes", "1"}, {"z2.pes", "2"}, {"z3.pes", "3"}}));
  box.write("chosen/B/inner.zip", tn::test::simple_zip({{"i.pes", "i"}}));

  auto whole = run(chosen());
  ASSERT_TRUE(whole.has_value());
  auto everything = rel_paths(whole->items);
  std::ranges::sort(everything);
  // 2 root files, 4 in A, 2 in B/deep plus one in B/inner.zip, 1 in C and 3 in top.zip make 13.
  ASSERT_EQ(everything.size(), 13u);

  auto refused = run(chosen(), limit(5));
  ASSERT_FALSE(refused.has_value());
  const ScanError& too_many = refused.error();
  EXPECT_EQ(too_many.files, 13u);
  // A ZIP lying in the chosen folder groups under its own name.
  EXPECT_EQ(too_many.parts, (std::vector<NameGroup>{{{""}, 2}, {{"A"}, 4}, {{"B", "C"}, 3 + 1}, {{"top.zip"}, 3}}));
  EXPECT_TRUE(too_many.too_big.empty());

  std::vector<std::string> from_parts;
  for (const auto& part : too_many.parts) {
    EXPECT_LE(part.files, 5u);
    // Each part is scanned again with its names as the only set; together the parts must yield
    // every file exactly once.
    auto result = run(chosen(), ScanOptions{std::set<std::string>(part.names.begin(), part.names.end()), 5});
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(result->items.size(), part.files);
    for (auto& path : rel_paths(result->items)) from_parts.push_back(path);
  }
  std::ranges::sort(from_parts);
  EXPECT_EQ(from_parts, everything);
}

TEST_F(FolderScan, StopDuringHashing) {
  for (int i = 0; i < 20; ++i) write("f" + std::to_string(i) + ".pes", "x");
  auto result = scan(
      chosen(), job_temp(), 4, stop.get_token(),
      [&](const ScanProgress& p) {
        // Stop is requested at the first Checking report, and the scan then ends with Stopped
        // instead of a result.
        if (std::holds_alternative<ScanProgress::Checking>(p.value)) stop.request_stop();
      },
      limit(100));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ScanError::Kind::Stopped);
  EXPECT_EQ(result.error().text(), "the scan was stopped");
}

TEST_F(FolderScan, StopAfterTheLastFileWasHashed) {
  write("only.pes", "x");
  auto result = scan(
      chosen(), job_temp(), 2, stop.get_token(),
      [&](const ScanProgress& p) {
        auto* c = std::get_if<ScanProgress::Checking>(&p.value);
        // Stop asked for only once checked equals total, after the last file is hashed, still
        // makes the scan fail as Stopped rather than return the finished result.
        if (c != nullptr && c->checked == c->total) stop.request_stop();
      },
      limit(100));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ScanError::Kind::Stopped);
}

TEST_F(FolderScan, StopDuringTheWalk) {
  write("a.pes", "x");
  write("b.pes", "x");
  auto result = scan(
      chosen(), job_temp(), 2, stop.get_token(), [&](const ScanProgress&) { stop.request_stop(); }, limit(100));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ScanError::Kind::Stopped);
}

TEST_F(FolderScan, FileGoneBeforeHashingIsUnreadable) {
  // Files of 1 to 5 bytes.
  for (int i = 0; i < 5; ++i) write("f" + std::to_string(i) + ".pes", std::string(i + 1, 'x'));
  // One worker: when the first file is reported, the others are still in the queue.
  auto result = scan(
      chosen(), job_temp(), 1, stop.get_token(),
      [&](const ScanProgress& p) {
        auto* c = std::get_if<ScanProgress::Checking>(&p.value);
        // Acts once, when one file has been hashed; removing all five then leaves four never read.
        if (c == nullptr || c->checked != 1) return;
        for (int i = 0; i < 5; ++i) fs::remove(chosen() / ("f" + std::to_string(i) + ".pes"));
      },
      limit(100));
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->items.size(), 1u);
  // The four gone files count as unreadable, their names sorted whatever order the worker reached
  // them, and the hashed file stays an item.
  EXPECT_EQ(result->skipped.by_kind, (Counts{{"unreadable", 4}}));
  auto unreadable = result->skipped.names.at("unreadable");
  EXPECT_TRUE(std::ranges::is_sorted(unreadable));
  EXPECT_EQ(unreadable.size(), 4u);
  EXPECT_EQ(std::ranges::count(unreadable, result->items[0].rel_path), 0);
}

TEST_F(FolderScan, SizeIsAsListedWhenAFileGrowsBeforeHashing) {
  for (int i = 0; i < 3; ++i) write("f" + std::to_string(i) + ".pes", "x");
  auto result = scan(
      chosen(), job_temp(), 1, stop.get_token(),
      [&](const ScanProgress& p) {
        auto* c = std::get_if<ScanProgress::Checking>(&p.value);
        if (c == nullptr || c->checked != 1) return;
        // After the first file is hashed all three are rewritten with 5 bytes.
        for (int i = 0; i < 3; ++i) write("f" + std::to_string(i) + ".pes", "grown");
      },
      limit(100));
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->items.size(), 3u);
  // Sizes stay as listed, 1 byte each and 3 in total, while hashes come from what was read, so the
  // second item pairs size 1 with the hash of "grown".
  EXPECT_EQ(result->total_bytes, 3u);
  EXPECT_EQ(result->items[0].sha256, sha256_hex("x"));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(result->items[i].size, 1u);
  EXPECT_EQ(result->items[1].sha256, sha256_hex("grown"));
}

}  // namespace
}  // namespace tn::scan
