/*
 * Tests for find_install_root and install_package, which unpack a .tar.gz package into
 * versions/<version> below an install root and switch the relative `current` link to it. Each test
 * starts from a root holding versions/1.3.0 with an executable program and `current` pointing at
 * it. The packages are built in memory with libarchive so that hostile entries can be made. The
 * tests check that refused packages leave the tree's listing unchanged, that names and link chains
 * cannot lead out of the tree, that size, entry and name limits hold, that modes ignore the umask,
 * and that staging leftovers are cleared. They also check, through the InstallSeams step hook,
 * that each step is made durable in order, so a kill at any step leaves `current` on a whole
 * version.
 */
#include "core/update/package_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include "tests/support/package_names.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::update {
namespace {
namespace fs = std::filesystem;

// One archive entry to write. type is a libarchive file type, content is used only for regular
// files, link only for symlinks, and perm for every entry.
struct Entry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string content;
  std::string link;  // for AE_IFLNK
  mode_t perm = 0644;
};

// A .tar.gz made in memory, so that entries no tar tool would write can be tried.
std::vector<std::uint8_t> make_package(const std::vector<Entry>& entries) {
  // A 1 MiB buffer that all packages in these tests fit in. archive_write_open_memory sets used to
  // the bytes written, and the vector is cut to that size at the end.
  std::vector<std::uint8_t> out(1 << 20);
  std::size_t used = 0;
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  // The restricted pax format can carry names longer than plain ustar allows, which the
  // name-length cases need.
  archive_write_set_format_pax_restricted(writer);
  EXPECT_EQ(archive_write_open_memory(writer, out.data(), out.size(), &used), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    if (e.type == AE_IFREG) archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    // Character devices get a device number so the header is complete. The installer is expected
    // to refuse them regardless of the number.
    if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, 0x0103);
    EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << e.name;
    // Data is written only for regular files, matching the size set in their header.
    if (e.type == AE_IFREG) archive_write_data(writer, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the gzip stream into the buffer before used is read.
  archive_write_close(writer);
  archive_write_free(writer);
  out.resize(used);
  return out;
}

// Shorthand builders: files default to 0644, folders are 0755, links are 0777, and special entries
// keep 0644 with the given type.
Entry file(std::string name, std::string content, mode_t perm = 0644) {
  return Entry{std::move(name), AE_IFREG, std::move(content), {}, perm};
}
Entry folder(std::string name) { return Entry{std::move(name), AE_IFDIR, {}, {}, 0755}; }
Entry link(std::string name, std::string target) {
  return Entry{std::move(name), AE_IFLNK, {}, std::move(target), 0777};
}
Entry special(std::string name, mode_t type) { return Entry{std::move(name), type, {}, {}, 0644}; }

using tn::test::read_file;

class PackageInstall : public ::testing::Test {
 protected:
  // Lays out versions/1.3.0/bin with an executable "old program" and a relative `current` link to
  // versions/1.3.0, the layout the tests treat as an install root.
  void SetUp() override {
    root_ = box_.path("install");
    fs::create_directories(root_ / "versions/1.3.0/bin");
    box_.write("install/versions/1.3.0/bin/threadnest_desktop", "old program");
    fs::permissions(root_ / "versions/1.3.0/bin/threadnest_desktop", fs::perms(0755));
    // The link text is relative, so read_symlink gives back exactly "versions/1.3.0", and tests
    // compare against that text.
    fs::create_directory_symlink("versions/1.3.0", root_ / "current");
  }

  // Everything below the root, to show that a refused package changed nothing.
  std::vector<std::string> listing() const {
    // recursive_directory_iterator does not descend through the `current` link, so it is listed
    // once. Names are made relative and sorted; contents are not compared.
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root_))
      names.push_back(fs::relative(e.path(), root_).string());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::Sandbox box_;
  fs::path root_;
};

TEST_F(PackageInstall, FindsTheRootOfAnInstallTree) {
  // Found from the program path inside versions/1.3.0. A build folder and a path under
  // versions/latest give no root.
  EXPECT_EQ(find_install_root(root_ / "versions/1.3.0/bin/threadnest_desktop"), root_);
  EXPECT_FALSE(find_install_root(box_.path("build/app/threadnest_desktop")));
  EXPECT_FALSE(find_install_root(root_ / "versions/latest/bin/threadnest_desktop"));
  // Without `current`, the same layout is no longer taken as an install root.
  fs::remove(root_ / "current");
  EXPECT_FALSE(find_install_root(root_ / "versions/1.3.0/bin/threadnest_desktop"));
}

TEST_F(PackageInstall, InstallsANewVersionAndSwitchesCurrent) {
  // Two links inside the package: one beside its target, and one that climbs two folders up from
  // share/threadnest to reach bin.
  auto package = make_package({folder("bin"), file("bin/threadnest_desktop", "new program", 0755),
                               file("share/threadnest/readme.txt", "hello"), link("bin/tn", "threadnest_desktop"),
                               link("share/threadnest/up", "../../bin/threadnest_desktop")});
  // Arguments are the root, the version folder to create, the package bytes and the program name
  // looked for under bin. The result is the program's path through `current`.
  auto program = install_package(root_, "1.4.0", package, "threadnest_desktop");
  ASSERT_TRUE(program) << program.error().text();
  EXPECT_EQ(*program, root_ / "current/bin/threadnest_desktop");
  EXPECT_EQ(read_file(*program), "new program");
  // `current` now holds relative text naming the new version, like the link SetUp made.
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "versions/1.4.0");
  EXPECT_EQ(read_file(root_ / "versions/1.4.0/share/threadnest/readme.txt"), "hello");
  // Reading through the up link returns the program, so relative links resolve inside the new
  // tree.
  EXPECT_EQ(read_file(root_ / "versions/1.4.0/share/threadnest/up"), "new program");
  // The running version stays as it was, and no staging folder is left.
  EXPECT_EQ(read_file(root_ / "versions/1.3.0/bin/threadnest_desktop"), "old program");
  // Staging folders start with a dot, so no dot-named entry may remain under versions.
  for (const auto& e : fs::directory_iterator(root_ / "versions")) EXPECT_NE(e.path().filename().string()[0], '.');
  EXPECT_EQ(find_install_root(root_ / "versions/1.4.0/bin/threadnest_desktop"), root_);
}

TEST_F(PackageInstall, TakesThePackagesOwnFolderEntryAsTheTree) {
  // `tar -C tree -czf package.tar.gz .` lists "./" first and every name under "./".
  auto package = make_package({folder("./"), folder("./bin"), file("./bin/threadnest_desktop", "new program", 0755)});
  auto program = install_package(root_, "1.4.0", package, "threadnest_desktop");
  ASSERT_TRUE(program) << program.error().text();
  EXPECT_EQ(read_file(*program), "new program");
  // A file of that name is no folder.
  EXPECT_FALSE(install_package(
      root_, "1.5.0", make_package({file(".", "x"), file("bin/threadnest_desktop", "x", 0755)}), "threadnest_desktop"));
}

TEST_F(PackageInstall, RefusesHostilePackagesAndChangesNothing) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
  };
  // The program is valid and executable, so in each case with it the refusal comes from the one
  // bad entry.
  Entry program = file("bin/threadnest_desktop", "new", 0755);
  // "dot-dot inside" climbs out through bin/.., and "file through a link" writes lib/x where lib
  // is a link to bin. The last three cases have no usable program: none at all, one with mode
  // 0644, or no entries.
  const Case cases[] = {
      {"dot-dot", {program, file("../escaped", "x")}},
      {"dot-dot inside", {program, file("bin/../../escaped", "x")}},
      {"absolute", {program, file("/tmp/threadnest-escaped", "x")}},
      {"link leaving the tree", {program, link("bin/evil", "../../../../etc/passwd")}},
      {"absolute link", {program, link("bin/evil", "/etc/passwd")}},
      {"file through a link", {program, link("lib", "bin"), file("lib/x", "x")}},
      {"device", {program, special("bin/dev", AE_IFCHR)}},
      {"fifo", {program, special("bin/fifo", AE_IFIFO)}},
      {"no program", {file("share/readme", "x")}},
      {"program not executable", {file("bin/threadnest_desktop", "x")}},
      {"empty", {}},
  };
  // Taken once, before all cases. Each refused case must leave exactly this listing, with no
  // staging folder or partial version left behind.
  auto before = listing();
  for (const Case& c : cases) {
    auto result = install_package(root_, "1.4.0", make_package(c.entries), "threadnest_desktop");
    EXPECT_FALSE(result) << c.name;
    EXPECT_EQ(listing(), before) << c.name;
    // Nothing may appear at the sandbox's top level either, outside the install root.
    EXPECT_FALSE(fs::exists(box_.path("escaped"))) << c.name;
  }
  // The absolute case aimed at this path on the real system.
  EXPECT_FALSE(fs::exists("/tmp/threadnest-escaped"));
}

TEST_F(PackageInstall, BoundsWhatAPackageUnpacksTo) {
  // 5000 bytes of content exceed a total cap of 4096 bytes, and 20 entries exceed a cap of 10.
  // Designated initialisers leave the other limits at their defaults.
  auto package = make_package({file("bin/threadnest_desktop", std::string(5000, 'x'), 0755)});
  EXPECT_FALSE(install_package(root_, "1.4.0", package, "threadnest_desktop", {.max_total_bytes = 4096}));
  std::vector<Entry> many;
  for (int i = 0; i < 20; ++i) many.push_back(file("f" + std::to_string(i), "x"));
  EXPECT_FALSE(install_package(root_, "1.4.0", make_package(many), "threadnest_desktop", {.max_entries = 10}));
  // After both refusals, `current` still points at 1.3.0.
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "versions/1.3.0");
}

TEST_F(PackageInstall, RefusesBrokenBytesAndBadVersions) {
  // Bytes that are not a package, and a good package cut at half its length, must both be refused.
  std::vector<std::uint8_t> junk(1000, 0x1f);
  EXPECT_FALSE(install_package(root_, "1.4.0", junk, "threadnest_desktop"));
  auto good = make_package({file("bin/threadnest_desktop", "new", 0755)});
  std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  EXPECT_FALSE(install_package(root_, "1.4.0", cut, "threadnest_desktop"));
  // Versions that climb out, are not full semantic versions, are empty, or contain a slash are
  // refused.
  for (const char* version : {"../1.4.0", "1.4", "", "1.4.0/x"}) {
    EXPECT_FALSE(install_package(root_, version, good, "threadnest_desktop")) << version;
  }
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "versions/1.3.0");
}

// Made through descriptors, any depth could be written, and a file then not opened by its path: a
// name the system could not open once installed, or nested deeper than a real package is, is
// refused before anything is written.
TEST_F(PackageInstall, NamesMustBeOpenableOnceInstalled) {
  // Cases are built from the length of the resolved path of the new version folder and from
  // kMaxPathBytes. canonical resolves the sandbox path as the system will when the files are
  // opened, so the lengths match. Each case says whether its entry is taken.
  const auto cases = test::package_name_cases((fs::canonical(root_) / "versions/1.4.0").string().size(), kMaxPathBytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = listing();
    std::vector<std::string> steps;
    InstallSeams seams;
    // Records every step the installer announces, to show whether any step ran before a refusal.
    seams.before_step = [&](std::string_view step) { steps.emplace_back(step); };
    const auto package = make_package({file("bin/threadnest_desktop", "new", 0755), file(c.entry, "deep")});
    auto result = install_package(root_, "1.4.0", package, "threadnest_desktop", {}, seams);
    ASSERT_EQ(result.has_value(), c.taken) << (result ? "" : result.error().text());
    if (c.taken) {
      EXPECT_EQ(read_file(fs::canonical(root_) / "versions/1.4.0" / c.entry), "deep");
      // A taken case is removed and the fixture rebuilt, so every case starts from the same tree.
      fs::remove_all(root_);
      SetUp();
      continue;
    }
    // No step ran at all, so the refusal came before anything was written.
    EXPECT_EQ(steps, std::vector<std::string>{});
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(fs::read_symlink(root_ / "current"), "versions/1.3.0");
  }
}

// Uses lstat, so a link's own mode would be read rather than its target's. Only the permission and
// special bits are kept.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Links that each stay inside the tree by their own text can lead out through one another; where
// a link leads is judged through every link of the package, in whatever order they come.
TEST_F(PackageInstall, LinkChainsThatLeadOutAreRefused) {
  Entry program = file("bin/threadnest_desktop", "new", 0755);
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    bool taken;
  };
  // In "a chain out", a/b/l resolves to the root, so a/b/m = l/../../../x ends three folders above
  // it. "A chain that stays" goes through the same l down to bin/threadnest_desktop. In the chain
  // of chains, a/l is the root, and a/m climbs one folder above it.
  const Case cases[] = {
      {"a chain out", {program, link("a/b/l", "../.."), link("a/b/m", "l/../../../x")}, false},
      {"a chain out, listed the other way", {program, link("a/b/m", "l/../../../x"), link("a/b/l", "../..")}, false},
      {"a chain out of a chain", {program, link("a/l", ".."), link("a/m", "l/a/l/.."), link("n", "a/m/../x")}, false},
      {"a loop", {program, link("a", "b"), link("b", "a")}, false},
      {"a chain that stays", {program, link("a/b/l", "../.."), link("a/b/m", "l/bin/threadnest_desktop")}, true},
      {"a link to a link", {program, link("bin/tn", "threadnest_desktop"), link("up", "bin/tn")}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = listing();
    auto result = install_package(root_, "1.4.0", make_package(c.entries), "threadnest_desktop");
    EXPECT_EQ(result.has_value(), c.taken) << (result ? "" : result.error().text());
    if (!c.taken) {
      // A refusal must name links in its message and leave the tree unchanged.
      EXPECT_NE(result.error().text().find("link"), std::string::npos) << result.error().text();
      EXPECT_EQ(listing(), before);
    }
    // Clears the new version after each case; after a refusal there is none, and remove_all then
    // does nothing.
    fs::remove_all(root_ / "versions/1.4.0");
  }
}

// The modes of an install tree are those of the package, not of whoever runs the update.
TEST_F(PackageInstall, ModesDoNotDependOnTheUmask) {
  // Expected results: 0775 and 04777 become 0755 (group and other write bits and setuid dropped),
  // 0666 becomes 0644, 0600 stays 0600, and every folder is 0755.
  auto package =
      make_package({folder("bin"), file("bin/threadnest_desktop", "new", 0775),
                    file("share/threadnest/data.txt", "d", 0666), file("share/threadnest/own.txt", "o", 0600),
                    file("bin/helper", "h", 04777), link("bin/tn", "threadnest_desktop")});
  // The umask ranges from letting every bit through to masking every bit. It is set just for the
  // install and put back at once.
  for (mode_t mask : {mode_t{000}, mode_t{077}, mode_t{022}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    const mode_t saved = ::umask(mask);
    auto installed = install_package(root_, "1.4.0", package, "threadnest_desktop");
    ::umask(saved);
    ASSERT_TRUE(installed) << installed.error().text();
    const fs::path tree = root_ / "versions/1.4.0";
    for (const char* folder : {"", "bin", "share", "share/threadnest"})
      EXPECT_EQ(mode_of(tree / folder), 0755u) << folder;
    EXPECT_EQ(mode_of(tree / "bin/threadnest_desktop"), 0755u);
    EXPECT_EQ(mode_of(tree / "share/threadnest/data.txt"), 0644u);
    EXPECT_EQ(mode_of(tree / "share/threadnest/own.txt"), 0600u);
    EXPECT_EQ(mode_of(tree / "bin/helper"), 0755u);
    fs::remove_all(tree);
  }
}

TEST_F(PackageInstall, StagingFoldersOfKilledInstallsAreRemoved) {
  // Leftovers of killed installs: .unpacking-<16 hex> and .removing-<16 hex> folders under
  // versions, and a .current-<16 hex> link at the root. .keep matches none of these names and must
  // survive.
  box_.write("install/versions/.unpacking-0123456789abcdef/bin/threadnest_desktop", std::string(10000, 'x'));
  box_.write("install/versions/.removing-0123456789abcdef/share/readme", "r");
  fs::create_directory_symlink("versions/1.3.0", root_ / ".current-0123456789abcdef");
  box_.write("install/versions/.keep", "not ours to remove");
  auto installed = install_package(root_, "1.4.0", make_package({file("bin/threadnest_desktop", "new", 0755)}),
                                   "threadnest_desktop");
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "versions/.unpacking-0123456789abcdef")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "versions/.removing-0123456789abcdef")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / ".current-0123456789abcdef")));
  EXPECT_EQ(read_file(root_ / "versions/.keep"), "not ours to remove");
  EXPECT_EQ(read_file(root_ / "current/bin/threadnest_desktop"), "new");
}

// Every new name is durable before `current` changes: each file and each folder of the new tree,
// the version folder itself included, and the versions folder once the new one is renamed in.
TEST_F(PackageInstall, EveryNewNameIsDurableBeforeCurrentSwitches) {
  std::vector<std::string> steps;
  InstallSeams seams;
  // Staging names carry 16 hex digits that vary between runs. Replacing them with NEW gives step
  // texts that can be looked up.
  seams.before_step = [&](std::string_view step) {
    steps.push_back(std::regex_replace(std::string(step), std::regex(R"(\.unpacking-[0-9a-f]{16})"), "NEW"));
  };
  auto package = make_package({folder("bin"), file("bin/threadnest_desktop", "new", 0755), file("share/a/b/c.txt", "c"),
                               link("share/a/up", "../../bin")});
  ASSERT_TRUE(install_package(root_, "1.4.0", package, "threadnest_desktop", {}, seams));
  // Index of a step's first occurrence. A missing step gives steps.size(), so any "before" check
  // involving it fails.
  auto at = [&](const std::string& step) {
    return static_cast<std::size_t>(std::find(steps.begin(), steps.end(), step) - steps.begin());
  };
  const std::size_t switched = at("switch current");
  // The switch of `current` must have happened.
  ASSERT_LT(switched, steps.size());
  std::vector<std::string> must;
  for (const auto& e : fs::recursive_directory_iterator(root_ / "versions/1.4.0")) {
    const std::string name = "versions/NEW/" + fs::relative(e.path(), root_ / "versions/1.4.0").string();
    // Links are skipped because their names are durable once the folder holding them is synced.
    if (e.is_symlink()) continue;  // made durable by its folder
    must.push_back((e.is_directory() ? "fsync folder " : "fsync file ") + name);
  }
  // The staging folder itself must be synced before its rename too.
  must.push_back("fsync folder versions/NEW");
  for (const auto& step : must) EXPECT_LT(at(step), at("rename versions/NEW to versions/1.4.0")) << step;
  // Required order: the tree synced, then renamed to its version, then versions synced, then
  // `current` switched. The last step syncs the root, which holds `current`.
  EXPECT_LT(at("rename versions/NEW to versions/1.4.0"), at("fsync folder versions"));
  EXPECT_LT(at("fsync folder versions"), switched);
  EXPECT_EQ(steps.back(), "fsync folder .");
}

TEST_F(PackageInstall, TheRunningProgramsFolderIsNeverReplaced) {
  InstallSeams seams;
  // Marks the 1.3.0 program as running, then asks to install 1.3.0 again over that folder.
  seams.running_program = root_ / "versions/1.3.0/bin/threadnest_desktop";
  const auto before = listing();
  auto installed = install_package(root_, "1.3.0", make_package({file("bin/threadnest_desktop", "new", 0755)}),
                                   "threadnest_desktop", {}, seams);
  // The install is refused rather than replacing the running program's folder, and the tree is
  // left as it was.
  ASSERT_FALSE(installed);
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(read_file(root_ / "versions/1.3.0/bin/threadnest_desktop"), "old program");
}

// An install killed at any step leaves `current` on a whole version (the one before or the new
// one) and the running program's folder as it was; the next install then goes through and leaves
// nothing of the killed one behind.
TEST_F(PackageInstall, AKillAtAnyStepLeavesCurrentWhole) {
  struct Scenario {
    const char* name;
    // The tree before: besides the running 1.3.0, a copy of 1.4.0 that `current` points at (a
    // restart into it that failed), or none.
    bool current_on_new_version;
  };
  // The helper is 70000 bytes, so a kill while it is being written would leave a short file if the
  // new tree were switched in early.
  const auto package = make_package({folder("bin"), file("bin/threadnest_desktop", "new program", 0755),
                                     file("bin/helper", std::string(70000, 'h'), 0755), file("share/a/b.txt", "b"),
                                     link("share/a/up", "../../bin")});
  for (const Scenario& scenario : {Scenario{"a new version", false}, Scenario{"after a restart that failed", true}}) {
    SCOPED_TRACE(scenario.name);
    // Rebuilds the fixture from scratch. In the second scenario it adds a 1.4.0 folder holding
    // "first copy" and points `current` at it, so the install must replace the version `current`
    // uses.
    auto arrange = [&] {
      fs::remove_all(root_);
      SetUp();
      if (scenario.current_on_new_version) {
        box_.write("install/versions/1.4.0/bin/threadnest_desktop", "first copy");
        fs::permissions(root_ / "versions/1.4.0/bin/threadnest_desktop", fs::perms(0755));
        box_.write("install/versions/1.4.0/share/a/b.txt", "b");
        fs::remove(root_ / "current");
        fs::create_directory_symlink("versions/1.4.0", root_ / "current");
      }
    };
    // The program contents that count as a whole version: the one `current` used before, or the
    // new one.
    const std::set<std::string> whole = scenario.current_on_new_version
                                            ? std::set<std::string>{"first copy", "new program"}
                                            : std::set<std::string>{"old program", "new program"};
    InstallSeams seams;
    seams.running_program = root_ / "versions/1.3.0/bin/threadnest_desktop";
    int steps = 0;
    arrange();
    // A first full run counts the steps so that each one can serve as a kill point; more than 15
    // are expected.
    seams.before_step = [&](std::string_view) { ++steps; };
    ASSERT_TRUE(install_package(root_, "1.4.0", package, "threadnest_desktop", {}, seams));
    ASSERT_GT(steps, 15);

    for (int kill = 0; kill < steps; ++kill) {
      SCOPED_TRACE(kill);
      arrange();
      // Each kill point runs in a forked child that exits with 0 just before the chosen step. The
      // parent then inspects the tree exactly as that kill left it.
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        int at = 0;
        seams.before_step = [&](std::string_view) {
          if (at++ == kill) ::_exit(0);
        };
        install_package(root_, "1.4.0", package, "threadnest_desktop", {}, seams);
        ::_exit(1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      // Status 0 proves the child stopped at the kill point. Status 1 would mean install_package
      // returned without reaching it.
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      const std::string program = read_file(root_ / "current/bin/threadnest_desktop");
      EXPECT_TRUE(whole.contains(program)) << "current runs \"" << program << "\"";
      // If the new program is running, its helper must be complete too, so `current` never shows a
      // half-written tree.
      if (program == "new program") {
        EXPECT_EQ(read_file(root_ / "current/bin/helper"), std::string(70000, 'h'));
      }
      EXPECT_EQ(read_file(root_ / "versions/1.3.0/bin/threadnest_desktop"), "old program");

      // With the hook cleared, a fresh install must succeed from whatever the kill left, with no
      // dot-named staging entry under versions or at the root.
      seams.before_step = {};
      auto again = install_package(root_, "1.4.0", package, "threadnest_desktop", {}, seams);
      ASSERT_TRUE(again) << again.error().text();
      EXPECT_EQ(read_file(root_ / "current/bin/threadnest_desktop"), "new program");
      for (const auto& e : fs::directory_iterator(root_ / "versions")) {
        EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
      }
      for (const auto& e : fs::directory_iterator(root_))
        EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
    }
  }
}

}  // namespace
}  // namespace tn::update
