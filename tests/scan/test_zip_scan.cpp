/*
 * Tests scan_zip_file, which reads a ZIP, writes the entries it accepts under an extraction
 * folder, adds every skip to a Skipped passed in, and returns each written file's path on disk,
 * display name and size. Raw ZIPs from the fixtures let the tests forge names, sizes, flags, file
 * modes and record offsets. After each case written() checks that nothing landed outside the
 * extraction folder; Skipped and the folder carry over between runs, so cases reset both. The last
 * tests cover the helpers that name and make the folders.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/scan/temp_folders.hpp"
#include "core/scan/zip_scan.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/scan_fixtures.hpp"

namespace tn::scan {
namespace {

namespace fs = std::filesystem;
using tn::test::RawZipEntry;
using Counts = std::map<std::string, std::uint64_t>;
using Names = std::map<std::string, std::vector<std::string>>;
using Disk = std::map<std::string, std::uint64_t>;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A ZIP of stored files f0.pes, f1.pes, ... holding the given number of bytes each.
std::string simple_zip_of_sizes(const std::vector<std::size_t>& sizes) {
  std::vector<std::pair<std::string, std::string>> files;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    files.emplace_back("f" + std::to_string(i) + ".pes", std::string(sizes[i], 'z'));
  }
  return tn::test::simple_zip(files);
}

// A deflated entry whose declared packed size is padded to `packed` bytes.
RawZipEntry padded_deflate(std::string name, std::size_t unpacked, std::size_t packed) {
  // Zeros deflate far below their size, so the throw fires only when the requested packed size is
  // below deflate's output; the data is then padded with zeros up to packed.
  RawZipEntry e = tn::test::deflated_entry(std::move(name), std::string(unpacked, '\0'));
  if (e.data.size() > packed) throw std::runtime_error("deflate did not pack tight enough");
  e.data.resize(packed, '\0');
  return e;
}

ImportRules small_rules() {
  // Lowers the limits so small test ZIPs can reach them: ratio 100 to 1, no ratio check up to 1000
  // bytes, 100000 bytes unpacked in all and 50000 bytes for one inner ZIP.
  ImportRules rules = import_rules();
  rules.archive.max_ratio = 100;
  rules.archive.ratio_floor_bytes = 1000;
  rules.archive.max_unpacked_bytes = 100000;
  rules.archive.max_inner_zip_bytes = 50000;
  return rules;
}

class ZipScan : public ::testing::Test {
 protected:
  fs::path zip_path() const { return box.path("x.zip"); }
  fs::path extract_dir() const { return box.path("extract"); }

  std::vector<ZipEntryFile> run(const std::string& bytes, const ImportRules& rules = import_rules()) {
    // Each run overwrites x.zip, and its skips add to the fixture's skipped.
    box.write("x.zip", bytes);
    return scan_zip_file(zip_path(), extract_dir(), skipped, rules);
  }
  // Everything in the sandbox except the ZIP itself: all of it must lie in the extraction folder.
  Disk written() const {
    Disk out;
    for (const auto& [rel, size] : tn::test::list_tree(box.root())) {
      if (rel == "x.zip") continue;
      EXPECT_TRUE(rel.starts_with("extract/")) << "written outside the extraction folder: " << rel;
      // substr(8) strips the "extract/" prefix, leaving paths relative to the extraction folder.
      out[rel.substr(8)] = size;
    }
    return out;
  }

  tn::test::Sandbox box;
  Skipped skipped;
};

std::vector<std::string> display_names(const std::vector<ZipEntryFile>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.display_name);
  return out;
}

TEST_F(ZipScan, WritesFilesAndSkipsFoldersAndLeftovers) {
  auto entries = run(tn::test::raw_zip({
      tn::test::stored_entry("a.pes", "AAA"),
      tn::test::folder_entry("sub"),
      tn::test::deflated_entry("sub/b.dst", std::string(5000, 'b')),
      tn::test::stored_entry("__MACOSX/sub/._b.dst", "junk"),
      tn::test::stored_entry("sub/Thumbs.db", "junk"),
  }));
  // The folder entry gives no file and no skip, while the __MACOSX leftover and Thumbs.db count as
  // system.
  EXPECT_EQ(entries, (std::vector<ZipEntryFile>{{"a.pes", "a.pes", 3}, {"sub/b.dst", "sub/b.dst", 5000}}));
  EXPECT_EQ(skipped.by_kind, (Counts{{"system", 2}}));
  EXPECT_EQ(written(), (Disk{{"a.pes", 3}, {"sub/b.dst", 5000}}));
  EXPECT_EQ(read_file(extract_dir() / "sub/b.dst"), std::string(5000, 'b'));
}

TEST_F(ZipScan, UnsafeNamesAreDamagedAndNothingLeavesTheExtractionFolder) {
  struct Case {
    std::string stored;
    std::string disk;  // empty: refused as damaged_zip
  };
  // Parent steps that leave the folder, absolute, UNC and drive-letter paths and names cut by a
  // NUL are refused; backslashes act as separators, and "." and inner ".." are resolved. The
  // length arguments keep each NUL in the name (7 + 1 + 15 = 23 bytes).
  const Case cases[] = {
      {"../evil.pes", ""},
      {"a/../../evil.pes", ""},
      {"a\\..\\..\\evil.pes", ""},
      {"/abs.pes", ""},
      {"\\abs.pes", ""},
      {"\\\\server\\share\\unc.pes", ""},
      {"//server/share/unc.pes", ""},
      {"C:\\drive.pes", ""},
      {"c:drive.pes", ""},
      {std::string("nul.pes\0/../../evil.pes", 23), ""},
      {std::string("hidden\0nul.pes", 14), ""},
      {"..", ""},
      {"a/..", ""},
      {"a/./b/../c.pes", "a/c.pes"},
      {"dir\\sub\\back.pes", "dir/sub/back.pes"},
      {"x/../y.pes", "y.pes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Each case starts from an empty extraction folder and no skips, so written() and the counts
    // judge that case alone.
    fs::remove_all(extract_dir());
    skipped = {};
    auto entries =
        run(tn::test::raw_zip({tn::test::stored_entry(c.stored, "EVIL"), tn::test::stored_entry("ok.pes", "ok")}));
    if (c.disk.empty()) {
      EXPECT_EQ(display_names(entries), std::vector<std::string>{"ok.pes"});
      EXPECT_EQ(skipped.by_kind, (Counts{{"damaged_zip", 1}}));
      EXPECT_EQ(written(), (Disk{{"ok.pes", 2}}));
    } else {
      EXPECT_EQ(display_names(entries), (std::vector<std::string>{c.disk, "ok.pes"}));
      EXPECT_TRUE(skipped.by_kind.empty());
      EXPECT_EQ(written(), (Disk{{c.disk, 4}, {"ok.pes", 2}}));
    }
  }
  // After all cases nothing named evil.pes exists in the sandbox root or in the folder above it.
  EXPECT_FALSE(fs::exists(box.path("evil.pes")));
  EXPECT_FALSE(fs::exists(box.root().parent_path() / "evil.pes"));
}

TEST_F(ZipScan, SafeEntryPathTable) {
  // Repeated slashes and "." vanish; ".." may climb back to the top but not past it; only a letter
  // before ":" counts as a drive, so "1:/x" stays.
  EXPECT_EQ(safe_entry_path("a//b/./c"), "a/b/c");
  EXPECT_EQ(safe_entry_path("a/b/../../c"), "c");
  EXPECT_EQ(safe_entry_path("a/b/../../../c"), std::nullopt);
  EXPECT_EQ(safe_entry_path("Z:/x"), std::nullopt);
  EXPECT_EQ(safe_entry_path("1:/x"), "1:/x");
  EXPECT_EQ(safe_entry_path(""), std::nullopt);
}

TEST_F(ZipScan, SymlinkEntriesAreNeverWritten) {
  auto entries =
      run(tn::test::raw_zip({tn::test::symlink_entry("link.pes", "/etc/passwd"),
                             tn::test::symlink_entry("up", "../../.."), tn::test::stored_entry("up/x.pes", "x")}));
  // A symlink entry is counted as link and never written, so "up" does not redirect the later
  // up/x.pes, which lands in an ordinary folder.
  EXPECT_EQ(display_names(entries), std::vector<std::string>{"up/x.pes"});
  EXPECT_EQ(skipped.by_kind, (Counts{{"link", 2}}));
  EXPECT_EQ(skipped.names, (Names{{"link", {"link.pes", "up"}}}));
  EXPECT_EQ(written(), (Disk{{"up/x.pes", 1}}));
}

TEST_F(ZipScan, EntryThatInflatesPastItsDeclaredSizeIsDamagedAndRemoved) {
  // Declared under the ratio floor, so only the capped copy stands between it and the disk.
  RawZipEntry liar = tn::test::deflated_entry("liar.pes", std::string(4 << 20, '\0'));
  // Declares 900 bytes while its data inflates to 4 MiB.
  liar.unpacked_size = 900;
  RawZipEntry short_one = tn::test::stored_entry("short.pes", "0123456789");
  // Declares 11 bytes packed and unpacked but holds 10, so it ends short.
  short_one.unpacked_size = 11;
  short_one.packed_size = 11;
  RawZipEntry long_one = tn::test::stored_entry("long.pes", "0123456789");
  // Declares 5 bytes but holds 10.
  long_one.unpacked_size = 5;
  auto entries = run(tn::test::raw_zip({liar, short_one, long_one, tn::test::stored_entry("ok.pes", "ok")}));
  EXPECT_EQ(display_names(entries), std::vector<std::string>{"ok.pes"});
  // All three are damaged and none of their bytes remain, while ok.pes after them is still
  // written.
  EXPECT_EQ(skipped.by_kind, (Counts{{"damaged_zip", 3}}));
  EXPECT_EQ(written(), (Disk{{"ok.pes", 2}}));
}

TEST_F(ZipScan, DeclaredSizesAgainstTheLimits) {
  struct Case {
    std::string what;
    std::vector<std::uint64_t> sizes;  // declared, zip64 headers, tiny packed data
    Counts counts;
    Names names;
  };
  ImportRules rules = import_rules();
  // 2^62 lets no ratio refuse these entries.
  rules.archive.max_ratio = std::uint64_t{1} << 62;  // judge size limits alone here
  const std::uint64_t five_gib = kMaxFileBytes;
  // Tiny data under zip64 headers lets declared sizes pass 32 bits; an over-total archive is
  // refused whole as big_zip, named by the ZIP's own file name, while a single entry one byte over
  // kMaxFileBytes is too_large with no name kept.
  const Case cases[] = {
      {"total over the limit", {6000000000ULL, 4000000001ULL}, {{"big_zip", 1}}, {{"big_zip", {"x.zip"}}}},
      {"one file over 5 GiB", {five_gib + 1}, {{"too_large", 1}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(extract_dir());
    skipped = {};
    std::vector<RawZipEntry> raw;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      RawZipEntry e = tn::test::stored_entry("f" + std::to_string(i) + ".pes", "x");
      e.unpacked_size = c.sizes[i];
      // zip64 fields are needed for sizes beyond what the 32-bit fields of plain ZIP headers can
      // hold.
      e.zip64 = true;
      raw.push_back(e);
    }
    auto entries = run(tn::test::raw_zip(raw), rules);
    EXPECT_TRUE(entries.empty());
    EXPECT_EQ(skipped.by_kind, c.counts);
    EXPECT_EQ(skipped.names, c.names);
    EXPECT_EQ(written(), Disk{});
  }
}

TEST_F(ZipScan, UnpackedTotalBoundary) {
  ImportRules rules = small_rules();
  rules.archive.max_unpacked_bytes = 300;
  // 100 + 200 equals the 300-byte limit and passes; 100 + 201 refuses the whole ZIP before
  // anything is written.
  auto exact = run(simple_zip_of_sizes({100, 200}), rules);
  EXPECT_EQ(exact.size(), 2u);
  EXPECT_TRUE(skipped.by_kind.empty());
  fs::remove_all(extract_dir());
  auto over = run(simple_zip_of_sizes({100, 201}), rules);
  EXPECT_TRUE(over.empty());
  EXPECT_EQ(skipped.by_kind, (Counts{{"big_zip", 1}}));
  EXPECT_EQ(written(), Disk{});
}

TEST_F(ZipScan, PackedTooTight) {
  struct Case {
    std::string what;
    std::uint64_t floor;
    std::size_t unpacked;
    std::size_t packed;
    bool tight;
  };
  // With ratio 100: at a 5000-byte floor an entry of 5000 bytes is never judged; at floor 1000,
  // 5000 over 50 packed is exactly 100 and passes, while over 49 it is about 102 and is
  // packed_tight.
  const Case cases[] = {
      {"at the floor never", 5000, 5000, 49, false},
      {"exactly the ratio", 1000, 5000, 50, false},
      {"one packed byte less", 1000, 5000, 49, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(extract_dir());
    skipped = {};
    ImportRules rules = small_rules();
    rules.archive.ratio_floor_bytes = c.floor;
    auto entries = run(tn::test::raw_zip({padded_deflate("z.pes", c.unpacked, c.packed)}), rules);
    if (c.tight) {
      EXPECT_TRUE(entries.empty());
      EXPECT_EQ(skipped.names, (Names{{"packed_tight", {"z.pes"}}}));
      EXPECT_EQ(written(), Disk{});
    } else {
      EXPECT_EQ(display_names(entries), std::vector<std::string>{"z.pes"});
      EXPECT_TRUE(skipped.by_kind.empty());
      EXPECT_EQ(written(), (Disk{{"z.pes", c.unpacked}}));
    }
  }
}

TEST_F(ZipScan, ShippedRatioRefusesABombAboveTheFloor) {
  // With no packed bytes no ratio can pass, whatever the declared size.
  RawZipEntry zero_packed = tn::test::stored_entry("empty-data.pes", "");
  zero_packed.unpacked_size = 1000001;
  auto entries =
      run(tn::test::raw_zip({tn::test::deflated_entry("bomb.pes", std::string(3000000, '\0')), zero_packed}));
  // Both the deflated zeros and the empty-data entry are refused under the shipped rules, and
  // nothing is written.
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(skipped.names, (Names{{"packed_tight", {"bomb.pes", "empty-data.pes"}}}));
  EXPECT_EQ(written(), Disk{});
}

TEST_F(ZipScan, OverlappingEntriesAreDamagedAndNothingOfThemIsWritten) {
  // Each entry sits at the ratio floor, so none is packed too tight on its own, and they all
  // point at one local record: a few KiB that would unpack to the floor times the entries.
  const auto floor = static_cast<std::size_t>(import_rules().archive.ratio_floor_bytes);
  // data_of = 1 makes each copy use raw[1]'s local record, so the 39 copies add 39 × floor
  // unpacked bytes for almost no bytes in the file.
  RawZipEntry kernel = tn::test::deflated_entry("k0.pes", std::string(floor, '\0'));
  std::vector<RawZipEntry> raw{tn::test::stored_entry("before.pes", "b"), kernel};
  for (std::size_t i = 1; i < 40; ++i) {
    RawZipEntry again = kernel;
    again.name = "k" + std::to_string(i) + ".pes";
    again.data_of = 1;
    raw.push_back(again);
  }
  raw.push_back(tn::test::stored_entry("after.pes", "a"));
  std::string bomb = tn::test::raw_zip(raw);
  ASSERT_LT(bomb.size(), 8000u);
  auto entries = run(bomb);
  EXPECT_EQ(display_names(entries), (std::vector<std::string>{"before.pes", "after.pes"}));
  // All 40 entries sharing the record are damaged, the first one included, while before.pes and
  // after.pes still come through.
  EXPECT_EQ(skipped.by_kind, (Counts{{"damaged_zip", 40}}));
  EXPECT_EQ(written(), (Disk{{"before.pes", 1}, {"after.pes", 1}}));
}

TEST_F(ZipScan, AnEntryWhoseRecordLiesInsideAnotherEntrysDataIsDamagedWithIt) {
  // The outer entry stores the inner one's whole local record as its own data ("quoting" it),
  // and the inner directory record points into that data.
  RawZipEntry inner = tn::test::stored_entry("inner.pes", "INNER");
  // local_records takes only the local records of the built ZIP, the bytes the outer entry will
  // hold.
  std::string quoted = tn::test::local_records(tn::test::raw_zip({inner}));
  RawZipEntry outer = tn::test::stored_entry("outer.pes", quoted + "tail");
  inner.data_of = 1;
  // 30 is the fixed size of a ZIP local header; adding outer's name length moves the inner entry's
  // offset to the start of outer's data, where the quoted record lies.
  inner.data_of_shift = 30 + outer.name.size();
  auto entries = run(tn::test::raw_zip({tn::test::stored_entry("ok.pes", "ok"), outer, inner}));
  EXPECT_EQ(display_names(entries), std::vector<std::string>{"ok.pes"});
  // Both entries are damaged, the quoting one as well as the quoted one.
  EXPECT_EQ(skipped.by_kind, (Counts{{"damaged_zip", 2}}));
  EXPECT_EQ(written(), (Disk{{"ok.pes", 2}}));
}

TEST_F(ZipScan, OverlapsAreJudgedAfterTheDeclaredTotal) {
  RawZipEntry kernel = tn::test::deflated_entry("k0.pes", std::string(60000, '\0'));
  std::vector<RawZipEntry> raw{kernel};
  for (std::size_t i = 1; i < 40; ++i) {
    RawZipEntry again = kernel;
    again.name = "k" + std::to_string(i) + ".pes";
    again.data_of = 0;
    raw.push_back(again);
  }
  ImportRules rules = small_rules();
  rules.archive.max_ratio = std::uint64_t{1} << 40;
  rules.archive.max_unpacked_bytes = 1000000;
  auto entries = run(tn::test::raw_zip(raw), rules);
  // 40 × 60000 = 2400000 declared bytes against a limit of 1000000 refuse the whole ZIP as big_zip
  // before any overlap is judged; max_ratio 2^40 keeps the ratio out of it.
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(skipped.names, (Names{{"big_zip", {"x.zip"}}}));
  EXPECT_EQ(written(), Disk{});
}

TEST_F(ZipScan, TwoDifferentDirectoriesInOneFileAreDamaged) {
  // libzip might take either directory, so neither can be judged for overlaps.
  RawZipEntry kernel = tn::test::stored_entry("k.pes", "kernel");
  RawZipEntry again = kernel;
  again.name = "again.pes";
  again.data_of = 0;
  std::string honest = tn::test::raw_zip({kernel});
  std::string bomb = tn::test::raw_zip({kernel, again});
  // records are the local records alone; each built ZIP's tail after them is its central directory
  // and end record.
  std::string records = tn::test::local_records(honest);
  // Writes a 32-bit value in little-endian order, as ZIP stores numbers.
  auto set32 = [](std::string& bytes, std::size_t at, std::size_t value) {
    for (int k = 0; k < 4; ++k) bytes[at + k] = static_cast<char>((value >> (8 * k)) & 0xFF);
  };
  std::string first = honest.substr(records.size());  // its directory and end record
  std::string second = bomb.substr(records.size());
  // The end record is 22 bytes with no comment, and its central directory offset sits 16 bytes in;
  // pointing it at the second directory leaves two directories in one file, the later one with the
  // overlapping entry.
  set32(second, second.size() - 22 + 16, records.size() + first.size());
  auto entries = run(records + first + second);
  EXPECT_TRUE(entries.empty());
  // The whole file counts as one damaged_zip and nothing is written.
  EXPECT_EQ(skipped.by_kind, (Counts{{"damaged_zip", 1}}));
  EXPECT_EQ(written(), Disk{});
}

TEST_F(ZipScan, InnerZipFilesCountTheirBytesAgainstTheOuterLimit) {
  // Each inner ZIP fits the limit alone; together with their siblings they would not.
  ImportRules rules = small_rules();
  std::string inner = simple_zip_of_sizes({20000, 20000});
  // The outer entries take 2 × inner.size(); a.zip's contents add 40000, which fits with 30000 to
  // spare, but b.zip's 40000 more would pass the limit by 10000, so b.zip is refused as big_zip.
  rules.archive.max_unpacked_bytes = 2 * inner.size() + 40000 + 30000;
  auto entries = run(tn::test::simple_zip({{"a.zip", inner}, {"b.zip", inner}}), rules);
  EXPECT_EQ(display_names(entries), (std::vector<std::string>{"a.zip/f0.pes", "a.zip/f1.pes"}));
  EXPECT_EQ(skipped.names, (Names{{"big_zip", {"b.zip"}}}));
  std::uint64_t on_disk = 0;
  for (const auto& [rel, size] : written()) on_disk += size;
  EXPECT_LE(on_disk, rules.archive.max_unpacked_bytes);
  // An overlap bomb inside an inner ZIP is refused there just the same.
  skipped = {};
  fs::remove_all(extract_dir());
  RawZipEntry kernel = tn::test::stored_entry("k.pes", std::string(500, 'k'));
  RawZipEntry again = kernel;
  again.name = "again.pes";
  again.data_of = 0;
  entries = run(tn::test::simple_zip({{"in.zip", tn::test::raw_zip({kernel, again})}}));
  // Both entries of the inner overlap are damaged and nothing from the inner ZIP is written.
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(skipped.by_kind, (Counts{{"damaged_zip", 2}}));
  EXPECT_EQ(written(), Disk{});
}

TEST_F(ZipScan, ANameFlaggedUtf8ThatIsNotLosesOnlyItsEntry) {
  auto flagged = [](std::string name, std::string_view content) {
    RawZipEntry e = tn::test::stored_entry(std::move(name), content);
    // 0x800 is the ZIP flag that marks an entry's name as UTF-8.
    e.flags = 0x800;
    return e;
  };
  auto entries = run(tn::test::raw_zip({
      tn::test::stored_entry("a.pes", "a"),
      flagged("bad\xFF\xFE.pes", "bad"),
      flagged("caf\xC3\xA9.pes", "utf8"),
      flagged("ctl\x01.pes", "control"),  // UTF-8, though libzip alone would refuse the archive
      flagged("\xC3/", ""),               // a folder: skipped as folders are
      tn::test::stored_entry("z.pes", "z"),
  }));
  EXPECT_EQ(display_names(entries), (std::vector<std::string>{"a.pes", "caf\xC3\xA9.pes", "ctl\x01.pes", "z.pes"}));
  // Only the entry with the invalid name is damaged; the folder with an invalid name is skipped
  // without a count, and the entries around them still come through.
  EXPECT_EQ(skipped.by_kind, (Counts{{"damaged_zip", 1}}));
  EXPECT_EQ(written(), (Disk{{"a.pes", 1}, {"caf\xC3\xA9.pes", 4}, {"ctl\x01.pes", 7}, {"z.pes", 1}}));
}

TEST_F(ZipScan, PipesDevicesAndSocketsAreNeverWritten) {
  auto special = [](std::string name, std::uint32_t mode) {
    RawZipEntry e = tn::test::stored_entry(std::move(name), "");
    // The upper 16 bits of the external attributes hold a Unix file mode; these four modes are a
    // FIFO, a character device, a block device and a socket.
    e.external_attributes = mode << 16;
    return e;
  };
  auto entries =
      run(tn::test::raw_zip({special("fifo.pes", 0010644), special("char.pes", 0020644), special("block.pes", 0060644),
                             special("socket.pes", 0140644), tn::test::stored_entry("plain.pes", "p")}));
  EXPECT_EQ(display_names(entries), std::vector<std::string>{"plain.pes"});
  // Each special file counts as unknown and nothing is created for it, though its data is empty.
  EXPECT_EQ(skipped.by_kind, (Counts{{"unknown", 4}}));
  EXPECT_EQ(written(), (Disk{{"plain.pes", 1}}));
}

TEST_F(ZipScan, PasswordEndsTheZipWhileAnUnknownEncryptionSkipsOneEntry) {
  RawZipEntry locked = tn::test::stored_entry("locked.pes", "xxxxxxxxxxxxxxxx");
  // Flag bit 0 marks an entry as encrypted.
  locked.flags = 1;
  RawZipEntry strong = tn::test::stored_entry("strong.pes", "xxxxxxxxxxxxxxxx");
  // Bit 6 as well marks strong encryption.
  strong.flags = 1 | 64;
  auto entries =
      run(tn::test::raw_zip({tn::test::stored_entry("a.pes", "a"), strong, tn::test::stored_entry("b.pes", "b"), locked,
                             tn::test::stored_entry("c.pes", "c")}));
  // The strong-encryption entry is skipped alone and b.pes still follows; the plain password on
  // locked.pes ends the ZIP, so c.pes is never read; each adds one protected_zip.
  EXPECT_EQ(display_names(entries), (std::vector<std::string>{"a.pes", "b.pes"}));
  EXPECT_EQ(skipped.by_kind, (Counts{{"protected_zip", 2}}));
  EXPECT_EQ(written(), (Disk{{"a.pes", 1}, {"b.pes", 1}}));
}

std::string nested_zip(int levels) {
  // Level n holds d<n>.pes and, below the last level, the next ZIP as l<n+1>.zip.
  std::string inner;
  // Built from the innermost level out: nested_zip(2) is a ZIP of d1.pes and l2.zip, the latter
  // holding only d2.pes.
  for (int level = levels; level >= 1; --level) {
    std::vector<std::pair<std::string, std::string>> files{
        {"d" + std::to_string(level) + ".pes", "level" + std::to_string(level)}};
    if (!inner.empty()) files.emplace_back("l" + std::to_string(level + 1) + ".zip", inner);
    inner = tn::test::simple_zip(files);
  }
  return inner;
}

TEST_F(ZipScan, NestedZipFilesToTheDepthLimit) {
  auto entries = run(nested_zip(4));
  // Three levels are opened, each inner ZIP into a folder named after it with ".d" added, while
  // display names use the ZIP's own name; l4.zip lies past the limit and counts as deep_zip.
  EXPECT_EQ(entries, (std::vector<ZipEntryFile>{
                         {"d1.pes", "d1.pes", 6},
                         {"l2.zip.d/d2.pes", "l2.zip/d2.pes", 6},
                         {"l2.zip.d/l3.zip.d/d3.pes", "l2.zip/l3.zip/d3.pes", 6},
                     }));
  EXPECT_EQ(skipped.names, (Names{{"deep_zip", {"l2.zip/l3.zip/l4.zip"}}}));
  EXPECT_EQ(skipped.by_kind, (Counts{{"deep_zip", 1}}));
  // The inner ZIP files themselves are removed once read.
  EXPECT_EQ(written(), (Disk{{"d1.pes", 6}, {"l2.zip.d/d2.pes", 6}, {"l2.zip.d/l3.zip.d/d3.pes", 6}}));
}

TEST_F(ZipScan, InnerZipSizeAndTreeTotal) {
  ImportRules rules = small_rules();
  std::string inner = simple_zip_of_sizes({10});
  // An inner ZIP of exactly the limit opens, and big.zip, one byte more, is big_zip.
  rules.archive.max_inner_zip_bytes = inner.size();
  auto entries = run(tn::test::simple_zip({{"ok.zip", inner}, {"big.zip", inner + "x"}}), rules);
  EXPECT_EQ(display_names(entries), std::vector<std::string>{"ok.zip/f0.pes"});
  EXPECT_EQ(skipped.names, (Names{{"big_zip", {"big.zip"}}}));
  // Inner ZIP files count once as entries and again by their own contents, against one limit.
  skipped = {};
  fs::remove_all(extract_dir());
  rules.archive.max_inner_zip_bytes = 100000;
  // in.zip counts inner.size() as an entry, then its 10-byte file brings the total to inner.size()
  // + 10, one byte over, and nothing is written at all.
  rules.archive.max_unpacked_bytes = inner.size() + 9;
  entries = run(tn::test::simple_zip({{"in.zip", inner}}), rules);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(skipped.names, (Names{{"big_zip", {"in.zip"}}}));
  EXPECT_EQ(written(), Disk{});
}

TEST_F(ZipScan, SameNameIgnoringCaseAndFileFolderClash) {
  auto entries =
      run(tn::test::simple_zip({{"Rose.pes", "1"}, {"rose.PES", "2"}, {"a", "file"}, {"a/b.pes", "under a file"}}));
  // rose.PES matches Rose.pes ignoring case and is same_name; a/b.pes would need a folder where
  // the file a already is, so it is damaged.
  EXPECT_EQ(display_names(entries), (std::vector<std::string>{"Rose.pes", "a"}));
  EXPECT_EQ(skipped.by_kind, (Counts{{"damaged_zip", 1}, {"same_name", 1}}));
  EXPECT_EQ(skipped.names, (Names{{"same_name", {"rose.PES"}}}));
  EXPECT_EQ(written(), (Disk{{"Rose.pes", 1}, {"a", 4}}));
}

TEST_F(ZipScan, ScanningAgainGivesTheSameFilesInTheSamePlaces) {
  // The job runner writes a job's extraction folder again from the same ZIP before uploading.
  std::string bytes = nested_zip(3);
  auto first = run(bytes);
  auto on_disk = written();
  fs::remove_all(extract_dir());
  Skipped again_skipped;
  // Default rules again, as the first run used.
  auto again = scan_zip_file(zip_path(), extract_dir(), again_skipped);
  EXPECT_EQ(again, first);
  EXPECT_EQ(again_skipped, skipped);
  EXPECT_EQ(written(), on_disk);
}

TEST_F(ZipScan, NotAZipIsDamagedOnce) {
  // Bytes that are not a ZIP give one damaged_zip for the whole file.
  auto entries = run("this is not a zip file at all");
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(skipped.by_kind, (Counts{{"damaged_zip", 1}}));
}

TEST_F(ZipScan, CodePage437NamesAreReadAsText) {
  // A name without the UTF-8 flag is read as code page 437 and turned into UTF-8.
  auto entries = run(tn::test::simple_zip({{"caf\x82.pes", "c"}}));
  EXPECT_EQ(display_names(entries), std::vector<std::string>{"caf\xC3\xA9.pes"});
}

TEST(ZipFolders, ExtractionFolderIsTheHashOfThePath) {
  // The folder is named by 64 lowercase hex digits, the length of a SHA-256 hex digest; the same
  // ZIP path gives the same folder and another path a different one.
  fs::path a = zip_extract_dir("/base", "/some/x.zip");
  EXPECT_EQ(a, zip_extract_dir("/base", "/some/x.zip"));
  EXPECT_EQ(a.parent_path(), "/base");
  std::string name = a.filename();
  EXPECT_EQ(name.size(), 64u);
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, zip_extract_dir("/base", "/some/y.zip"));
  // Job folders join a fixed prefix and the job id under the given base.
  EXPECT_EQ(job_temp_dir("/t", "job1"), fs::path("/t/threadnest-import-job1"));
}

TEST(ZipFolders, PrivateTempFolderIsUnderTheCacheWithMode0700) {
  tn::test::Sandbox box;
  ::setenv("XDG_CACHE_HOME", box.root().c_str(), 1);
  // The folder lies under XDG_CACHE_HOME, which the test points at the sandbox; setenv changes the
  // whole process's environment, so it is unset at the end.
  fs::path temp = private_temp_dir();
  EXPECT_EQ(temp, box.root() / "com.threadnest.desktop" / "tmp");
  ASSERT_TRUE(make_private_folder(temp));
  // Only the owner may read, write or enter the folder.
  EXPECT_EQ(fs::status(temp).permissions() & fs::perms::all, fs::perms::owner_all);
  ::unsetenv("XDG_CACHE_HOME");
}

TEST(ZipFolders, IsZipPath) {
  tn::test::Sandbox box;
  box.write("Designs.ZIPX", "x");
  box.write("plain.pes", "x");
  fs::create_directories(box.path("Folder.zip"));
  // The extension check ignores case and takes .zipx as well; a folder with a .zip name and a
  // missing path are not ZIP paths.
  EXPECT_TRUE(is_zip_path(box.path("Designs.ZIPX")));
  EXPECT_FALSE(is_zip_path(box.path("plain.pes")));
  EXPECT_FALSE(is_zip_path(box.path("Folder.zip")));
  EXPECT_FALSE(is_zip_path(box.path("missing.zip")));
}

}  // namespace
}  // namespace tn::scan
