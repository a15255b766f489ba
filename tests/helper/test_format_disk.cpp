/*
 * Tests format_disk with a fake disk table and a fake program runner that records the program
 * path, its arguments, the script text and the permissions of the script's folder, then returns a
 * canned result. SetUp places one USB stick at disk 2 and points the world at sandbox folders for
 * the program and the scripts. Each test calls format or format_disk and checks the script, the
 * reported partition size or error, and that no script file is left behind. The tests cover the
 * size cap, label cleaning, refusals made before anything runs, sequence number mismatches,
 * diskpart failure output and scripts that cannot be written.
 */
#include "helper/format_disk.hpp"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/sandbox.hpp"

namespace tn::helper {
namespace {

using drive::DiskFacts;
using drive::DriveError;
using Kind = DriveError::Kind;

// 34359738368 is 32 × 1024³, that is 32768 MiB. The 16 GB stick is below this cap, so its
// partition fills the disk.
constexpr std::uint64_t kCap = 34359738368;
constexpr std::uint64_t k16GB = 16000000000;

class FakeDisks final : public drive::DiskFactsLayer {
 public:
  std::expected<DiskFacts, DriveError> describe_disk(std::uint32_t disk) override {
    auto found = disks.find(disk);
    if (found == disks.end()) return std::unexpected(DriveError::of(Kind::gone));
    return found->second;
  }
  std::map<std::uint32_t, DiskFacts> disks;
};

class FormatDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Disk 2 has serial "SER 1", 16 GB and sequence number 41. The defaults of format() match
    // these facts.
    disks_.disks[2] = DiskFacts{"SER 1", k16GB, true, true, false, "/dev/sdx", {}, 41};
    std::filesystem::create_directories(box_.path("bin"));
    std::filesystem::create_directories(box_.path("run"));
    // Our diskpart must be found in the helper's folder; what runs is the fake below.
    box_.write("bin/threadnest-diskpart", "#!/bin/sh\n");
    ::chmod(box_.path("bin/threadnest-diskpart").c_str(), 0755);
    world_.disks = &disks_;
    world_.own_folder = box_.path("bin");
    world_.script_parent = box_.path("run");
    world_.fat32_setup_bytes = kCap;
    // The script is read while the call is running, because format_disk removes it afterwards.
    // When start_error_ is set, the run counts as a program that could not be started, after
    // everything has been recorded.
    world_.run = [this](const std::filesystem::path& program,
                        std::span<const std::string> arguments) -> std::expected<drive::ProgramRun, std::error_code> {
      words_.assign(arguments.begin(), arguments.end());
      program_ = program;
      std::ifstream in(arguments[2]);
      std::stringstream text;
      text << in.rdbuf();
      script_ = text.str();
      struct stat st {};
      if (::stat(std::filesystem::path(arguments[2]).parent_path().c_str(), &st) == 0) folder_mode_ = st.st_mode & 0777;
      if (start_error_) return std::unexpected(*start_error_);
      return run_;
    };
  }

  std::expected<std::uint64_t, DriveError> format(std::string serial = "SER 1", std::uint64_t size = k16GB,
                                                  std::string label = "my stick #1",
                                                  std::optional<std::uint64_t> sequence = std::nullopt) {
    return format_disk(world_, 2, serial, size, label, sequence);
  }
  bool no_script_left() const { return std::filesystem::is_empty(box_.path("run")); }

  test::Sandbox box_;
  FakeDisks disks_;
  FormatWorld world_;
  // Exit 0 with the success line is the normal outcome. Tests replace this value to make diskpart
  // fail.
  drive::ProgramRun run_{0, "Disk 2 is now the selected disk.\nDiskPart successfully formatted the volume.\n", ""};
  std::optional<std::error_code> start_error_;
  std::vector<std::string> words_;
  std::filesystem::path program_;
  std::string script_;
  unsigned folder_mode_ = 0;
};

// "my stick #1" becomes "MY_STICK_1" in the script. words_[1] is "/s" and words_[2] is the script
// path inside the run folder.
TEST_F(FormatDiskTest, SixteenGigabyteStickFillsTheDisk) {
  EXPECT_EQ(format(), k16GB);
  EXPECT_EQ(script_,
            "select disk 2\nattributes disk clear readonly noerr\nclean\nconvert mbr\ncreate partition primary\n"
            "format fs=fat32 quick label=\"MY_STICK_1\"\nassign\nexit\n");
  EXPECT_EQ(program_, box_.path("bin/threadnest-diskpart"));
  EXPECT_EQ(words_[1], "/s");
  EXPECT_TRUE(words_[2].find("threadnest-diskpart-") != std::string::npos);
  EXPECT_TRUE(words_[2].starts_with(box_.path("run").string()));
  // Our diskpart checks the very disk the helper checked: its sequence number too.
  EXPECT_EQ(std::vector<std::string>(words_.begin() + 3, words_.end()),
            (std::vector<std::string>{"--serial", "SER 1", "--size", std::to_string(k16GB), "--diskseq", "41"}));
  // The script's folder must be private to the owner, and it must be gone once the run ends.
  EXPECT_EQ(folder_mode_, 0700u);
  EXPECT_TRUE(no_script_left());
}

// A 64 GB disk is above the cap, so the script asks for size=32768 and the result is the cap. A
// disk exactly at the cap gets no size clause. One byte over the cap is planned as 32768 MiB
// again.
TEST_F(FormatDiskTest, PartitionSizeIsTheCapOrTheDisk) {
  const std::uint64_t k64GB = 64000000000;
  disks_.disks[2].size_bytes = k64GB;
  EXPECT_EQ(format("SER 1", k64GB), kCap);
  EXPECT_NE(script_.find("create partition primary size=32768\n"), std::string::npos);
  disks_.disks[2].size_bytes = kCap;
  EXPECT_EQ(format("SER 1", kCap), kCap);
  EXPECT_NE(script_.find("create partition primary\n"), std::string::npos);
  EXPECT_EQ(plan_partition(kCap + 1, kCap).size_mib, 32768u);
}

// Labels are cleaned again here, whatever the caller did. If nothing usable is left, the label is
// THREADNEST, and long labels are cut to 11 characters.
TEST_F(FormatDiskTest, LabelIsCleanedAgain) {
  struct Case {
    std::string label;
    std::string in_script;
  };
  const Case cases[] = {
      {"my stick #1", "MY_STICK_1"}, {"#!?", "THREADNEST"}, {"", "THREADNEST"}, {"abcdefghijklmnop", "ABCDEFGHIJK"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(format("SER 1", k16GB, c.label).has_value());
    EXPECT_NE(script_.find("label=\"" + c.in_script + "\"\n"), std::string::npos) << c.label;
  }
}

// Each refusal must happen before a script is written or run. The expected size passed in is 0 for
// the zero-size disk so that only the disk facts differ. Serials must match exactly, so a change
// of case or a trailing space counts as changed. Being one byte off in size also counts as
// changed, and an unknown disk number is gone.
TEST_F(FormatDiskTest, RefusalsTouchNothing) {
  struct Case {
    DiskFacts facts;
    std::string serial;
    Kind kind;
  };
  const DiskFacts usb{"SER 1", k16GB, true, true, false, "/dev/sdx", {}, 41};
  auto with = [&](auto change) {
    DiskFacts facts = usb;
    change(facts);
    return facts;
  };
  const Case cases[] = {
      {with([](DiskFacts& f) { f.usb = false; }), "SER 1", Kind::not_removable},
      {with([](DiskFacts& f) { f.removable = false; }), "SER 1", Kind::not_removable},
      {with([](DiskFacts& f) { f.size_bytes = 0; }), "SER 1", Kind::not_removable},
      // The home disk is refused as such even when its serial changed too.
      {with([](DiskFacts& f) { f.system_disk = true; }), "OTHER", Kind::not_removable},
      {usb, "ser 1", Kind::changed},
      {usb, "SER 1 ", Kind::changed},
  };
  for (const Case& c : cases) {
    disks_.disks[2] = c.facts;
    script_.clear();
    // The system disk paired with a wrong serial still gives not_removable, so the disk kind is
    // checked before the serial.
    EXPECT_EQ(format(c.serial, c.facts.size_bytes == 0 ? 0 : k16GB), std::unexpected(DriveError::of(c.kind)));
    EXPECT_EQ(script_, "") << "nothing was run";
    EXPECT_TRUE(no_script_left());
  }
  disks_.disks[2] = usb;
  EXPECT_EQ(format("SER 1", k16GB + 1), std::unexpected(DriveError::of(Kind::changed)));
  EXPECT_EQ(format_disk(world_, 9, "SER 1", k16GB, "", {}), std::unexpected(DriveError::of(Kind::gone)));
}

// When no sequence number is given, none is compared, which is how the other tests pass.
TEST_F(FormatDiskTest, AnotherDiskUnderTheNumberIsChangedHoweverAlike) {
  // The program saw sequence number 40; number 2 is now a stick of the same serial and size.
  EXPECT_EQ(format("SER 1", k16GB, "x", 40), std::unexpected(DriveError::of(Kind::changed)));
  EXPECT_EQ(script_, "");
  EXPECT_TRUE(no_script_left());
  EXPECT_EQ(format("SER 1", k16GB, "x", 41), k16GB);
}

// With exit 0 but no success line, the error keeps the last four non-empty lines joined by " / ":
// "two / three / four / five". Exit 1 fails even when the success line is present.
TEST_F(FormatDiskTest, DiskpartFailures) {
  run_ = {0, "one\n\ntwo\nthree\nfour\nfive\n", ""};
  EXPECT_EQ(format(), std::unexpected(DriveError::format_failed("two / three / four / five")));
  run_ = {1, "DiskPart successfully formatted the volume.\nDiskPart has encountered an error: x\n", ""};
  EXPECT_EQ(format(), std::unexpected(DriveError::format_failed(
                          "DiskPart successfully formatted the volume. / DiskPart has encountered an error: x")));
  // A failure to start the program becomes io with the same error code.
  start_error_ = std::make_error_code(std::errc::permission_denied);
  EXPECT_EQ(format(), std::unexpected(DriveError::io(*start_error_)));
  EXPECT_TRUE(no_script_left());
  std::filesystem::remove(box_.path("bin/threadnest-diskpart"));
  // PATH is pointed at a missing folder so that no other diskpart can be found, then restored so
  // later tests are unaffected.
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", box_.path("nowhere").c_str(), 1);
  EXPECT_EQ(format(), std::unexpected(DriveError::io(std::make_error_code(std::errc::no_such_file_or_directory))));
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_TRUE(no_script_left());
}

// The script folder does not exist, so the failure is io ENOENT and the runner is never called.
TEST_F(FormatDiskTest, ScriptThatCannotBeWrittenIsIo) {
  world_.script_parent = box_.path("missing");
  EXPECT_EQ(format(), std::unexpected(DriveError::io(std::make_error_code(std::errc::no_such_file_or_directory))));
  EXPECT_EQ(script_, "");
}

}  // namespace
}  // namespace tn::helper
