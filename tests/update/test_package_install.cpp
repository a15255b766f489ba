#include "core/update/package_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "tests/support/sandbox.hpp"

namespace tn::update {
namespace {
namespace fs = std::filesystem;

struct Entry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string content;
  std::string link;  // for AE_IFLNK
  mode_t perm = 0644;
};

// A .tar.gz made in memory, so that entries no tar tool would write can be tried.
std::vector<std::uint8_t> make_package(const std::vector<Entry>& entries) {
  std::vector<std::uint8_t> out(1 << 20);
  std::size_t used = 0;
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  EXPECT_EQ(archive_write_open_memory(writer, out.data(), out.size(), &used), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    if (e.type == AE_IFREG) archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, 0x0103);
    EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << e.name;
    if (e.type == AE_IFREG) archive_write_data(writer, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  out.resize(used);
  return out;
}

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
  void SetUp() override {
    root_ = box_.path("install");
    fs::create_directories(root_ / "versions/1.3.0/bin");
    box_.write("install/versions/1.3.0/bin/threadnest_desktop", "old program");
    fs::permissions(root_ / "versions/1.3.0/bin/threadnest_desktop", fs::perms(0755));
    fs::create_directory_symlink("versions/1.3.0", root_ / "current");
  }

  // Everything below the root, to show that a refused package changed nothing.
  std::vector<std::string> listing() const {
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
  EXPECT_EQ(find_install_root(root_ / "versions/1.3.0/bin/threadnest_desktop"), root_);
  EXPECT_FALSE(find_install_root(box_.path("build/app/threadnest_desktop")));
  EXPECT_FALSE(find_install_root(root_ / "versions/latest/bin/threadnest_desktop"));
  fs::remove(root_ / "current");
  EXPECT_FALSE(find_install_root(root_ / "versions/1.3.0/bin/threadnest_desktop"));
}

TEST_F(PackageInstall, InstallsANewVersionAndSwitchesCurrent) {
  auto package = make_package({folder("bin"), file("bin/threadnest_desktop", "new program", 0755),
                               file("share/threadnest/readme.txt", "hello"), link("bin/tn", "threadnest_desktop"),
                               link("share/threadnest/up", "../../bin/threadnest_desktop")});
  auto program = install_package(root_, "1.4.0", package, "threadnest_desktop");
  ASSERT_TRUE(program) << program.error().text();
  EXPECT_EQ(*program, root_ / "current/bin/threadnest_desktop");
  EXPECT_EQ(read_file(*program), "new program");
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "versions/1.4.0");
  EXPECT_EQ(read_file(root_ / "versions/1.4.0/share/threadnest/readme.txt"), "hello");
  EXPECT_EQ(read_file(root_ / "versions/1.4.0/share/threadnest/up"), "new program");
  // The running version stays as it was, and no staging folder is left.
  EXPECT_EQ(read_file(root_ / "versions/1.3.0/bin/threadnest_desktop"), "old program");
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
  Entry program = file("bin/threadnest_desktop", "new", 0755);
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
  auto before = listing();
  for (const Case& c : cases) {
    auto result = install_package(root_, "1.4.0", make_package(c.entries), "threadnest_desktop");
    EXPECT_FALSE(result) << c.name;
    EXPECT_EQ(listing(), before) << c.name;
    EXPECT_FALSE(fs::exists(box_.path("escaped"))) << c.name;
  }
  EXPECT_FALSE(fs::exists("/tmp/threadnest-escaped"));
}

TEST_F(PackageInstall, BoundsWhatAPackageUnpacksTo) {
  auto package = make_package({file("bin/threadnest_desktop", std::string(5000, 'x'), 0755)});
  EXPECT_FALSE(install_package(root_, "1.4.0", package, "threadnest_desktop", {.max_total_bytes = 4096}));
  std::vector<Entry> many;
  for (int i = 0; i < 20; ++i) many.push_back(file("f" + std::to_string(i), "x"));
  EXPECT_FALSE(install_package(root_, "1.4.0", make_package(many), "threadnest_desktop", {.max_entries = 10}));
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "versions/1.3.0");
}

TEST_F(PackageInstall, RefusesBrokenBytesAndBadVersions) {
  std::vector<std::uint8_t> junk(1000, 0x1f);
  EXPECT_FALSE(install_package(root_, "1.4.0", junk, "threadnest_desktop"));
  auto good = make_package({file("bin/threadnest_desktop", "new", 0755)});
  std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  EXPECT_FALSE(install_package(root_, "1.4.0", cut, "threadnest_desktop"));
  for (const char* version : {"../1.4.0", "1.4", "", "1.4.0/x"}) {
    EXPECT_FALSE(install_package(root_, version, good, "threadnest_desktop")) << version;
  }
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "versions/1.3.0");
}

}  // namespace
}  // namespace tn::update
