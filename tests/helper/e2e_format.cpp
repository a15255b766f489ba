// Formats sparse image files standing in for USB disks, with the real sfdisk and mkfs.fat run by
// our diskpart, through the helper started as the desktop program starts it (direct launcher);
// and the whole format of the program's drive backend over a fixture machine, with a stand-in
// udisks2 mounting the new volume for the user.
// Fixture records are written with designated initializers that leave the rest at its default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/drive/diskpart_script.hpp"
#include "core/drive/format_request.hpp"
#include "core/drive/linux/linux_drives.hpp"
#include "core/drive/run_program.hpp"
#include "helper/diskpart_interpreter.hpp"
#include "tests/helper/fixture_disks.hpp"
#include "tests/support/disk_fixtures.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/skipping_sleeper.hpp"
#include "tests/support/stand_in_udisks.hpp"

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
    world_.open_device = test::open_image_disk_device;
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
                             bool system = false, std::uint64_t diskseq = 0) {
    return {{"disk", n},         {"image", image.string()}, {"serial", serial},  {"usb", true},
            {"removable", true}, {"system", system},        {"diskseq", diskseq}};
  }

  // A sparse file that nothing wrote to holds no blocks.
  static bool untouched(const std::filesystem::path& image) {
    struct stat st {};
    return ::stat(image.c_str(), &st) == 0 && st.st_blocks == 0;
  }

  std::expected<std::uint64_t, DriveError> format_through_helper(std::uint32_t disk, std::string serial,
                                                                 std::uint64_t size, std::string label,
                                                                 std::vector<std::string> skeleton,
                                                                 std::optional<std::uint64_t> diskseq = std::nullopt) {
    std::vector<drive::DriveInfo> listing(1);
    listing[0].disk_number = disk;
    listing[0].serial = serial;
    listing[0].size_bytes = size;
    drive::DirectLauncher launcher;
    drive::FormatHelperSetup setup{test::fixture_programs_dir() / "threadnest_desktop", box_.path("cache/tmp"),
                                   &launcher};
    if (diskseq) return drive::launch_format_helper({disk, serial, size, label, skeleton}, setup, diskseq);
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
  EXPECT_EQ(format_through_helper(3, "AA11 ", 64 * kMiB, "janome 1", {}), 64 * kMiB);

  const auto table = partition_table(usb)["partitiontable"];
  EXPECT_EQ(table["label"], "dos");
  ASSERT_EQ(table["partitions"].size(), 1u);
  EXPECT_EQ(table["partitions"][0]["start"], 2048);
  EXPECT_EQ(table["partitions"][0]["type"], "c");

  const std::string probe = tool_output("/usr/sbin/blkid", {"-p", "-O", std::to_string(kMiB), usb.string()});
  EXPECT_NE(probe.find("LABEL=\"JANOME_1\""), std::string::npos) << probe;
  EXPECT_NE(probe.find("VERSION=\"FAT32\""), std::string::npos) << probe;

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
  const int code = run_diskpart_script({3, std::nullopt, "X"}, {"", "CHOSEN", 64 * kMiB, 0}, world_, out);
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
  EXPECT_EQ(run_diskpart_script({3, std::nullopt, "X"}, {"", "CHOSEN", 64 * kMiB, 0}, world_, out), 1);
  EXPECT_TRUE(untouched(chosen));
}

TEST_F(ImageFormatTest, AStickOfTheSameSerialAndSizeSwappedInIsNotCleaned) {
  // Two sticks of one make: the device node ("node.img") names the chosen one at "select disk"
  // and the other one by "clean", as /dev/sdb would after a swap; only the kernel's sequence
  // number differs.
  const auto chosen = image("chosen.img", 64 * kMiB);
  const auto other = image("other.img", 64 * kMiB);
  const auto node = box_.path("node.img");
  const auto other_kept = box_.path("other-kept.img");
  std::filesystem::create_hard_link(chosen, node);
  std::filesystem::create_hard_link(other, other_kept);
  disks(nlohmann::json::array({disk(3, node, "TWIN", false, 21)}));
  world_.after_select = [&] {
    std::filesystem::rename(other, node);
    disks(nlohmann::json::array({disk(3, node, "TWIN", false, 22)}));
  };
  std::string out;
  EXPECT_EQ(run_diskpart_script({3, std::nullopt, "X"}, {"", "TWIN", 64 * kMiB, 21}, world_, out), 1);
  EXPECT_NE(out.find("DiskPart has encountered an error: The disk is not the one that was chosen."), std::string::npos)
      << out;
  EXPECT_TRUE(untouched(chosen));
  EXPECT_TRUE(untouched(other_kept));

  // Through the helper: the program saw sequence number 21, and number 3 is now the twin.
  std::filesystem::remove(node);
  std::filesystem::create_hard_link(chosen, node);
  disks(nlohmann::json::array({disk(3, node, "TWIN", false, 22)}));
  EXPECT_EQ(format_through_helper(3, "TWIN", 64 * kMiB, "", {}, 21), std::unexpected(DriveError::of(Kind::changed)));
  EXPECT_TRUE(untouched(chosen));
  EXPECT_EQ(format_through_helper(3, "TWIN", 64 * kMiB, "", {}, 22), 64 * kMiB);
  EXPECT_FALSE(untouched(chosen));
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
    const std::vector<std::string> words{"/s",     script.string(),           "--serial",  "AA11",
                                         "--size", std::to_string(64 * kMiB), "--diskseq", "0"};
    EXPECT_EQ(run_diskpart(words, world_, out), 2) << text;
    EXPECT_TRUE(untouched(usb));
  }
  // Its own command line is strict too.
  const auto script = box_.write("script.txt", good);
  const std::string size = std::to_string(64 * kMiB);
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"/s", script.string()},
        {"/s", script.string(), "--size", size, "--serial", "AA11", "--diskseq", "0"},
        {"/S", script.string(), "--serial", "AA11", "--size", size, "--diskseq", "0"},
        // Without the sequence number there is no telling two sticks of one make apart.
        {"/s", script.string(), "--serial", "AA11", "--size", size},
        {"/s", script.string(), "--serial", "AA11", "--size", size, "--diskseq", "x"}}) {
    std::string out;
    EXPECT_EQ(run_diskpart(words, world_, out), 2);
  }
  // A link in place of the script is not followed.
  std::filesystem::create_symlink(script, box_.path("link.txt"));
  std::string out;
  EXPECT_EQ(run_diskpart({{"/s", box_.path("link.txt").string(), "--serial", "AA11", "--size", size, "--diskseq", "0"}},
                         world_, out),
            2);
  EXPECT_TRUE(untouched(usb));

  // And the script itself works.
  out.clear();
  EXPECT_EQ(run_diskpart({{"/s", script.string(), "--serial", "AA11", "--size", size, "--diskseq", "0"}}, world_, out),
            0)
      << out;
  EXPECT_NE(out.find("DiskPart successfully formatted the volume."), std::string::npos);
}

// The program's whole format: a fixture machine whose sdb is the stick the page listed, an image
// file that the fixture helper and diskpart format for it, and a stand-in udisks2.
class ProgramFormatTest : public ImageFormatTest {
 protected:
  void SetUp() override {
    ImageFormatTest::SetUp();
    if (udisks_.address().empty()) GTEST_SKIP() << "no private message bus";
    machine_.add_disk({.name = "sda",
                       .major = 8,
                       .minor = 0,
                       .sectors = 500118192,
                       .bus = test::FixtureDisk::Bus::ata,
                       .removable = false});
    machine_.add_partition("sda", {.number = 1, .sectors = 500000000});
    machine_.mount(8, 1, "/", "ext4", "/dev/sda1");
    sequence_ = plug_stick();
    test::StandInVolume fresh;
    fresh.label = "JANOME_1";
    fresh.mount_folder = box_.path("media/ann/JANOME_1");
    // udev tells udisks2 of the new partition a moment after the tools end.
    fresh.unknown_for = 2;
    udisks_.set_volume("sdb1", fresh);
  }

  std::uint64_t plug_stick() {
    return machine_.add_disk({.name = "sdb",
                              .major = 8,
                              .minor = 16,
                              .sectors = 64 * kMiB / 512,
                              .udev = {{"ID_BUS", "usb"}, {"ID_SERIAL_SHORT", "AA11"}}});
  }

  std::unique_ptr<drive::LinuxDrives> drives() {
    drive::LinuxDrivesOptions options;
    options.root = machine_.root();
    options.home = "/home/ann";
    options.volumes = drive::linux_disks::make_udisks_volume_control(udisks_.address());
    options.sleeper = &sleeper_;
    options.fat32_setup_bytes = 32 * kGiB;
    options.launcher = std::make_shared<drive::DirectLauncher>();
    options.program = test::fixture_programs_dir() / "threadnest_desktop";
    options.temp_folder = box_.path("cache/tmp");
    return std::make_unique<drive::LinuxDrives>(std::move(options));
  }

  test::DiskFixture machine_{box_.path("root")};
  test::StandInUdisks udisks_{{"sdb1"}, "sdb"};
  test::SkippingSleeper sleeper_;
  std::uint64_t sequence_ = 0;
};

TEST_F(ProgramFormatTest, TheNewVolumeIsMountedForTheUserWhoCanThenEjectIt) {
  const auto usb = image("usb.img", 64 * kMiB);
  disks(nlohmann::json::array({disk(1, usb, "AA11", false, sequence_)}));
  auto backend = drives();
  auto list = backend->list_drives();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, "disk:1");

  EXPECT_EQ(backend->format_with_helper(1, "AA11", 64 * kMiB, "janome 1", {"EMB", "EMB/Embf"}), 64 * kMiB);
  // Mounted by udisks2 for us, the user, once it knew the volume; nothing mounted as root.
  EXPECT_EQ(udisks_.calls(), std::vector<std::string>{"Mount sdb1"});
  EXPECT_EQ(udisks_.mounted_by("sdb1"), static_cast<std::uint32_t>(::getuid()));
  EXPECT_EQ(sleeper_.sleeps().size(), 2u);
  EXPECT_TRUE(std::filesystem::is_directory(box_.path("media/ann/JANOME_1/EMB/Embf")));
  const std::string probe = tool_output("/usr/sbin/blkid", {"-p", "-O", std::to_string(kMiB), usb.string()});
  EXPECT_NE(probe.find("LABEL=\"JANOME_1\""), std::string::npos) << probe;
  EXPECT_TRUE(std::filesystem::is_empty(box_.path("cache/tmp")));

  // The kernel's view of that mount, and the user's eject of it.
  machine_.add_partition("sdb", {.number = 1, .sectors = 64 * kMiB / 512 - 2048});
  machine_.mount(8, 17, box_.path("media/ann/JANOME_1").string(), "vfat", "/dev/sdb1");
  EXPECT_TRUE(backend->eject_drive("disk:1"));
  EXPECT_EQ(udisks_.calls(), (std::vector<std::string>{"Mount sdb1", "Unmount sdb1", "PowerOff"}));
}

TEST_F(ProgramFormatTest, ATwinSwappedInAfterTheListingIsGoneUntilThePageListsAgain) {
  const auto chosen = image("chosen.img", 64 * kMiB);
  const auto twin = image("twin.img", 64 * kMiB);
  disks(nlohmann::json::array({disk(1, chosen, "AA11", false, sequence_)}));
  auto backend = drives();
  ASSERT_TRUE(backend->list_drives());
  // The chosen stick is pulled out and one of the same make, serial and size put in: the kernel
  // names it sdb again, with a new sequence number.
  machine_.remove_disk("sdb");
  const std::uint64_t twin_sequence = plug_stick();
  disks(nlohmann::json::array({disk(1, twin, "AA11", false, twin_sequence)}));
  EXPECT_EQ(backend->format_with_helper(1, "AA11", 64 * kMiB, "", {}), std::unexpected(DriveError::of(Kind::gone)));
  EXPECT_TRUE(untouched(chosen));
  EXPECT_TRUE(untouched(twin));
  EXPECT_TRUE(udisks_.calls().empty());

  // Listed again, the page may format the twin.
  test::StandInVolume fresh;
  fresh.label = "THREADNEST";
  fresh.mount_folder = box_.path("media/ann/THREADNEST");
  udisks_.set_volume("sdb1", fresh);
  ASSERT_TRUE(backend->list_drives());
  EXPECT_EQ(backend->format_with_helper(1, "AA11", 64 * kMiB, "", {}), 64 * kMiB);
  EXPECT_TRUE(untouched(chosen));
  EXPECT_FALSE(untouched(twin));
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
