// The update from start to end on a temporary install tree: a package signed by the real minisign
// tool, served by the stand-in cloud, checked, downloaded, verified and installed, `current`
// switched, and the new program started in place of the old one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/drive/helper_trust.hpp"
#include "core/text/base64.hpp"
#include "core/update/http_fetcher.hpp"
#include "core/update/program_installer.hpp"
#include "core/update/updater.hpp"
#include "tests/support/fixture_ownership.hpp"
#include "tests/support/package_names.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/stand_in_cloud.hpp"

namespace tn::update {
namespace {
namespace fs = std::filesystem;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
using tn::test::read_file;

class InstallEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run("minisign -G -W -p pub -s sec"), 0);
    root_ = box_.path("install");
    // The version in use, installed from its package by the install script.
    ASSERT_EQ(run(fmt("'{}/scripts/install' install {}", TN_SOURCE_DIR, package("1.3.0").string())), 0);
    program_ = fs::canonical(root_ / "current/bin/threadnest_desktop");
    ASSERT_EQ(program_, root_ / "versions/1.3.0/bin/threadnest_desktop");
  }

  template <class... A>
  static std::string fmt(std::string_view pattern, A&&... args) {
    return ::fmt::format(::fmt::runtime(pattern), std::forward<A>(args)...);
  }

  // Runs in the sandbox, with the user's data folder (where scripts/install puts the desktop
  // entry) inside it.
  int run(const std::string& command) {
    return std::system(("cd '" + box_.root().string() + "' && export XDG_DATA_HOME='" + box_.path("data").string() +
                        "' && " + command + " >/dev/null 2>&1")
                           .c_str());
  }

  // A package of a small program that says which version it is and what it was given.
  fs::path package(const std::string& version) {
    fs::path tree = box_.path("tree-" + version);
    box_.write("tree-" + version + "/bin/threadnest_desktop", "#!/bin/sh\necho \"threadnest " + version + " $*\"\n");
    fs::permissions(tree / "bin/threadnest_desktop", fs::perms(0755));
    fs::path out = box_.path("threadnest-" + version + "-linux-x86_64.tar.gz");
    EXPECT_EQ(run(fmt("tar -C '{}' -czf '{}' .", tree.string(), out.string())), 0);
    return out;
  }

  // Signs the package and serves it with its manifest.
  void publish(const fs::path& package_file, const std::string& version) {
    ASSERT_EQ(
        run(fmt("minisign -S -s sec -m '{}' -x package.minisig -t 'threadnest {}'", package_file.string(), version)),
        0);
    serve(read_file(package_file), read_file(box_.path("package.minisig")), version);
  }

  void serve(const std::string& package_bytes, const std::string& signature, const std::string& version) {
    const std::string path = "/downloads/linux/threadnest-" + version + "-linux-x86_64.tar.gz";
    nlohmann::json manifest = {
        {"version", version},
        {"notes", "test"},
        {"pub_date", "2026-12-13T00:00:00Z"},
        {"platforms",
         {{"linux-x86_64", {{"url", cloud_.base() + path}, {"signature", text::base64_encode(bytes_of(signature))}}}}}};
    cloud_.serve_download("/downloads/linux/latest.json", manifest.dump());
    cloud_.serve_download(path, package_bytes);
  }

  Updater updater() {
    auto http = http::HttpClient::build(tn::test::stand_in_http_settings());
    EXPECT_TRUE(http);
    UpdaterConfig config{cloud_.base() + "/downloads/linux/latest.json",
                         text::base64_encode(bytes_of(read_file(box_.path("pub")))), "1.3.0", true};
    auto made = Updater::make(config, std::make_shared<HttpUpdateFetcher>(*http));
    EXPECT_TRUE(made) << made.error().text();
    return std::move(*made);
  }

  // Checks and downloads; the update, or a failure's text.
  std::expected<PendingUpdate, std::string> fetch() {
    Updater u = updater();
    auto found = u.check();
    if (!found) return std::unexpected(found.error().text());
    if (!*found) return std::unexpected("up to date");
    std::uint64_t pieces = 0;
    auto package_bytes = u.download(**found, [&](std::uint64_t, std::optional<std::uint64_t> total) {
      ++pieces;
      EXPECT_TRUE(total.has_value());
    });
    if (!package_bytes) return std::unexpected(package_bytes.error().text());
    EXPECT_GT(pieces, 0u);
    return PendingUpdate{**found, std::move(*package_bytes)};
  }

  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root_))
      names.push_back(fs::relative(e.path(), root_).string());
    std::sort(names.begin(), names.end());
    return names;
  }

  test::Sandbox box_;
  test::StandInCloud cloud_;
  fs::path root_;
  fs::path program_;
};

TEST_F(InstallEndToEnd, InstallsTheNewVersionAndRestartsIntoIt) {
  publish(package("1.4.0"), "1.4.0");
  auto update = fetch();
  ASSERT_TRUE(update) << update.error();
  EXPECT_EQ(update->record.new_version, "1.4.0");

  bool saved = false;
  ProgramInstaller installer(
      ProgramInstallerSeams{program_, {"threadnest_desktop", "--from", "old"}, [&] { saved = true; }, {}, {}});
  ASSERT_TRUE(installer.install(*update));
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "versions/1.4.0");
  EXPECT_EQ(installer.installed_program(), root_ / "current/bin/threadnest_desktop");
  EXPECT_TRUE(fs::exists(root_ / "versions/1.3.0/bin/threadnest_desktop"));

  // The restart replaces the process: run it in a child whose output the test reads.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    installer.restart();
    ::_exit(99);  // the exec failed
  }
  ::close(out[1]);
  std::string output;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(output, "threadnest 1.4.0 --from old\n");
  EXPECT_FALSE(saved);  // that happened in the child only
  // The new program is found as an install tree in its turn.
  EXPECT_EQ(find_install_root(fs::canonical(root_ / "current/bin/threadnest_desktop")), root_);
}

TEST_F(InstallEndToEnd, AnEqualVersionIsUpToDate) {
  publish(package("1.3.0+build.7"), "1.3.0+build.7");
  auto update = fetch();
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error(), "up to date");
}

TEST_F(InstallEndToEnd, APackageWithAFlippedByteIsNotHeld) {
  fs::path file = package("1.4.0");
  ASSERT_EQ(run(fmt("minisign -S -s sec -m '{}' -x package.minisig -t 'threadnest 1.4.0'", file.string())), 0);
  std::string bytes = read_file(file);
  bytes[bytes.size() / 2] ^= 0x01;
  serve(bytes, read_file(box_.path("package.minisig")), "1.4.0");
  auto update = fetch();
  ASSERT_FALSE(update);
  EXPECT_NE(update.error().find("signature"), std::string::npos) << update.error();
}

TEST_F(InstallEndToEnd, ASignedPackageThatLeavesTheTreeIsRefusedWithNothingChanged) {
  // Signed by our key, so that only the unpacking stands between it and the install.
  fs::path tree = box_.path("tree-evil");
  box_.write("tree-evil/bin/threadnest_desktop", "#!/bin/sh\necho evil\n");
  fs::permissions(tree / "bin/threadnest_desktop", fs::perms(0755));
  fs::create_symlink("../../../../outside", tree / "bin/escape");
  fs::path evil = box_.path("threadnest-1.4.0-linux-x86_64.tar.gz");
  ASSERT_EQ(run(fmt("tar -C '{}' -czf '{}' .", tree.string(), evil.string())), 0);
  publish(evil, "1.4.0");
  auto update = fetch();
  ASSERT_TRUE(update) << update.error();

  auto before = listing();
  ProgramInstaller installer(ProgramInstallerSeams{program_, {}, {}, {}, {}});
  auto installed = installer.install(*update);
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().find("link"), std::string::npos) << installed.error();
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "versions/1.3.0");
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The install script keeps to the rules of the program's own install: links judged by where they
// resolve, modes that do not depend on the umask, and the staging folders of killed installs
// removed.
TEST_F(InstallEndToEnd, TheInstallScriptRefusesLinkChainsThatLeadOut) {
  for (bool reversed : {false, true}) {
    fs::path tree = box_.path(reversed ? "tree-chain-b" : "tree-chain-a");
    box_.write(fs::relative(tree, box_.root()).string() + "/bin/threadnest_desktop", "#!/bin/sh\n");
    fs::permissions(tree / "bin/threadnest_desktop", fs::perms(0755));
    fs::create_directories(tree / "a/b");
    if (!reversed) fs::create_symlink("../..", tree / "a/b/l");
    fs::create_symlink("l/../../../escaped", tree / "a/b/m");
    if (reversed) fs::create_symlink("../..", tree / "a/b/l");
    fs::path out = box_.path("threadnest-1.4.0-linux-x86_64.tar.gz");
    ASSERT_EQ(run(fmt("tar -C '{}' -czf '{}' .", tree.string(), out.string())), 0);
    const auto before = listing();
    EXPECT_NE(run(fmt("'{}/scripts/install' install {}", TN_SOURCE_DIR, out.string())), 0);
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(fs::read_symlink(root_ / "current"), "versions/1.3.0");
  }
}

TEST_F(InstallEndToEnd, TheInstallScriptsModesDoNotDependOnTheUmask) {
  fs::path tree = box_.path("tree-modes");
  box_.write("tree-modes/bin/threadnest_desktop", "#!/bin/sh\n");
  box_.write("tree-modes/share/threadnest/data.txt", "d");
  box_.write("tree-modes/share/threadnest/own.txt", "o");
  fs::permissions(tree / "bin/threadnest_desktop", fs::perms(0775));
  fs::permissions(tree / "share/threadnest/data.txt", fs::perms(0666));
  fs::permissions(tree / "share/threadnest/own.txt", fs::perms(0600));
  fs::permissions(tree / "share", fs::perms(0777));
  int n = 0;
  for (const char* mask : {"000", "077"}) {
    SCOPED_TRACE(mask);
    const std::string version = "1.4." + std::to_string(n++);
    fs::path out = box_.path("threadnest-" + version + "-linux-x86_64.tar.gz");
    ASSERT_EQ(run(fmt("tar -C '{}' -czf '{}' .", tree.string(), out.string())), 0);
    // A staging folder of a killed install, with a folder it could not yet make writable.
    box_.write("install/versions/.unpacking-Kill3d/share/x", "x");
    fs::permissions(root_ / "versions/.unpacking-Kill3d/share", fs::perms(0555));
    ASSERT_EQ(run(fmt("umask {} && '{}/scripts/install' install {}", mask, TN_SOURCE_DIR, out.string())), 0);
    EXPECT_FALSE(fs::exists(root_ / "versions/.unpacking-Kill3d"));
    const fs::path installed = root_ / "versions" / version;
    for (const char* folder : {"", "bin", "share", "share/threadnest"}) EXPECT_EQ(mode_of(installed / folder), 0755u);
    EXPECT_EQ(mode_of(installed / "bin/threadnest_desktop"), 0755u);
    EXPECT_EQ(mode_of(installed / "share/threadnest/data.txt"), 0644u);
    EXPECT_EQ(mode_of(installed / "share/threadnest/own.txt"), 0600u);
  }
}

// The install script keeps the program's rule on names: a name the system could not open once
// installed, or nested deeper than a real package, is refused before anything is unpacked.
TEST_F(InstallEndToEnd, TheInstallScriptRefusesNamesTooLongToOpen) {
  // Longer than the staging folder's name, so that the installed path is the longer one.
  const std::string version = "1.4.0-a.long.version.name";
  const fs::path installed = fs::canonical(root_) / "versions" / version;
  const auto cases = test::package_name_cases(installed.string().size(), kMaxPathBytes);
  box_.write("tree-deep/bin/threadnest_desktop", "#!/bin/sh\n");
  fs::permissions(box_.path("tree-deep/bin/threadnest_desktop"), fs::perms(0755));
  box_.write("tree-deep/deep", "deep");
  const fs::path out = box_.path("threadnest-" + version + "-linux-x86_64.tar.gz");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // tar writes the long name itself, from a short one on disk.
    ASSERT_EQ(run(fmt("tar -C '{}' -czf '{}' --transform 's,^\\./deep$,./{},' .", box_.path("tree-deep").string(),
                      out.string(), c.entry)),
              0);
    const auto before = listing();
    EXPECT_EQ(run(fmt("'{}/scripts/install' install {}", TN_SOURCE_DIR, out.string())) == 0, c.taken);
    if (c.taken) {
      EXPECT_EQ(read_file(installed / c.entry), "deep");
      fs::remove_all(installed);
      fs::remove(root_ / "current");
      fs::create_directory_symlink("versions/1.3.0", root_ / "current");
      continue;
    }
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(fs::read_symlink(root_ / "current"), "versions/1.3.0");
  }
}

// The install script makes the program known to the user's desktop: the packaged desktop entry,
// starting this tree's current program with the icon it carries.
TEST_F(InstallEndToEnd, TheInstallScriptPutsTheDesktopEntryInPlace) {
  fs::path tree = box_.path("tree-1.4.0");
  box_.write("tree-1.4.0/bin/threadnest_desktop", "#!/bin/sh\n");
  fs::permissions(tree / "bin/threadnest_desktop", fs::perms(0755));
  fs::create_directories(tree / "share/applications");
  fs::copy_file(fs::path(TN_SOURCE_DIR) / "app/com.threadnest.desktop.desktop",
                tree / "share/applications/com.threadnest.desktop.desktop");
  fs::create_directories(tree / "share/icons/hicolor/scalable/apps");
  fs::copy_file(fs::path(TN_SOURCE_DIR) / "icons/icon.svg",
                tree / "share/icons/hicolor/scalable/apps/com.threadnest.desktop.svg");
  fs::path out = box_.path("threadnest-1.4.0-linux-x86_64.tar.gz");
  ASSERT_EQ(run(fmt("tar -C '{}' -czf '{}' .", tree.string(), out.string())), 0);
  // A folder name as a user may choose it, with what the entry must quote.
  const fs::path root = box_.path("my $apps/thread nest");
  fs::create_directories(root);
  ASSERT_EQ(run(fmt("'{}/scripts/install' '{}' {}", TN_SOURCE_DIR, root.string(), out.string())), 0);
  const std::string entry = read_file(box_.path("data/applications/com.threadnest.desktop.desktop"));
  std::string quoted_root = root.string();
  for (std::size_t at = 0; (at = quoted_root.find('$', at)) != std::string::npos; at += 3)
    quoted_root.replace(at, 1, "\\\\$");
  EXPECT_NE(entry.find("\nExec=\"" + quoted_root + "/current/bin/threadnest_desktop\"\n"), std::string::npos) << entry;
  EXPECT_NE(
      entry.find("\nIcon=" + root.string() + "/current/share/icons/hicolor/scalable/apps/com.threadnest.desktop.svg\n"),
      std::string::npos)
      << entry;
  EXPECT_NE(entry.find("\nName=Threadnest\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nStartupWMClass=com.threadnest.desktop\n"), std::string::npos) << entry;
  EXPECT_TRUE(entry.starts_with("[Desktop Entry]\n"));
  EXPECT_TRUE(fs::exists(root / "current/share/icons/hicolor/scalable/apps/com.threadnest.desktop.svg"));
}

// With --system the install script puts the package's drive helper and our diskpart, root's, where
// the program looks for them (the path its polkit action names, which is the one compiled into
// the program), and the action where polkit reads it; a place some user could change, or an
// action that names no such path, is refused before anything is installed.
TEST_F(InstallEndToEnd, TheInstallScriptPutsTheDriveHelperInItsSystemPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the helper to root needs root";
  const std::string action_name = "com.threadnest.desktop.drive-helper.policy";
  const std::string built_action = read_file(fs::path(TN_BINARY_DIR) / "helper" / action_name);
  auto make_package = [&](const std::string& version, const std::string& action) {
    const std::string tree = "tree-system-" + version;
    box_.write(tree + "/bin/threadnest_desktop", "#!/bin/sh\n");
    box_.write(tree + "/libexec/threadnest/threadnest-drive-helper", "#!/bin/sh\necho helper\n");
    box_.write(tree + "/libexec/threadnest/threadnest-diskpart", "#!/bin/sh\necho diskpart\n");
    box_.write(tree + "/share/polkit-1/actions/" + action_name, action);
    for (const char* program : {"bin/threadnest_desktop", "libexec/threadnest/threadnest-drive-helper",
                                "libexec/threadnest/threadnest-diskpart"})
      fs::permissions(box_.path(tree) / program, fs::perms(0755));
    fs::path out = box_.path("threadnest-" + version + "-linux-x86_64.tar.gz");
    EXPECT_EQ(run(fmt("tar -C '{}' -czf '{}' .", box_.path(tree).string(), out.string())), 0);
    return out;
  };
  const fs::path system = box_.path("system");
  const fs::path helper = system / drive::system_drive_helper().relative_path();
  auto install = [&](const fs::path& package_file) {
    // Whatever the umask, the folders it makes are 0755.
    return run(fmt("umask 000 && DESTDIR='{}' '{}/scripts/install' --system install '{}'", system.string(),
                   TN_SOURCE_DIR, package_file.string()));
  };

  // Refused with nothing changed: an action naming no absolute helper path, and a folder on the
  // way that its group may write.
  fs::create_directories(system);
  std::string relative_action = built_action;
  relative_action.replace(relative_action.find(drive::system_drive_helper().string()), 1, "");
  EXPECT_NE(install(make_package("1.4.0", relative_action)), 0);
  const fs::path usr = system / "usr";
  fs::create_directories(usr);
  fs::permissions(usr, fs::perms(0775));
  EXPECT_NE(install(make_package("1.4.1", built_action)), 0);
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "versions/1.3.0");
  EXPECT_FALSE(fs::exists(root_ / "versions/1.4.1"));
  EXPECT_FALSE(fs::exists(helper));

  fs::permissions(usr, fs::perms(0755));
  ASSERT_EQ(install(make_package("1.4.2", built_action)), 0);
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "versions/1.4.2");
  for (const fs::path& program : {helper, helper.parent_path() / "threadnest-diskpart"}) {
    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0) << program;
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
  EXPECT_EQ(read_file(system / "usr/share/polkit-1/actions" / action_name), built_action);
  // The program takes it: every folder the install made is root's and writable by nobody else.
  for (fs::path folder = helper.parent_path(); folder != system; folder = folder.parent_path()) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_uid, 0u) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
  }
  EXPECT_EQ(drive::trusted_program(helper, test::fixture_ownership(system)), helper);
}

TEST_F(InstallEndToEnd, AProgramOutsideAnInstallTreeCannotInstall) {
  publish(package("1.4.0"), "1.4.0");
  auto update = fetch();
  ASSERT_TRUE(update) << update.error();
  ProgramInstaller installer(ProgramInstallerSeams{box_.path("tree-1.4.0/bin/threadnest_desktop"), {}, {}, {}, {}});
  auto installed = installer.install(*update);
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().find("install folder"), std::string::npos);
}

}  // namespace
}  // namespace tn::update
