// Formats sparse image files standing in for USB disks, with the real sfdisk and mkfs.fat run by
// our diskpart, through the helper started as the desktop program starts it (direct launcher).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/drive/diskpart_script.hpp"
#include "core/drive/format_request.hpp"
#include "core/drive/run_program.hpp"
#include "helper/diskpart_interpreter.hpp"
#include "tests/helper/fixture_disks.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::helper {
namespace {

using drive::DriveError;
using Kind = DriveError::Kind;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kGiB = kMiB << 10;

std::string tool_output(const std::string& program, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), program);
  auto run = drive::run_program(program, arguments);
  return run ? run->output : std::string();
}

class ImageFormatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    map_ = box_.path("disks.json");
    ::setenv(test::kFixtureDisksVariable, map_.c_str(), 1);
    layer_ = std::make_unique<test::FixtureDiskLayer>(map_);
    world_.disks = layer_.get();
    world_.run = [](const std::filesystem::path& program, std::span<const std::string> arguments,
                    std::string_view input) { return drive::run_program(program, arguments, input); };
  }

  std::filesystem::path image(std::string_view name, std::uint64_t size) {
    const auto path = box_.path(name);
    std::ofstream(path).close();
    std::filesystem::resize_file(path, size);
    return path;
  }

  void disks(const nlohmann::json& entries) { std::ofstream(map_) << entries.dump(); }

  static nlohmann::json disk(std::uint32_t n, const std::filesystem::path& image, std::string serial,
                             bool system = false) {
    return {{"disk", n},   {"image", image.string()}, {"serial", serial},
            {"usb", true}, {"removable", true},       {"system", system}};
  }

  // A sparse file that nothing wrote to holds no blocks.
  static bool untouched(const std::filesystem::path& image) {
    struct stat st {};
    return ::stat(image.c_str(), &st) == 0 && st.st_blocks == 0;
  }

  std::expected<std::uint64_t, DriveError> format_through_helper(std::uint32_t disk, std::string serial,
                                                                 std::uint64_t size, std::string label,
                                                                 std::vector<std::string> skeleton) {
    std::vector<drive::DriveInfo> listing(1);
    listing[0].disk_number = disk;
    listing[0].serial = serial;
    listing[0].size_bytes = size;
    drive::DirectLauncher launcher;
    drive::FormatHelperSetup setup{test::fixture_programs_dir() / "threadnest_desktop", box_.path("cache/tmp"),
                                   &launcher};
    return drive::format_with_helper(listing, {disk, serial, size, label, skeleton}, setup);
  }

  static nlohmann::json partition_table(const std::filesystem::path& image) {
    return nlohmann::json::parse(tool_output("/usr/sbin/sfdisk", {"--json", image.string()}), nullptr, false);
  }

  test::Sandbox box_;
  std::filesystem::path map_;
  std::unique_ptr<test::FixtureDiskLayer> layer_;
  DiskpartWorld world_;
};

TEST_F(ImageFormatTest, SixtyFourMegabyteStickThroughHelperAndDiskpart) {
  const auto usb = image("usb.img", 64 * kMiB);
  disks(nlohmann::json::array({disk(3, usb, "AA11 ")}));
  EXPECT_EQ(format_through_helper(3, "AA11 ", 64 * kMiB, "janome 1", {"EMB", "EMB/Embf"}), 64 * kMiB);

  const auto table = partition_table(usb)["partitiontable"];
  EXPECT_EQ(table["label"], "dos");
  ASSERT_EQ(table["partitions"].size(), 1u);
  EXPECT_EQ(table["partitions"][0]["start"], 2048);
  EXPECT_EQ(table["partitions"][0]["type"], "c");

  const std::string probe = tool_output("/usr/sbin/blkid", {"-p", "-O", std::to_string(kMiB), usb.string()});
  EXPECT_NE(probe.find("LABEL=\"JANOME_1\""), std::string::npos) << probe;
  EXPECT_NE(probe.find("VERSION=\"FAT32\""), std::string::npos) << probe;
  const std::string listing = tool_output("/usr/bin/mdir", {"-b", "-i", usb.string() + "@@1M", "::/EMB"});
  EXPECT_NE(listing.find("::/EMB/Embf"), std::string::npos) << listing;

  // fsck.fat reads a file system at its start: check a copy of the partition.
  const auto volume = box_.path("volume.img");
  {
    std::ifstream in(usb, std::ios::binary);
    std::ofstream out(volume, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(kMiB));
    out << in.rdbuf();
  }
  std::vector<std::string> fsck{"/usr/sbin/fsck.fat", "-n", volume.string()};
  auto checked = drive::run_program(fsck[0], fsck);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->exit_code, 0) << checked->output;
  EXPECT_TRUE(std::filesystem::is_empty(box_.path("cache/tmp")));
}

TEST_F(ImageFormatTest, CleanLeavesNothingOfTheOldLayoutAtEitherEnd) {
  // A used stick: bytes after the MBR (a GPT's header and entries) and in its last sector (the
  // GPT's backup), where neither sfdisk nor mkfs.fat writes.
  const auto usb = image("used.img", 64 * kMiB);
  {
    std::fstream out(usb, std::ios::binary | std::ios::in | std::ios::out);
    const std::string old(512, '\xAB');
    for (std::uint64_t at : {std::uint64_t{512}, std::uint64_t{4096}, 64 * kMiB - 4096, 64 * kMiB - 512}) {
      out.seekp(static_cast<std::streamoff>(at));
      out.write(old.data(), static_cast<std::streamsize>(old.size()));
    }
  }
  disks(nlohmann::json::array({disk(3, usb, "U1")}));
  ASSERT_EQ(format_through_helper(3, "U1", 64 * kMiB, "", {}), 64 * kMiB);
  std::ifstream in(usb, std::ios::binary);
  for (std::uint64_t at : {std::uint64_t{512}, std::uint64_t{4096}, 64 * kMiB - 4096, 64 * kMiB - 512}) {
    std::string bytes(512, '\1');
    in.seekg(static_cast<std::streamoff>(at));
    ASSERT_TRUE(in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())));
    EXPECT_EQ(bytes, std::string(512, '\0')) << at;
  }
}

TEST_F(ImageFormatTest, LargeStickGetsTheCapAndExactlyTheCapNone) {
  const auto large = image("large.img", 64 * kGiB);
  const auto exact = image("exact.img", 32 * kGiB);
  disks(nlohmann::json::array({disk(1, large, "L"), disk(2, exact, "E")}));
  EXPECT_EQ(format_through_helper(1, "L", 64 * kGiB, "", {}), 32 * kGiB);
  EXPECT_EQ(partition_table(large)["partitiontable"]["partitions"][0]["size"], 32768 * 2048);
  EXPECT_EQ(format_through_helper(2, "E", 32 * kGiB, "", {}), 32 * kGiB);
  // No size clause: the partition fills the disk after its first MiB.
  EXPECT_EQ(partition_table(exact)["partitiontable"]["partitions"][0]["size"], (32 * kGiB - kMiB) / 512);
  const std::string probe = tool_output("/usr/sbin/blkid", {"-p", "-O", std::to_string(kMiB), exact.string()});
  EXPECT_NE(probe.find("LABEL=\"THREADNEST\""), std::string::npos) << probe;
}

TEST_F(ImageFormatTest, RefusalsWriteNothing) {
  const auto home = image("home.img", 64 * kMiB);
  const auto usb = image("usb.img", 64 * kMiB);
  disks(nlohmann::json::array({disk(0, home, "HOME", true), disk(3, usb, "AA11")}));
  // The home disk, even with a changed serial.
  EXPECT_EQ(format_through_helper(0, "HOME", 64 * kMiB, "", {}), std::unexpected(DriveError::of(Kind::not_removable)));
  EXPECT_EQ(format_through_helper(0, "home", 64 * kMiB, "", {}), std::unexpected(DriveError::of(Kind::not_removable)));
  // A serial differing in case or by a trailing space: the helper itself sees the difference
  // when the page's listing had it (the listing here matches the request).
  EXPECT_EQ(format_through_helper(3, "aa11", 64 * kMiB, "", {}), std::unexpected(DriveError::of(Kind::changed)));
  EXPECT_EQ(format_through_helper(3, "AA11 ", 64 * kMiB, "", {}), std::unexpected(DriveError::of(Kind::changed)));
  EXPECT_EQ(format_through_helper(7, "AA11", 64 * kMiB, "", {}),
            std::unexpected(DriveError::format_failed("That drive isn't plugged in any more.")));
  EXPECT_TRUE(untouched(home));
  EXPECT_TRUE(untouched(usb));
}

TEST_F(ImageFormatTest, DiskSwappedBehindTheNumberIsNotCleaned) {
  const auto chosen = image("chosen.img", 64 * kMiB);
  const auto other = image("other.img", 64 * kMiB);
  disks(nlohmann::json::array({disk(3, chosen, "CHOSEN")}));
  // Between the checks at "select disk" and "clean", another disk takes number 3.
  world_.after_select = [&] { disks(nlohmann::json::array({disk(3, other, "OTHER")})); };
  std::string out;
  const int code = run_diskpart_script({3, std::nullopt, "X"}, {"", "CHOSEN", 64 * kMiB}, world_, out);
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find("DiskPart has encountered an error: The disk is not the one that was chosen."), std::string::npos)
      << out;
  EXPECT_EQ(out.find("successfully formatted"), std::string::npos);
  EXPECT_TRUE(untouched(chosen));
  EXPECT_TRUE(untouched(other));

  // The same disk swapped for one of the system's.
  world_.after_select = [&] { disks(nlohmann::json::array({disk(3, chosen, "CHOSEN", true)})); };
  disks(nlohmann::json::array({disk(3, chosen, "CHOSEN")}));
  out.clear();
  EXPECT_EQ(run_diskpart_script({3, std::nullopt, "X"}, {"", "CHOSEN", 64 * kMiB}, world_, out), 1);
  EXPECT_TRUE(untouched(chosen));
}

TEST_F(ImageFormatTest, OurDiskpartRunsOnlyOurScript) {
  const auto usb = image("usb.img", 64 * kMiB);
  disks(nlohmann::json::array({disk(3, usb, "AA11")}));
  const std::string good = drive::diskpart_script_text({3, std::nullopt, "OK"});
  const std::string refused[] = {
      good + "clean\n",
      "select disk 3\nclean\n",
      good.substr(0, good.find("assign")) + "assign letter=E\nexit\n",
      "select disk 3\r\n" + good.substr(good.find('\n') + 1),
  };
  for (const std::string& text : refused) {
    const auto script = box_.write("script.txt", text);
    std::string out;
    const std::vector<std::string> words{"/s",   script.string(), "--serial",
                                         "AA11", "--size",        std::to_string(64 * kMiB)};
    EXPECT_EQ(run_diskpart(words, world_, out), 2) << text;
    EXPECT_TRUE(untouched(usb));
  }
  // Its own command line is strict too.
  const auto script = box_.write("script.txt", good);
  for (const std::vector<std::string>& words : {std::vector<std::string>{"/s", script.string()},
                                                {"/s", script.string(), "--size", "1", "--serial", "AA11"},
                                                {"/S", script.string(), "--serial", "AA11", "--size", "1"}}) {
    std::string out;
    EXPECT_EQ(run_diskpart(words, world_, out), 2);
  }
  // A link in place of the script is not followed.
  std::filesystem::create_symlink(script, box_.path("link.txt"));
  std::string out;
  EXPECT_EQ(
      run_diskpart({{"/s", box_.path("link.txt").string(), "--serial", "AA11", "--size", std::to_string(64 * kMiB)}},
                   world_, out),
      2);
  EXPECT_TRUE(untouched(usb));

  // And the script itself works.
  out.clear();
  EXPECT_EQ(
      run_diskpart({{"/s", script.string(), "--serial", "AA11", "--size", std::to_string(64 * kMiB)}}, world_, out), 0)
      << out;
  EXPECT_NE(out.find("DiskPart successfully formatted the volume."), std::string::npos);
}

TEST_F(ImageFormatTest, HelperProgramEdges) {
  const auto helper = (test::fixture_programs_dir() / "threadnest-drive-helper").string();
  // A word that is not UTF-8 stops the helper before any answer exists.
  auto bad = drive::run_program(
      helper, std::vector<std::string>{helper, "format", "--serial", "\xFF", "--result",
                                       box_.path("threadnest-format-0123456789abcdef0123456789abcdef.json").string()});
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->exit_code, 101);
  EXPECT_EQ(bad->output, "");
  EXPECT_FALSE(std::filesystem::exists(box_.path("threadnest-format-0123456789abcdef0123456789abcdef.json")));
  auto usage = drive::run_program(helper, std::vector<std::string>{helper});
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->exit_code, 2);
  EXPECT_EQ(usage->output, "");
  EXPECT_EQ(usage->errors,
            "usage: threadnest-drive-helper format --disk N --serial S --size BYTES --label LABEL --skeleton A|B "
            "--result FILE\n");
  auto groups = drive::run_program(helper, std::vector<std::string>{helper, "elevation"});
  ASSERT_TRUE(groups.has_value());
  EXPECT_EQ(groups->exit_code, 0);
  EXPECT_TRUE(groups->output.starts_with("{\"ok\":true,\"whoamiGroups\":\"uid=")) << groups->output;
}

}  // namespace
}  // namespace tn::helper
