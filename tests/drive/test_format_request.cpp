#include "core/drive/format_request.hpp"

#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>

#include "core/drive/volume_label.hpp"
#include "tests/support/fixture_ownership.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::drive {
namespace {

using Kind = DriveError::Kind;

// Spaces become '_', letters are upper-cased, and digits, '-' and '_' stay. Any other character,
// non-ASCII bytes included, is dropped, and the result is cut to the given length. Example: "my
// drive #1" loses '#' and becomes MY_DRIVE_1, and "abcdefghijklmnop" is cut to 11 letters.
TEST(VolumeLabel, CleansFreeText) {
  struct Case {
    std::string text;
    std::string label;
  };
  const Case cases[] = {
      {"my drive #1", "MY_DRIVE_1"},
      {"   ", "___"},
      {"!!!", "THREADNEST"},
      {"\xC3\xA9\xC3\xA8", "THREADNEST"},
      {"", "THREADNEST"},
      {"abcdefghijklmnop", "ABCDEFGHIJK"},
      {"a-b_c", "A-B_C"},
      {"\xC3\xA9t\xC3\xA9", "T"},
  };
  // An empty result falls back to the third argument: "!!!" and "é è" give THREADNEST.
  for (const Case& c : cases) EXPECT_EQ(volume_label(c.text, 11, "THREADNEST"), c.label) << c.text;
  // A length of 0 leaves nothing, so the fallback is used.
  EXPECT_EQ(volume_label("abc", 0, "DEF"), "DEF");
}

TEST(HelperArguments, EachValueIsAWordOfItsOwn) {
  // The serial holds a backslash, a quote and a fake --disk option, yet must stay one word, so
  // nothing in it can add an argument.
  FormatRequest request{7, "AB\\\" --disk 1", 16000000000, "my stick", {"EMB", "EMB/Embf"}};
  EXPECT_EQ(helper_format_arguments(request, "/c/threadnest-format-x.json"),
            (std::vector<std::string>{"format", "--disk", "7", "--serial", "AB\\\" --disk 1", "--size", "16000000000",
                                      "--label", "MY_STICK", "--skeleton", "EMB|EMB/Embf", "--result",
                                      "/c/threadnest-format-x.json"}));
  // With no skeleton folders the --skeleton value, word 10, is an empty string rather than a
  // missing word.
  request.skeleton.clear();
  EXPECT_EQ(helper_format_arguments(request, "/r")[10], "");
}

class FormatRequestTest : public ::testing::Test {
 protected:
  // The listing holds one disk the default request matches exactly: disk 2, serial "SER 1",
  // 16000000000 bytes.
  void SetUp() override {
    DriveInfo drive;
    drive.id = "disk:2";
    drive.serial = "SER 1";
    drive.size_bytes = 16000000000;
    drive.disk_number = 2;
    listing_.push_back(drive);
    // The program lives in app/bin, and result files go to cache/tmp, which the format creates.
    std::filesystem::create_directories(box_.path("app/bin"));
    // Folders only their owner writes, whatever the umask: what a launcher as root accepts.
    for (const char* folder : {"app", "app/bin"}) ::chmod(box_.path(folder).c_str(), 0755);
    // Only the path is set; no program file exists there.
    program_ = box_.path("app/bin/threadnest_desktop");
    temp_ = box_.path("cache/tmp");
    system_helper_ = box_.path("sys/threadnest-drive-helper");
  }

  // A stand-in helper: a shell script that writes `result` to the --result file and exits `code`.
  void stub_helper(const std::filesystem::path& where, std::string_view result, int code) {
    // The script scans its words for --result, writes `result` to the path after it when there is
    // something to write, then exits with `code`. The result sits inside single quotes, so it must
    // hold no single quote.
    std::ostringstream script;
    script << "#!/bin/sh\nwhile [ $# -gt 0 ]; do\n  if [ \"$1\" = --result ]; then out=\"$2\"; fi\n  shift\ndone\n";
    if (!result.empty()) script << "printf '%s' '" << result << "' > \"$out\"\n";
    script << "exit " << code << "\n";
    // Sandbox::write takes a path relative to the sandbox root.
    box_.write(std::filesystem::relative(where, box_.root()).string(), script.str());
    ::chmod(where.c_str(), 0755);
  }

  // The setup carries program path, temp folder and launcher; format_with_helper checks the
  // request against listing_ before anything is started.
  std::expected<std::uint64_t, DriveError> format(ElevatedLauncher& launcher, FormatRequest request) {
    FormatHelperSetup setup{program_, temp_, &launcher};
    return format_with_helper(listing_, request, setup);
  }
  std::expected<std::uint64_t, DriveError> format(ElevatedLauncher& launcher) {
    return format(launcher, FormatRequest{2, "SER 1", 16000000000, "stick", {"EMB"}});
  }

  // pkexec's check over the sandbox as root's tree, the owners of the moment excepted.
  HelperTrust trust() const {
    // owners_ is read at each call, so changing it between cases takes effect at once.
    return {system_helper_,
            [this](const std::filesystem::path& path) { return test::fixture_ownership(box_.root(), owners_)(path); }};
  }

  bool temp_is_empty() const { return std::filesystem::is_empty(temp_); }

  test::Sandbox box_;
  std::vector<DriveInfo> listing_;
  std::filesystem::path program_;
  std::filesystem::path temp_;
  std::filesystem::path system_helper_;            // where a system install would put the helper
  // A path missing from this map reads as owned by uid 0.
  std::map<std::filesystem::path, uid_t> owners_;  // root owns the rest of the sandbox
  DirectLauncher direct_;
};

// A result file with ok true gives partitionBytes, and a value that is not a non-negative whole
// number gives 0, as does a missing file with exit 0. Of the failure codes, only busy, changed and
// not_removable map to their own kinds. Any other code, such as gone or invalid, becomes
// format_failed with the file's detail, and unreadable JSON or a missing file on a non-zero exit
// becomes format_failed with an empty detail.
TEST_F(FormatRequestTest, HelperOutcomes) {
  struct Case {
    std::string result;
    int code;
    std::expected<std::uint64_t, DriveError> expected;
  };
  const Case cases[] = {
      {R"({"ok":true,"partitionBytes":16000000000})", 0, 16000000000u},
      {R"({"ok":true,"partitionBytes":-1})", 0, 0u},
      {R"({"ok":true,"partitionBytes":1.5})", 0, 0u},
      {R"({"ok":true,"partitionBytes":"5"})", 0, 0u},
      {"", 0, 0u},
      {R"({"code":"busy","detail":"x","ok":false})", 1, std::unexpected(DriveError::of(Kind::busy))},
      {R"({"code":"changed","detail":"x","ok":false})", 1, std::unexpected(DriveError::of(Kind::changed))},
      {R"({"code":"not_removable","detail":"x","ok":false})", 1, std::unexpected(DriveError::of(Kind::not_removable))},
      {R"({"code":"gone","detail":"That drive is gone.","ok":false})", 1,
       std::unexpected(DriveError::format_failed("That drive is gone."))},
      {R"({"code":"invalid","detail":"missing arguments","ok":false})", 2,
       std::unexpected(DriveError::format_failed("missing arguments"))},
      {R"({"code":5,"detail":"d"})", 1, std::unexpected(DriveError::format_failed("d"))},
      {"garbage {", 1, std::unexpected(DriveError::format_failed(""))},
      {R"({"code":"busy"} x)", 1, std::unexpected(DriveError::format_failed(""))},
      {"", 101, std::unexpected(DriveError::format_failed(""))},
      // 126 with a result file is the helper's answer, not pkexec's refusal.
      {R"({"code":"io","detail":"d","ok":false})", 126, std::unexpected(DriveError::format_failed("d"))},
  };
  const auto helper = program_.parent_path() / "threadnest-drive-helper";
  for (const Case& c : cases) {
    stub_helper(helper, c.result, c.code);
    EXPECT_EQ(format(direct_), c.expected) << c.result << " exit " << c.code;
    // After every outcome, success or failure, the result file is removed from temp_.
    EXPECT_TRUE(temp_is_empty()) << "the result file is deleted";
  }
  struct stat st {};
  ASSERT_EQ(::stat(temp_.c_str(), &st), 0);
  // The temp folder the format created is open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FormatRequestTest, PkexecRefusalIsPermissionDenied) {
  // 126 and 127 with no result file mean pkexec refused, so permission_denied comes back even
  // though a helper that would succeed sits beside the program.
  for (int code : {126, 127}) {
    // The launcher is pkexec itself, here a stand-in that refuses without starting the helper.
    const auto pkexec = box_.path("pkexec");
    stub_helper(pkexec, "", code);
    stub_helper(program_.parent_path() / "threadnest-drive-helper", R"({"ok":true,"partitionBytes":1})", 0);
    // trust() makes the launcher judge the helper as root would see the tree before running
    // pkexec.
    PkexecLauncher launcher(pkexec, trust());
    EXPECT_EQ(format(launcher), std::unexpected(DriveError::of(Kind::permission_denied))) << code;
  }
}

TEST_F(FormatRequestTest, PkexecPassesTheHelperAndItsWords) {
  // A stand-in pkexec that runs what it is given, as the real one does once the user agreed.
  const auto pkexec = box_.write("pkexec", "#!/bin/sh\nexec \"$@\"\n");
  ::chmod(pkexec.c_str(), 0755);
  stub_helper(program_.parent_path() / "threadnest-drive-helper", R"({"ok":true,"partitionBytes":9})", 0);
  PkexecLauncher launcher(pkexec, trust());
  EXPECT_EQ(format(launcher), 9u);
}

// For each unsafe folder mode, helper mode or helper owner, the pkexec launch is refused before
// pkexec runs, and one WARN names the failing path, the reason and where a system install would
// put the helper. The same helper under the direct launcher still succeeds.
TEST_F(FormatRequestTest, AsRootOnlyAHelperNoOtherUserCanChangeIsStarted) {
  // A stand-in pkexec that notes that it ran and runs what it is given.
  const auto pkexec = box_.write("pkexec", "#!/bin/sh\ntouch \"$(dirname \"$0\")/pkexec-ran\"\nexec \"$@\"\n");
  ::chmod(pkexec.c_str(), 0755);
  const auto helper = program_.parent_path() / "threadnest-drive-helper";
  PkexecLauncher launcher(pkexec, trust());
  const auto log = test::installed_log_capture();
  // Whatever was logged before is dropped, so the first case sees only its own line.
  log->take();

  struct Case {
    const char* what;
    const char* folder_mode_or_null;  // of app/bin
    mode_t helper_mode;
    uid_t helper_owner;
    std::string reason;
  };
  const std::string bin = box_.path("app/bin").string();
  // The group- and others-writable modes 0775 and 0757 are tried both on app/bin and on the helper
  // itself; uid 1000 stands for any owner but root.
  const Case cases[] = {
      {"its folder writable by group", "0775", 0755, 0, bin + " is writable by group or others"},
      {"its folder writable by others", "0757", 0755, 0, bin + " is writable by group or others"},
      {"writable by group", nullptr, 0775, 0, helper.string() + " is writable by group or others"},
      {"writable by others", nullptr, 0757, 0, helper.string() + " is writable by group or others"},
      {"owned by a user", nullptr, 0755, 1000, helper.string() + " is owned by uid 1000, not root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stub_helper(helper, R"({"ok":true,"partitionBytes":9})", 0);
    ::chmod(helper.c_str(), c.helper_mode);
    ::chmod(bin.c_str(), c.folder_mode_or_null ? std::stoul(c.folder_mode_or_null, nullptr, 8) : 0755);
    // Only the helper's owner is overridden; every other path of the sandbox reads as root's.
    owners_ = {{helper, c.helper_owner}};
    EXPECT_EQ(format(launcher), std::unexpected(DriveError::format_failed("drive helper not trusted")));
    EXPECT_FALSE(std::filesystem::exists(box_.path("pkexec-ran")));
    EXPECT_EQ(log->take_unstamped(),
              std::vector<std::string>{
                  fmt::format("  WARN drive helper not trusted path=\"{}\" reason=\"{}\" fix=\"install it as root: "
                              "scripts/install --system, which puts it in {}\"\n",
                              helper.string(), c.reason, system_helper_.parent_path().string())});
    // The same helper, started with our own rights, is run as it is.
    EXPECT_EQ(format(direct_), 9u);
  }

  ::chmod(bin.c_str(), 0755);
  ::chmod(helper.c_str(), 0755);
  // With modes back at 0755 and no overrides, the whole chain is root's and writable by root
  // alone, so pkexec runs and nothing is logged.
  owners_.clear();
  EXPECT_EQ(format(launcher), 9u);
  EXPECT_TRUE(std::filesystem::exists(box_.path("pkexec-ran")));
  EXPECT_TRUE(log->take().empty());
}

// First only the helper beside the program exists and answers 2 bytes; once the system's helper
// exists it is chosen instead and answers 1.
TEST_F(FormatRequestTest, AsRootTheSystemsHelperComesFirst) {
  const auto pkexec = box_.write("pkexec", "#!/bin/sh\nexec \"$@\"\n");
  ::chmod(pkexec.c_str(), 0755);
  PkexecLauncher launcher(pkexec, trust());
  stub_helper(program_.parent_path() / "threadnest-drive-helper", R"({"ok":true,"partitionBytes":2})", 0);
  EXPECT_EQ(format(launcher), 2u);

  // stub_helper writes the file through the sandbox, creating the sys folder it sits in.
  stub_helper(system_helper_, R"({"ok":true,"partitionBytes":1})", 0);
  ::chmod(system_helper_.parent_path().c_str(), 0755);
  EXPECT_EQ(format(launcher), 1u);
  // Our own rights: the helper beside the program (the build tree's), never the system's.
  EXPECT_EQ(format(direct_), 2u);

  // The system's helper when some user could change it is refused, not passed over.
  owners_ = {{system_helper_, 1000}};
  // A system helper that some user could change gives the not-trusted failure instead of falling
  // back to the one beside the program.
  EXPECT_EQ(format(launcher), std::unexpected(DriveError::format_failed("drive helper not trusted")));
}

TEST_F(FormatRequestTest, DiskChecksComeBeforeAnyStart) {
  // No helper exists, so any start would fail differently.
  EXPECT_EQ(format(direct_, {3, "SER 1", 16000000000, "", {}}), std::unexpected(DriveError::of(Kind::gone)));
  // Serials are compared byte for byte: a difference of case, a trailing space or a quote gives
  // changed, as does a size off by one byte; an unknown disk number gives gone.
  EXPECT_EQ(format(direct_, {2, "ser 1", 16000000000, "", {}}), std::unexpected(DriveError::of(Kind::changed)));
  EXPECT_EQ(format(direct_, {2, "SER 1 ", 16000000000, "", {}}), std::unexpected(DriveError::of(Kind::changed)));
  EXPECT_EQ(format(direct_, {2, "SER 1", 16000000001, "", {}}), std::unexpected(DriveError::of(Kind::changed)));
  EXPECT_EQ(format(direct_, {2, "SER\" 1", 16000000000, "", {}}), std::unexpected(DriveError::of(Kind::changed)));
}

TEST_F(FormatRequestTest, HelperLookup) {
  // With no helper file anywhere the lookup fails before any start.
  EXPECT_EQ(format(direct_), std::unexpected(DriveError::format_failed("helper missing")));
  // A folder named like the helper does not count.
  std::filesystem::create_directories(program_.parent_path() / "threadnest-drive-helper");
  EXPECT_EQ(format(direct_), std::unexpected(DriveError::format_failed("helper missing")));
  std::filesystem::remove(program_.parent_path() / "threadnest-drive-helper");

  // A helper in the program's parent folder, app/, is found when app/bin has none.
  stub_helper(box_.path("app/threadnest-drive-helper"), R"({"ok":true,"partitionBytes":1})", 0);
  EXPECT_EQ(format(direct_), 1u);
  // One in the program's own folder is preferred over the one in app/.
  stub_helper(program_.parent_path() / "threadnest-drive-helper", R"({"ok":true,"partitionBytes":2})", 0);
  EXPECT_EQ(format(direct_), 2u);

  // For a program at the filesystem root, no helper is found.
  EXPECT_EQ(find_drive_helper("/threadnest_desktop"), std::nullopt);
  // When the program's own path could not be found, its error code comes back as an io DriveError.
  FormatHelperSetup no_program{std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory)), temp_,
                               &direct_};
  EXPECT_EQ(format_with_helper(listing_, {2, "SER 1", 16000000000, "", {}}, no_program),
            std::unexpected(DriveError::io(std::make_error_code(std::errc::no_such_file_or_directory))));
}

// A helper that cannot be executed fails the start, and the detail carries errno 13, EACCES, as
// "launch 13".
TEST_F(FormatRequestTest, LaunchFailureCarriesTheErrorNumber) {
  const auto helper = box_.write("app/bin/threadnest-drive-helper", "not a program");
  ::chmod(helper.c_str(), 0644);
  // Root may run files without an execute bit only when some bit is set; none is.
  EXPECT_EQ(format(direct_), std::unexpected(DriveError::format_failed("launch 13")));
}

TEST_F(FormatRequestTest, SymlinkAtTheResultNameIsNotFollowed) {
  // The helper plants a link where its answer belongs: we neither follow it for reading nor
  // remove what it points at.
  const auto outside = box_.write("outside.json", R"({"ok":true,"partitionBytes":77})");
  const auto helper = box_.write(
      "app/bin/threadnest-drive-helper",
      "#!/bin/sh\nwhile [ $# -gt 0 ]; do\n  if [ \"$1\" = --result ]; then out=\"$2\"; fi\n  shift\ndone\nln -s " +
          outside.string() + " \"$out\"\nexit 0\n");
  ::chmod(helper.c_str(), 0755);
  // The link is neither read nor followed, so the format counts as success with 0 bytes. The
  // outside file survives, and the link itself is removed from temp_.
  EXPECT_EQ(format(direct_), 0u);
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_TRUE(temp_is_empty());
}

// This overload takes its listing from the backend's list_drives; a listing error is returned
// unchanged.
TEST_F(FormatRequestTest, ListsThroughTheBackend) {
  struct Listing final : DriveBackend {
    std::expected<std::vector<DriveInfo>, DriveError> answer;
    std::expected<std::vector<DriveInfo>, DriveError> list_drives() override { return answer; }
    // Only list_drives matters here; the other members return empty answers.
    std::expected<std::uint64_t, DriveError> format_with_helper(std::uint32_t, std::string, std::uint64_t, std::string,
                                                                std::vector<std::string>) override {
      return 0;
    }
    std::expected<std::filesystem::path, DriveError> mount_path(std::string_view) override { return {}; }
    std::expected<SweepCounts, DriveError> clean_drive(std::string_view, bool) override { return {}; }
    std::expected<void, DriveError> eject_drive(std::string_view) override { return {}; }
    std::expected<DriveInfo, DriveError> find_drive(std::string_view) override { return DriveInfo{}; }
  } drives;
  stub_helper(program_.parent_path() / "threadnest-drive-helper", R"({"ok":true,"partitionBytes":3})", 0);
  FormatHelperSetup setup{program_, temp_, &direct_};
  drives.answer = listing_;
  EXPECT_EQ(drive::format_with_helper(drives, {2, "SER 1", 16000000000, "", {}}, setup), 3u);
  drives.answer = std::unexpected(DriveError::io(std::make_error_code(std::errc::io_error)));
  EXPECT_EQ(drive::format_with_helper(drives, {2, "SER 1", 16000000000, "", {}}, setup),
            std::unexpected(DriveError::io(std::make_error_code(std::errc::io_error))));
}

}  // namespace
}  // namespace tn::drive
