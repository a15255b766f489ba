/*
 * Checks the four embedded data files. Each accessor's record is compared with the values as
 * delivered, and the strict reader's faults are checked for texts edited from the delivered ones.
 * Helpers take the embedded text, replace one piece of it, and pass it to the reader that matches
 * the file name, turning an UnexpectedFailure into its message. OnceRecord is tested directly with
 * counting loaders, both for a failed first load and for two threads making the first call
 * together. The last test parses the raw JSON tree to check keys the typed records do not hold.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/data/embedded.hpp"
#include "core/data/import_formats.hpp"
#include "core/data/import_rules.hpp"
#include "core/data/once_record.hpp"
#include "core/data/usb_profiles.hpp"
#include "core/data/usb_sweep.hpp"
#include "core/json/strict_reader.hpp"
#include "core/unexpected_failure.hpp"

namespace data = tn::data;
using Texts = std::vector<std::string>;

namespace {

// Copies the embedded text into a std::string so callers can edit it or append to it.
std::string delivered(std::string_view file) { return std::string(data::embedded::file_text(file)); }

// The delivered text with one piece replaced; the piece must be there.
std::string edited(std::string_view file, std::string_view from, std::string_view to) {
  std::string text = delivered(file);
  // Only the first occurrence is replaced, so each `from` piece must be written so that it picks
  // out the spot meant.
  auto at = text.find(from);
  // EXPECT rather than ASSERT: a missing piece is reported, and the text comes back unedited.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Reads a text as the named file into its record, giving the fault text or "read".
std::string read_fault(std::string_view file, const std::string& text) {
  // The result of a successful read is discarded. Only whether it throws matters here.
  try {
    // File names are compared one by one, so a name that matches none of the four constants falls
    // through and gives "read".
    if (file == data::kImportFormatsFile) data::read_import_formats(file, text);
    if (file == data::kImportRulesFile) data::read_import_rules(file, text);
    if (file == data::kUsbProfilesFile) data::read_usb_profiles(file, text);
    if (file == data::kUsbSweepFile) data::read_usb_sweep(file, text);
  } catch (const tn::UnexpectedFailure& failure) {
    // Only UnexpectedFailure is turned into text. Any other exception escapes and fails the test
    // that called this.
    return failure.what();
  }
  return "read";
}

}  // namespace

TEST(DataFiles, ImportFormatsAsDelivered) {
  const auto& f = data::import_formats();
  // Indexed by the FileKind's numeric value, so this list follows the enum's order, not the order
  // kFileKinds yields. The counts add up to 80 extensions in all.
  const std::size_t sizes[] = {38, 2, 12, 11, 5, 6, 1, 4, 1};
  for (auto kind : data::kFileKinds) {
    EXPECT_EQ(f.of(kind).size(), sizes[static_cast<std::size_t>(kind)]) << data::file_kind_key(kind);
  }
  EXPECT_EQ(f.of(data::FileKind::Embroidery).front(), "10o");
  EXPECT_EQ(f.of(data::FileKind::Embroidery).back(), "zxy");
  EXPECT_EQ(f.of(data::FileKind::Companion), (Texts{"inf", "bmp"}));
  EXPECT_EQ(f.of(data::FileKind::Cut),
            (Texts{"svg", "dxf", "eps", "lbrn", "lbrn2", "ai", "cdr", "plt", "hpgl", "studio", "studio3", "fcm"}));
  EXPECT_EQ(f.of(data::FileKind::ThreeD),
            (Texts{"stl", "3mf", "obj", "amf", "gcode", "bgcode", "step", "stp", "scad", "ply", "f3d"}));
  EXPECT_EQ(f.of(data::FileKind::Image), (Texts{"png", "jpg", "jpeg", "webp", "gif"}));
  EXPECT_EQ(f.of(data::FileKind::Document), (Texts{"pdf", "txt", "doc", "docx", "rtf", "md"}));
  EXPECT_EQ(f.of(data::FileKind::Video), (Texts{"mp4"}));
  EXPECT_EQ(f.of(data::FileKind::Font), (Texts{"ttf", "otf", "woff", "woff2"}));
  EXPECT_EQ(f.of(data::FileKind::Data), (Texts{"csv"}));
  // No extension stands in two groups, and all are lower case.
  std::vector<std::string> all;
  // Every group is flattened into one list and sorted, so adjacent_find finds a repeat both inside
  // one group and across two groups.
  for (const auto& group : f.groups) all.insert(all.end(), group.begin(), group.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  for (const auto& ext : all) {
    // Only ASCII 'A' to 'Z' count as upper case here.
    EXPECT_EQ(std::count_if(ext.begin(), ext.end(), [](char c) { return c >= 'A' && c <= 'Z'; }), 0) << ext;
  }
}

TEST(DataFiles, ImportRulesAsDelivered) {
  const auto& r = data::import_rules();
  EXPECT_EQ(r.max_files_per_job, 100000u);
  EXPECT_EQ(r.archive.max_depth, 3u);
  EXPECT_EQ(r.archive.max_ratio, 100u);
  EXPECT_EQ(r.archive.ratio_floor_bytes, 1000000u);
  EXPECT_EQ(r.archive.max_unpacked_bytes, 10000000000u);
  EXPECT_EQ(r.archive.max_inner_zip_bytes, 2000000000u);
  EXPECT_EQ(r.junk.folders, (Texts{"__macosx", ".spotlight-v100", ".trashes", ".fseventsd", ".temporaryitems"}));
  EXPECT_EQ(r.junk.files, (Texts{".ds_store", "thumbs.db", "ehthumbs.db", "desktop.ini"}));
  EXPECT_EQ(r.junk.file_prefixes, (Texts{"._"}));
  EXPECT_EQ(r.other_archives.extensions, (Texts{"7z", "rar"}));
  EXPECT_EQ(r.other_archives.part_letters, (Texts{"r"}));
}

TEST(DataFiles, UsbProfilesAsDelivered) {
  const auto& u = data::usb_profiles();
  EXPECT_EQ(u.fat32_setup_bytes, 34359738368u);
  EXPECT_EQ(u.label.default_label, "THREADNEST");
  EXPECT_EQ(u.label.max_length, 11u);
  EXPECT_EQ(u.folder_entry_limit, 100u);
  EXPECT_EQ(u.file_name.max_stem_length, 40u);

  struct Expected {
    const char* id;
    const char* name;
    Texts formats;
    Texts skeleton;
    const char* design_folder;
    bool subfolders;
    std::uint64_t recommended_max_bytes;
    bool exp_companions;
  };
  // Listed in the order the profiles stand in the file, because they are matched by index below.
  const Expected expected[] = {
      {"brother", "Brother / Baby Lock", {"pes", "phc", "dst"}, {}, "", true, 34359738368u, false},
      {"janome", "Janome / elna", {"jef", "jpx"}, {"EMB", "EMB/Embf"}, "EMB/Embf", false, 17179869184u, false},
      {"bernina", "Bernina", {"exp", "art"}, {}, "", true, 34359738368u, true},
      {"husqvarna", "Husqvarna Viking / Pfaff", {"vp3", "vip", "hus", "pcs", "shv"}, {}, "", true, 34359738368u, false},
      {"singer", "Singer", {"xxx", "pes", "dst"}, {}, "", true, 34359738368u, false},
      {"commercial", "Commercial (Tajima / DST)", {"dst", "dsb", "tbf"}, {}, "", true, 34359738368u, false},
      {"other", "Other", {}, {}, "", true, 34359738368u, true},
  };
  // ASSERT, so the loop below never indexes past either list.
  ASSERT_EQ(u.profiles.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& p = u.profiles[i];
    const auto& e = expected[i];
    SCOPED_TRACE(e.id);
    EXPECT_EQ(p.id, e.id);
    EXPECT_EQ(p.name, e.name);
    EXPECT_EQ(p.formats, e.formats);
    EXPECT_EQ(p.skeleton, e.skeleton);
    EXPECT_EQ(p.design_folder, e.design_folder);
    EXPECT_EQ(p.subfolders, e.subfolders);
    EXPECT_EQ(p.recommended_max_bytes, e.recommended_max_bytes);
    // The profiles flagged here must have exactly one companion entry, keyed "exp". All others
    // must have none.
    if (e.exp_companions) {
      ASSERT_EQ(p.companions.size(), 1u);
      EXPECT_EQ(p.companions.at("exp"), (Texts{"inf", "bmp"}));
    } else {
      EXPECT_TRUE(p.companions.empty());
    }
    if (p.id != "janome") {
      EXPECT_TRUE(p.model_limits.empty());
    }
  }
  // Index 1 is the janome profile in the table above, the only one with model limits. They are
  // checked in file order.
  const auto& limits = u.profiles[1].model_limits;
  ASSERT_EQ(limits.size(), 4u);
  const std::pair<const char*, std::uint64_t> models[] = {{"Janome MC15000", 17179869184u},
                                                          {"Janome MC12000", 4294967296u},
                                                          {"elna 900", 4294967296u},
                                                          {"Janome MC11000", 2147483648u}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(limits[i].model, models[i].first);
    EXPECT_EQ(limits[i].max_bytes, models[i].second);
  }
}

TEST(DataFiles, UsbSweepAsDelivered) {
  const auto& s = data::usb_sweep();
  EXPECT_EQ(s.files, (Texts{".DS_Store", "Thumbs.db", "ehthumbs.db", "desktop.ini", ".localized", ".VolumeIcon.icns",
                            ".apdisk"}));
  EXPECT_EQ(s.file_prefixes, (Texts{"._"}));
  EXPECT_EQ(s.folders, (Texts{".Trashes", ".Spotlight-V100", ".fseventsd", ".TemporaryItems", ".DocumentRevisions-V100",
                              "__MACOSX"}));
  EXPECT_EQ(s.folder_contents_only, (Texts{"System Volume Information"}));
}

TEST(DataFiles, AccessorsReturnTheOneRecord) {
  // Each accessor must hand back the same object on every call, not a fresh parse.
  EXPECT_EQ(&data::import_formats(), &data::import_formats());
  EXPECT_EQ(&data::import_rules(), &data::import_rules());
  EXPECT_EQ(&data::usb_profiles(), &data::usb_profiles());
  EXPECT_EQ(&data::usb_sweep(), &data::usb_sweep());
}

TEST(DataFiles, BrokenTextsFailWithTheFileNameEveryTime) {
  struct Case {
    std::string_view file;
    std::string text;
    std::string reason;
  };
  const std::string_view formats = data::kImportFormatsFile;
  const std::string_view rules = data::kImportRulesFile;
  const std::string_view profiles = data::kUsbProfilesFile;
  const std::string_view sweep = data::kUsbSweepFile;
  // Each case is the delivered text with one small edit, plus a piece of the expected message. The
  // message pieces show that duplicate keys are refused even for "$comment" and "version", that
  // 100.0, 1e2 and -1 are all refused for an unsigned field, and that an empty text is a syntax
  // error.
  const Case cases[] = {
      {formats, edited(formats, ",\n  \"data\": [\"csv\"]", ""), "missing field `data`"},
      {formats, edited(formats, "\"video\": [\"mp4\"]", "\"video\": \"mp4\""),
       "invalid type: string \"mp4\", expected a sequence"},
      {rules, edited(rules, "\"maxRatio\": 100,", "\"maxRatio\": 100, \"maxRatio\": 100,"),
       "duplicate field `maxRatio`"},
      {rules, edited(rules, "\"maxRatio\": 100,", "\"maxRatio\": 100.0,"),
       "invalid type: floating point `100.0`, expected u64"},
      {rules, edited(rules, "\"maxRatio\": 100,", "\"maxRatio\": -1,"), "invalid value: integer `-1`, expected u64"},
      {rules, edited(rules, "\"maxRatio\": 100,", "\"maxRatio\": 1e2,"),
       "invalid type: floating point `1e2`, expected u64"},
      {rules, delivered(rules) + "word", "trailing characters"},
      {rules, edited(rules, "\"version\": 1,", "\"version\": 1, \"version\": 2,"), "duplicate field `version`"},
      {rules, edited(rules, "\"$comment\": \"Limits", "\"$comment\": \"x\", \"$comment\": \"Limits"),
       "duplicate field `$comment`"},
      {profiles,
       edited(profiles, "\"modelLimits\": [],\n      \"companions\": {},\n      \"notes\": \"Brother",
              "\"companions\": {},\n      \"notes\": \"Brother"),
       "missing field `modelLimits`"},
      {profiles, edited(profiles, "\"subfolders\": true", "\"subfolders\": 1"),
       "invalid type: integer `1`, expected a boolean"},
      {profiles, edited(profiles, "\"maxBytes\": 2147483648", "\"maxBytes\": null"),
       "invalid type: null, expected u64"},
      {profiles, edited(profiles, "\"default\": \"THREADNEST\",", ""), "missing field `default`"},
      {profiles,
       edited(profiles, "\"companions\": { \"exp\": [\"inf\", \"bmp\"] }", "\"companions\": { \"exp\": [1] }"),
       "invalid type: integer `1`, expected a string"},
      {sweep, edited(sweep, "{", "["), "syntax error"},
      {sweep, "", "syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const std::string prefix = std::string(c.file) + ": ";
    std::string first = read_fault(c.file, c.text);
    EXPECT_TRUE(first.starts_with(prefix)) << first;
    EXPECT_NE(first.find(c.reason), std::string::npos) << first;
    EXPECT_NE(first.find(" at line "), std::string::npos) << first;
    // A second read of the same text must give exactly the same message, so nothing from the first
    // failure is kept.
    EXPECT_EQ(read_fault(c.file, c.text), first);
  }
}

TEST(DataFiles, AFailedFirstUseIsNotKept) {
  int loads = 0;
  // 100.0 is refused for an unsigned field, so every load through this record throws.
  const std::string broken = edited(data::kImportRulesFile, "\"maxRatio\": 100,", "\"maxRatio\": 100.0,");
  data::OnceRecord<data::ImportRules> record([&] {
    ++loads;
    return data::read_import_rules(data::kImportRulesFile, broken);
  });
  std::string texts[2];
  for (auto& text : texts) {
    try {
      record.get();
    } catch (const tn::UnexpectedFailure& failure) {
      text = failure.what();
    }
  }
  // Two loads for two get() calls: a throwing loader leaves the record empty, and the next call
  // runs the loader again.
  EXPECT_EQ(loads, 2);
  EXPECT_TRUE(texts[0].starts_with("import-rules.json: invalid type: floating point `100.0`")) << texts[0];
  EXPECT_EQ(texts[0], texts[1]);
}

TEST(DataFiles, NotesVersionsAndNewKeysChangeNothing) {
  // The version value is not checked against 1, and an unknown nested key is skipped whatever it
  // holds. Only duplicate or missing known keys fail.
  auto text = edited(data::kImportRulesFile, "\"version\": 1,", "\"version\": 7, \"note\": {\"a\": [1, null]},");
  auto rules = data::read_import_rules(data::kImportRulesFile, text);
  EXPECT_EQ(rules.archive.max_ratio, data::import_rules().archive.max_ratio);

  auto with_note =
      edited(data::kUsbProfilesFile, "\"icon\": \"brother\",", "\"icon\": \"brother\", \"notes2\": \"x\",");
  auto profiles = data::read_usb_profiles(data::kUsbProfilesFile, with_note);
  EXPECT_EQ(profiles.profiles.front().formats, data::usb_profiles().profiles.front().formats);
}

TEST(DataFiles, ValuesAreStoredAsWritten) {
  auto text = edited(data::kImportRulesFile, "\"thumbs.db\"", "\"Thumbs.DB\"");
  // Index 1 is where "thumbs.db" stands in junk.files. The reader keeps the case as written, with
  // no lowercasing.
  EXPECT_EQ(data::read_import_rules(data::kImportRulesFile, text).junk.files[1], "Thumbs.DB");
}

TEST(DataFiles, ACompanionKeyWrittenTwiceKeepsTheLaterList) {
  auto text = edited(data::kUsbProfilesFile, "\"companions\": { \"exp\": [\"inf\", \"bmp\"] }",
                     "\"companions\": { \"exp\": [\"inf\", \"bmp\"], \"exp\": [\"bmp\"] }");
  auto profiles = data::read_usb_profiles(data::kUsbProfilesFile, text);
  // Profile index 2 is the bernina profile, the one with an "exp" companion entry.
  EXPECT_EQ(profiles.profiles[2].companions.at("exp"), (Texts{"bmp"}));
}

TEST(DataFiles, TwoThreadsMakingTheFirstCallTogetherGetOneRecordParsedOnce) {
  // Fresh records each round, so that the first call really is shared by both threads.
  for (int round = 0; round < 200; ++round) {
    // Atomic, because the loader may run on either thread.
    std::atomic<int> loads = 0;
    data::OnceRecord<data::ImportRules> record([&] {
      ++loads;
      return data::read_import_rules(data::kImportRulesFile, data::embedded::file_text(data::kImportRulesFile));
    });
    // A barrier of two releases both threads together, which makes the two first get() calls as
    // likely as possible to overlap.
    std::barrier start(2);
    const data::ImportRules* seen[2] = {nullptr, nullptr};
    std::jthread a([&] {
      start.arrive_and_wait();
      seen[0] = &record.get();
    });
    std::jthread b([&] {
      start.arrive_and_wait();
      seen[1] = &record.get();
    });
    // Both threads are joined before `seen` is read, so their writes are visible here.
    a.join();
    b.join();
    // ASSERT stops at the first failing round instead of reporting the same fault up to 200 times.
    ASSERT_EQ(loads.load(), 1);
    ASSERT_EQ(seen[0], seen[1]);
    ASSERT_EQ(seen[0]->max_files_per_job, 100000u);
  }
}

TEST(DataFiles, KeysWeDoNotReadAreDelivered) {
  // The files are shared with the web application and the help pages, which read these keys.
  auto tree = [](std::string_view file) { return tn::json::to_nlohmann(*tn::json::parse(delivered(file))); };
  for (auto file : {data::kImportFormatsFile, data::kImportRulesFile, data::kUsbProfilesFile, data::kUsbSweepFile}) {
    auto t = tree(file);
    EXPECT_TRUE(t.at("$comment").is_string()) << file;
    EXPECT_EQ(t.at("version"), 1) << file;
  }
  auto rules = tree(data::kImportRulesFile);
  // "$maxFilesPerJob" sits beside the numeric key it describes, and must be a string.
  EXPECT_TRUE(rules.at("$maxFilesPerJob").is_string());
  for (const char* nested : {"archive", "junk", "otherArchives"}) {
    EXPECT_TRUE(rules.at(nested).at("$comment").is_string()) << nested;
  }

  auto profiles = tree(data::kUsbProfilesFile);
  EXPECT_EQ(profiles.at("fileSystem"), "FAT32");
  EXPECT_EQ(profiles.at("partitionStyle"), "MBR");
  EXPECT_EQ(profiles.at("label").at("pattern"), "^[A-Z0-9_-]{1,11}$");
  EXPECT_EQ(profiles.at("fileName").at("asciiOnly"), true);
  EXPECT_EQ(profiles.at("fileName").at("allowed"), "A-Za-z0-9 _-");
  const std::pair<const char*, const char*> notes[] = {
      {"brother",
       "Brother recommends FAT32 drives of 32 GB or less. Designs go in the top of the drive or one folder "
       "down."},
      {"janome",
       "Janome and elna machines look for designs in the EMB folder, inside Embf. The MC15000 and MC14000 "
       "also read the top of the drive."},
      {"bernina",
       "A Bernina .exp design travels with its .inf and .bmp files. Extra or hidden files on the drive can "
       "make the machine restart."},
      {"husqvarna", "Husqvarna Viking and Pfaff machines read .vp3 designs from the top of the drive or a folder."},
      {"singer", "Most Singer machines read .xxx designs; some newer models also read .pes and .dst."},
      {"commercial", "Commercial machines read .dst designs. Keep the drive small and the folders shallow."},
      {"other", "Every design format is copied. Check your machine's manual for the format it reads."},
  };
  const auto& list = profiles.at("profiles");
  ASSERT_EQ(list.size(), std::size(notes));
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].at("id"), notes[i].first);
    // Every profile's icon name equals its id.
    EXPECT_EQ(list[i].at("icon"), list[i].at("id"));
    EXPECT_EQ(list[i].at("notes"), notes[i].second);
  }
}
