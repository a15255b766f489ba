#include "core/drive/helper_trust.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "tests/support/fixture_ownership.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::drive {
namespace {

namespace fs = std::filesystem;

// A system-like tree: sys/libexec/threadnest/threadnest-drive-helper, root's 0755 throughout.
class HelperTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(box_.root());
    helper_ = box_.write("sys/libexec/threadnest/threadnest-drive-helper", "#!/bin/sh\n");
    for (const char* folder : {"sys", "sys/libexec", "sys/libexec/threadnest"}) chmod(folder, 0755);
    chmod("sys/libexec/threadnest/threadnest-drive-helper", 0755);
  }

  void chmod(std::string_view relative, mode_t mode) const {
    ASSERT_EQ(::chmod(box_.path(relative).c_str(), mode), 0) << relative;
  }
  // A path of the tree, "" being the tree's own folder.
  fs::path at(std::string_view relative) const { return relative.empty() ? root_ : root_ / relative; }

  test::Sandbox box_;
  fs::path root_;
  fs::path helper_;
};

TEST_F(HelperTrustTest, OnlyAChainNoOtherUserCanChangeIsTrusted) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::map<std::string, uid_t> owners;  // relative to the sandbox; root's when not named
    const char* failing;                  // relative to the sandbox; null when trusted
    const char* problem;
  };
  const char* folder = "sys/libexec/threadnest";
  const char* file = "sys/libexec/threadnest/threadnest-drive-helper";
  const Case cases[] = {
      {"root's 0755 chain", [] {}, {}, nullptr, ""},
      {"root's 0700 file in 0711 folders",
       [&] {
         chmod(file, 0700);
         chmod("sys", 0711);
       },
       {},
       nullptr,
       ""},
      {"folder writable by group", [&] { chmod(folder, 0775); }, {}, folder, "is writable by group or others"},
      {"folder writable by others", [&] { chmod("sys", 0757); }, {}, "sys", "is writable by group or others"},
      {"sticky folder writable by all",
       [&] { chmod("sys/libexec", 01777); },
       {},
       "sys/libexec",
       "is writable by group or others"},
      {"file writable by group", [&] { chmod(file, 0775); }, {}, file, "is writable by group or others"},
      {"file writable by others", [&] { chmod(file, 0757); }, {}, file, "is writable by group or others"},
      {"file owned by a user", [] {}, {{file, 1000}}, file, "is owned by uid 1000, not root"},
      {"folder owned by a user (an install tree in a home)",
       [] {},
       {{"sys/libexec", 1000}},
       "sys/libexec",
       "is owned by uid 1000, not root"},
      {"the tree's own folder owned by a user", [] {}, {{"", 1000}}, "", "is owned by uid 1000, not root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.arrange();
    std::map<fs::path, uid_t> owners;
    for (const auto& [relative, uid] : c.owners) owners.emplace(at(relative), uid);
    auto trusted = trusted_program(helper_, test::fixture_ownership(root_, owners));
    if (c.failing == nullptr) {
      EXPECT_EQ(trusted, fs::canonical(helper_));
    } else {
      ASSERT_FALSE(trusted);
      EXPECT_EQ(trusted.error(), (HelperDistrust{at(c.failing), c.problem}));
    }
  }
}

TEST_F(HelperTrustTest, LinksAreJudgedByWhereTheyLead) {
  // A link in a folder anyone may write, to the trusted helper: what is checked and started is
  // the real file, which the link's owner cannot change.
  fs::create_directories(box_.path("open"));
  chmod("open", 0777);
  fs::create_symlink(helper_, box_.path("open/threadnest-drive-helper"));
  const auto read = test::fixture_ownership(root_);
  EXPECT_EQ(trusted_program(box_.path("open/threadnest-drive-helper"), read), helper_);

  // A link in the trusted folder to a file in that open folder: the open folder is refused.
  box_.write("open/helper", "#!/bin/sh\n");
  chmod("open/helper", 0755);
  fs::remove(helper_);
  fs::create_symlink(box_.path("open/helper"), helper_);
  EXPECT_EQ(trusted_program(helper_, read),
            std::unexpected(HelperDistrust{root_ / "open", "is writable by group or others"}));

  // A reader that meets a link in the resolved path (the tree changed under us) refuses it.
  const OwnershipReader says_link = [&](const fs::path& path) -> std::expected<PathOwnership, std::error_code> {
    if (path == root_ / "sys") return PathOwnership{0, S_IFLNK | 0777};
    return read(path);
  };
  fs::remove(helper_);
  box_.write("sys/libexec/threadnest/threadnest-drive-helper", "#!/bin/sh\n");
  EXPECT_EQ(trusted_program(helper_, says_link), std::unexpected(HelperDistrust{root_ / "sys", "is a link"}));
}

TEST_F(HelperTrustTest, WhatIsNoProgramIsRefused) {
  const auto read = test::fixture_ownership(root_);
  fs::create_directories(box_.path("sys/libexec/threadnest/folder"));
  EXPECT_EQ(trusted_program(box_.path("sys/libexec/threadnest/folder"), read),
            std::unexpected(HelperDistrust{root_ / "sys/libexec/threadnest/folder", "is not a regular file"}));
  auto missing = trusted_program(box_.path("sys/nothing"), read);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().part, box_.path("sys/nothing"));
  EXPECT_TRUE(missing.error().problem.starts_with("cannot be resolved")) << missing.error().problem;

  const OwnershipReader unreadable = [&](const fs::path& path) -> std::expected<PathOwnership, std::error_code> {
    if (path == root_) return std::unexpected(std::make_error_code(std::errc::permission_denied));
    return read(path);
  };
  auto refused = trusted_program(helper_, unreadable);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().part, root_);
  EXPECT_TRUE(refused.error().problem.starts_with("cannot be read")) << refused.error().problem;
  EXPECT_EQ(refused.error().text(), root_.string() + " " + refused.error().problem);
}

TEST(HelperTrustOnThisSystem, SystemProgramsAreTrustedAndAnOpenFolderIsNot) {
  // The system's own shell lies in root's folders; a file in a folder anyone may write is refused
  // by the real reader whoever runs this.
  auto shell = trusted_program("/bin/sh", read_ownership);
  ASSERT_TRUE(shell) << shell.error().text();
  EXPECT_EQ(*shell, fs::canonical("/bin/sh"));

  test::Sandbox box;
  const auto helper = box.write("open/threadnest-drive-helper", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(box.path("open").c_str(), 0777), 0);
  auto refused = trusted_program(helper, read_ownership);
  ASSERT_FALSE(refused);
  // Anyone but root owns the file, which is then what is named.
  if (::geteuid() == 0) {
    EXPECT_EQ(refused.error(), (HelperDistrust{fs::canonical(box.path("open")), "is writable by group or others"}));
  }
}

TEST(SystemHelper, ThePolkitActionNamesTheHelperTheProgramStarts) {
  const fs::path helper = system_drive_helper();
  EXPECT_TRUE(helper.is_absolute());
  EXPECT_EQ(helper.filename(), "threadnest-drive-helper");
  EXPECT_EQ(helper.parent_path().filename(), "threadnest");

  const std::string action =
      test::read_file(fs::path(TN_BINARY_DIR) / "helper/com.threadnest.desktop.drive-helper.policy");
  const std::string key = "<annotate key=\"org.freedesktop.policykit.exec.path\">";
  const auto start = action.find(key);
  ASSERT_NE(start, std::string::npos) << action;
  const auto end = action.find("</annotate>", start);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(action.substr(start + key.size(), end - start - key.size()), helper.string());
}

}  // namespace
}  // namespace tn::drive
