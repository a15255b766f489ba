// The load planner: designs, companions, extras, split folders, the naming rule and the walk of
// what is already on the drive.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "core/names/file_names.hpp"
#include "core/usb/plan_load.hpp"
#include "core/usb/usb_plan.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::usb {
namespace {

// Builds a plan item whose second field joins designer, project and folder with a \x01 byte
// between them; the project is also passed on its own, and extras use it as their folder name
// under Instructions.
PlanItem item(std::string name, std::string project = "p", std::string designer = "d", std::string folder = "f") {
  return PlanItem{std::move(name), designer + "\x01" + project + "\x01" + folder, project};
}

// A missing plan fails the test, and an empty UsbPlan is returned so the comparisons that follow
// fail instead of crashing.
UsbPlan plan(std::string_view profile, const std::vector<PlanItem>& items, bool split = false,
             const ExistingFiles& existing = {}, PlanFilter filter = {}) {
  auto p = build_plan(profile, items, split, existing, filter);
  EXPECT_TRUE(p.has_value());
  return p.value_or(UsbPlan{});
}

// Flattens placements, in placement order, into folder/name strings, with a bare name for the
// drive root.
std::vector<std::string> paths(const UsbPlan& p) {
  std::vector<std::string> out;
  for (const auto& pl : p.placements) out.push_back(pl.folder.empty() ? pl.name : pl.folder + "/" + pl.name);
  return out;
}

using Paths = std::vector<std::string>;

// Profile names match by case: "Brother" is unknown. plan_load reports an unknown profile as an
// invalid-kind error, not as an empty plan.
TEST(UsbPlan, UnknownProfileGivesNone) {
  EXPECT_FALSE(build_plan("Brother", {}, false, {}, {}).has_value());
  test::Sandbox sandbox;
  auto p = plan_load({}, "nope", false, sandbox.root(), {});
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is(UsbError::Kind::invalid));
}

TEST(UsbPlan, DesignsByProfileFormatsOrFilter) {
  const std::vector<PlanItem> items{item("Rosé Garden.PES"), item("tulip.dst"), item("leaf.jef"), item("notes.pdf")};
  const UsbPlan brother = plan("brother", items);
  // brother takes pes and dst; the accent is dropped and the extension lowercased, while jef and
  // pdf count as left out because extras are off by default.
  EXPECT_EQ(paths(brother), (Paths{"Rose Garden.pes", "tulip.dst"}));
  EXPECT_EQ(brother.left_out, 2u);
  EXPECT_EQ(brother.folders, (std::vector<FolderCount>{{"", 2}}));
  EXPECT_TRUE(brother.can_split);

  // A present but empty formats list makes every embroidery file a design.
  const UsbPlan all = plan("brother", items, false, {}, plan_filter(std::vector<std::string>{}, false));
  // The empty list admits jef, but notes.pdf is still left out since extras stay off.
  EXPECT_EQ(paths(all), (Paths{"Rose Garden.pes", "tulip.dst", "leaf.jef"}));
  const UsbPlan only = plan("brother", items, false, {}, plan_filter(std::vector<std::string>{"JEF"}, false));
  EXPECT_EQ(paths(only), (Paths{"leaf.jef"}));

  // janome: its design folder, never split, extras at the root's Instructions.
  const UsbPlan janome = plan("janome", items, true, {}, plan_filter(std::nullopt, true));
  // Split is asked for, yet designs stay in EMB/Embf; the pdf goes under Instructions and then the
  // project name.
  EXPECT_EQ(paths(janome), (Paths{"EMB/Embf/leaf.jef", "Instructions/p/notes.pdf"}));
  EXPECT_FALSE(janome.can_split);
  EXPECT_EQ(janome.extras, 1u);
  EXPECT_EQ(janome.left_out, 2u);  // pes and dst are embroidery but not janome's: never extras
}

TEST(UsbPlan, CompanionsFollowTheirDesign) {
  const std::vector<PlanItem> items{
      item("Tulip.exp"), item("tulip.INF"), item("TULIP.bmp"), item("tulip.inf", "other project"),
      item("rose.exp"),  item("ROSE.EXP"),  item("rose.inf"),
  };
  const UsbPlan p = plan("bernina", items);
  // Tulip's inf and bmp take the design's stem and a lowercased extension; rose.exp and ROSE.EXP
  // clash, so the second becomes ROSE-2 and rose.inf is placed again beside it as ROSE-2.inf.
  EXPECT_EQ(paths(p),
            (Paths{"Tulip.exp", "Tulip.inf", "Tulip.bmp", "rose.exp", "rose.inf", "ROSE-2.exp", "ROSE-2.inf"}));
  // index is the item's position in the input list, so item 6 (rose.inf) appears as both placement
  // 4 and placement 6.
  EXPECT_EQ(p.placements[5].index, 5u);
  EXPECT_EQ(p.placements[6].index, 6u);  // the same companion placed with both designs
  EXPECT_EQ(p.folders, (std::vector<FolderCount>{{"", 7}}));
  EXPECT_EQ(p.left_out, 1u);  // the inf of another project

  // "other" has no formats of its own: an embroidery bmp? No: bmp is a companion, so an
  // item that is both a design format and a companion is placed twice.
  const std::vector<PlanItem> twice{item("Tulip.exp"), item("TULIP.bmp")};
  // TULIP.bmp is placed once as Tulip's companion and once as a design in its own right, where it
  // clashes and takes -2; nothing is left out.
  const UsbPlan both = plan("bernina", twice, false, {}, plan_filter(std::vector<std::string>{"exp", "bmp"}, false));
  EXPECT_EQ(paths(both), (Paths{"Tulip.exp", "Tulip.bmp", "TULIP-2.bmp"}));
  EXPECT_EQ(both.left_out, 0u);
}

TEST(UsbPlan, NamesTakeTheNextFreeSuffix) {
  const std::string stem50(50, 'x');
  const std::vector<PlanItem> items{item("rose.pes", "a"), item("rose.pes", "b"), item("ROSE.pes", "c"),
                                    item(stem50 + ".pes"), item(stem50 + ".pes"), item("???.pes"),
                                    item("???.pes"),       item("abc.")};
  const ExistingFiles existing{{"", {"rose-2.pes"}}, {"Other", {"design.pes"}}};
  // The trailing "" in the formats admits "abc.", which loses its dot and has no extension; the
  // name held in Other does not affect names at the root.
  const UsbPlan p = plan("brother", items, false, existing, plan_filter(std::vector<std::string>{"pes", ""}, false));
  EXPECT_EQ(paths(p), (Paths{"rose.pes", "rose-3.pes", "ROSE-4.pes", std::string(40, 'x') + ".pes",
                             std::string(36, 'x') + "-2.pes", "design.pes", "design-2.pes", "abc"}));
}

TEST(UsbPlan, NamesWindowsKeepsForDevicesAreNotGiven) {
  const std::vector<PlanItem> items{item("CON.pes"), item("aux.PES"), item("Com1.dst"), item("lpt9.txt", "NUL"),
                                    item("prn", "Nul ")};
  const UsbPlan p = plan("brother", items, false, {}, plan_filter(std::nullopt, true));
  // Reserved device names are caught in any letter case, in file names and in project folders
  // alike, including "Nul " with its trailing space; design.dst keeps its plain name because its
  // extension differs from design.pes.
  EXPECT_EQ(paths(p), (Paths{"design.pes", "design-2.pes", "design.dst", "Instructions/design/design.txt",
                             "Instructions/design/design"}));
}

TEST(UsbPlan, SuffixesHaveNoUpperBound) {
  std::vector<PlanItem> items(1001, item(std::string(40, 'y') + ".pes"));
  const UsbPlan p = plan("brother", items);
  // The thousand-and-first copy still gets a name: the stem is cut to 36 characters and -1001 is
  // added.
  EXPECT_EQ(p.placements.back().name, std::string(36, 'y') + "-1001.pes");
}

TEST(UsbPlan, CaseFoldedFoldersAndNamesClash) {
  // FAT sees one folder and one name where the letter case differs.
  const ExistingFiles existing{{"emb/embf", {"rose.jef"}}, {"INSTRUCTIONS/p", {"notes.pdf"}}};
  const std::vector<PlanItem> items{item("Rose.JEF"), item("Notes.PDF")};
  const UsbPlan p = plan("janome", items, false, existing, plan_filter(std::nullopt, true));
  // The drive's emb/embf and INSTRUCTIONS/p match the planned folders regardless of case, so the
  // names found there are taken and both files get -2.
  EXPECT_EQ(paths(p), (Paths{"EMB/Embf/Rose-2.jef", "Instructions/p/Notes-2.pdf"}));
}

TEST(UsbPlan, ExtrasNamingAndFolders) {
  const std::vector<PlanItem> items{item("Read me.txt", "  "), item(".txt", "Spring & Summer"),
                                    item("a.b/../../../etc", "???"), item("photo.JPG", "p"), item("stitch.dst", "p")};
  const UsbPlan p = plan("bernina", items, false, {}, plan_filter(std::nullopt, true));
  EXPECT_EQ(paths(p), (Paths{"Instructions/Read me.txt", "Instructions/Spring and Summer/txt",
                             "Instructions/design/a_b", "Instructions/p/photo.jpg"}));
  EXPECT_EQ(p.extras, 4u);
  EXPECT_EQ(p.left_out, 1u);  // a dst is embroidery but not bernina's
  // folders lists only folders that receive designs; extras add none.
  EXPECT_TRUE(p.folders.empty());
}

TEST(UsbPlan, OverLimitAndSplitting) {
  std::vector<PlanItem> items;
  for (int i = 0; i < 60; ++i) {
    items.push_back(item("d" + std::to_string(i) + ".exp"));
    items.push_back(item("d" + std::to_string(i) + ".inf"));
  }
  const UsbPlan flat = plan("bernina", items);
  EXPECT_TRUE(flat.over_limit);
  // 60 designs with 60 companions make 120 root entries, more than a folder may hold.
  EXPECT_EQ(flat.folders, (std::vector<FolderCount>{{"", 120}}));

  const UsbPlan split = plan("bernina", items, true);
  // Split fills Designs 1 to 100 entries and puts the remaining 20 in Designs 2.
  EXPECT_EQ(split.folders, (std::vector<FolderCount>{{"Designs 1", 100}, {"Designs 2", 20}}));

  // Files already in the numbered folders count; folders are never revisited.
  const ExistingFiles existing{{"Designs 1", {}}};
  // Designs 1 already holds 99 files, so the first group (d0.exp and d0.inf, two files) would make
  // 101; the load therefore starts in Designs 2, and Designs 1 is not listed.
  ExistingFiles full;
  for (int i = 0; i < 99; ++i) full["Designs 1"].insert("old" + std::to_string(i) + ".exp");
  const UsbPlan after = plan("bernina", items, true, full);
  EXPECT_EQ(after.placements[0].folder, "Designs 2");
  EXPECT_EQ(after.folders.front().path, "Designs 2");

  // Split asked for but not over the limit: no split.
  const std::vector<PlanItem> few{item("a.exp")};
  // A single file stays at the root even with split asked for.
  EXPECT_EQ(plan("bernina", few, true).placements[0].folder, "");
  // janome never splits.
  std::vector<PlanItem> jefs(150, item("x.jef"));
  // 150 jef files go over the limit but all stay in EMB/Embf.
  const UsbPlan janome = plan("janome", jefs, true);
  EXPECT_TRUE(janome.over_limit);
  EXPECT_EQ(janome.folders, (std::vector<FolderCount>{{"EMB/Embf", 150}}));
}

TEST(UsbPlan, InstructionsEntryCountsAtTheRoot) {
  std::vector<PlanItem> items(100, item("x.pes"));
  items.push_back(item("notes.pdf"));
  // 100 designs fill the root exactly, which is not over the limit.
  EXPECT_FALSE(plan("brother", items).over_limit);
  // With extras on, the new Instructions folder is a 101st root entry.
  EXPECT_TRUE(plan("brother", items, false, {}, plan_filter(std::nullopt, true)).over_limit);
  const ExistingFiles seen{{"instructions/old", {"a.pdf"}}};
  // An existing instructions folder, matched regardless of case, adds no new root entry, so the
  // count stays at 100.
  EXPECT_FALSE(plan("brother", items, false, seen, plan_filter(std::nullopt, true)).over_limit);
  // An empty selection is over the limit only when the folder already is.
  ExistingFiles crowded;
  for (int i = 0; i < 101; ++i) crowded[""].insert(std::to_string(i) + ".pes");
  // 101 files already at the root make even an empty plan over the limit.
  EXPECT_TRUE(plan("brother", {}, false, crowded).over_limit);
  EXPECT_FALSE(plan("brother", {}).over_limit);
}

TEST(UsbPlan, GroupLargerThanAFolderStaysInTheCurrentOne) {
  data::UsbProfiles rules = data::usb_profiles();
  rules.folder_entry_limit = 2;
  std::vector<PlanItem> items{item("a.exp"), item("a.inf"), item("a.bmp"), item("b.exp")};
  // With a limit of 2, group a has three files and fits no folder, so it stays whole in Designs 1;
  // that folder is then full and b.exp opens Designs 2.
  const auto p = build_plan("bernina", items, true, {}, {}, rules);
  ASSERT_TRUE(p);
  EXPECT_EQ(paths(*p), (Paths{"Designs 1/a.exp", "Designs 1/a.inf", "Designs 1/a.bmp", "Designs 2/b.exp"}));
}

TEST(UsbPlan, NextExtraSkipsClaimedAndEmbroidery) {
  const std::vector<PlanItem> items{item("a.pes"), item("b.pdf"), item("c.dst"), item("d")};
  const std::vector<bool> claimed{true, false, false, false};
  std::size_t position = 0;
  // Each call advances position past the returned index: a.pes is claimed, b.pdf is returned,
  // c.dst is skipped as embroidery, and d, having no extension, is returned.
  EXPECT_EQ(next_extra(items, claimed, position), 1u);
  EXPECT_EQ(next_extra(items, claimed, position), 3u);
  EXPECT_EQ(next_extra(items, claimed, position), std::nullopt);
}

TEST(UsbPlan, WalkSeesFourLevelsAndNoLinks) {
  test::Sandbox sandbox;
  const auto root = sandbox.path("drive");
  sandbox.write("drive/Rose.PES", "x");
  sandbox.write("drive/a/b/c/four.pes", "x");
  sandbox.write("drive/a/b/c/d/five.pes", "x");
  sandbox.write("elsewhere/linked.pes", "x");
  std::filesystem::create_directory_symlink(sandbox.path("elsewhere"), root / "link");
  std::filesystem::create_symlink(sandbox.path("elsewhere/linked.pes"), root / "file-link.pes");
  std::filesystem::create_directories(root / "empty");
  const ExistingFiles seen = existing_files(root);
  // Names are lowercased; a/b/c/four.pes is within the walk but a/b/c/d/five.pes is not; linked
  // folders and linked files are skipped, and an empty folder adds no entry.
  EXPECT_EQ(seen, (ExistingFiles{{"", {"rose.pes"}}, {"a/b/c", {"four.pes"}}}));

  // The root itself is followed when it is a link; an unreadable root is an empty drive.
  std::filesystem::create_directory_symlink(root, sandbox.path("root-link"));
  EXPECT_EQ(existing_files(sandbox.path("root-link")), seen);
  EXPECT_TRUE(existing_files(sandbox.path("missing")).empty());

  std::vector<api::UsbItem> items(2);
  items[0].name = "ROSE.pes";
  items[1].name = "five.pes";
  // plan_load walks the drive itself: ROSE.pes clashes with rose.pes and takes -2, while five.pes,
  // lying deeper than the walk reaches, is free.
  auto p = plan_load(items, "brother", false, root, {});
  ASSERT_TRUE(p);
  EXPECT_EQ(paths(*p), (Paths{"ROSE-2.pes", "five.pes"}));
}

TEST(UsbPlan, NamesHeldByFoldersAndLinksAreNotGiven) {
  // They are no files: they take no room, but no file can take their names either.
  ExistingFiles crowded;
  for (int i = 0; i < 97; ++i) crowded[""].insert(std::to_string(i) + ".pes");
  const ExistingFiles taken{{"", {"rose.pes", "tulip.pes", "tulip-2.pes"}}, {"instructions/p", {"notes.pdf"}}};
  const std::vector<PlanItem> items{item("ROSE.PES"), item("Tulip.pes"), item("Notes.pdf")};
  const auto p =
      build_plan("brother", items, false, crowded, plan_filter(std::nullopt, true), data::usb_profiles(), taken);
  ASSERT_TRUE(p);
  // rose.pes is taken, so ROSE gets -2; tulip and tulip-2 are both taken, so Tulip gets -3;
  // notes.pdf is taken in instructions/p, so the pdf gets -2.
  EXPECT_EQ(paths(*p), (Paths{"ROSE-2.pes", "Tulip-3.pes", "Instructions/p/Notes-2.pdf"}));
  EXPECT_FALSE(p->over_limit);  // 97 files, 2 designs and the new Instructions folder: 100

  test::Sandbox sandbox;
  const auto root = sandbox.path("drive");
  std::filesystem::create_directories(root / "Rose.pes");
  std::filesystem::create_directories(root / "a/b/c/Deep.pes");
  std::filesystem::create_symlink(sandbox.path("elsewhere"), root / "link.pes");
  sandbox.write("drive/file.pes", "x");
  // drive_names lists regular files under files; folders and links, including a link whose target
  // does not exist, go under others, lowercased and listed for each folder level.
  const DriveNames names = drive_names(root);
  EXPECT_EQ(names.files, (ExistingFiles{{"", {"file.pes"}}}));
  EXPECT_EQ(
      names.others,
      (ExistingFiles{{"", {"rose.pes", "a", "link.pes"}}, {"a", {"b"}}, {"a/b", {"c"}}, {"a/b/c", {"deep.pes"}}}));
}

TEST(UsbPlan, SameInputSamePlan) {
  std::vector<PlanItem> items;
  for (int i = 0; i < 300; ++i) items.push_back(item("n" + std::to_string(i % 7) + (i % 3 ? ".exp" : ".inf")));
  // Two builds from the same 300 items with repeated names must compare equal, so the plan does
  // not depend on anything but its input.
  EXPECT_EQ(plan("bernina", items, true), plan("bernina", items, true));
}

}  // namespace
}  // namespace tn::usb
