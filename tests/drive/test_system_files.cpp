// The readers of mountinfo, /proc/swaps, /proc/partitions and the udev database.
#include <gtest/gtest.h>

#include "core/drive/linux/system_files.hpp"

namespace tn::drive::linux_disks {
namespace {

// Mountinfo separates fields with spaces, so the kernel writes space, tab and backslash in paths
// as three-digit octal escapes. parse_mountinfo decodes these in both the root and the mount
// point; the type and source come after the lone '-' that ends the optional fields.
TEST(Mountinfo, ReadsDevicePathsAndTypes) {
  auto entries = parse_mountinfo(
      "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw,errors=remount-ro\n"
      "35 22 8:17 / /media/ann/MY\\040STICK rw,nosuid shared:20 master:3 - vfat /dev/sdb1 rw,fmask=0022\n"
      "36 22 0:45 /sub\\134dir /mnt/tab\\011here rw - btrfs /dev/nvme0n1p3 rw\n"
      "37 22 0:46 / /run rw - tmpfs tmpfs rw\n");
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].device, (DeviceNumber{8, 2}));
  EXPECT_EQ(entries[0].mount_point, "/");
  EXPECT_EQ(entries[0].fs_type, "ext4");
  EXPECT_EQ(entries[0].source, "/dev/sda2");
  EXPECT_EQ(entries[1].mount_point, "/media/ann/MY STICK");  // optional fields skipped too
  EXPECT_EQ(entries[1].fs_type, "vfat");
  EXPECT_EQ(entries[2].root, "/sub\\dir");
  EXPECT_EQ(entries[2].mount_point, "/mnt/tab\there");
  EXPECT_EQ(entries[3].source, "tmpfs");
}

TEST(Mountinfo, SkipsLinesItCannotRead) {
  // Each bad line is dropped on its own, so the one readable line after four bad ones is still
  // returned.
  auto entries = parse_mountinfo(
      "\n"
      "garbage\n"
      "1 2 8:x / / rw - ext4 /dev/sda rw\n"
      "1 2 8:1 / / rw shared:1 ext4 /dev/sda rw\n"  // no separator
      "1 2 8:1 / /ok rw - ext4\n");                 // no source: still a mount
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].mount_point, "/ok");
  EXPECT_EQ(entries[0].source, "");
}

// super_options is the last field, the file system's own options, kept raw for overlay_layers; a
// line without it gives an empty string.
TEST(Mountinfo, KeepsTheFileSystemsOwnOptions) {
  auto entries = parse_mountinfo(
      "22 1 0:30 / / rw,noatime - overlay overlay rw,lowerdir=/run/live/rootfs/filesystem.squashfs/,"
      "upperdir=/run/live/overlay/rw,workdir=/run/live/overlay/work\n"
      "23 22 8:17 / /boot rw - vfat /dev/sda1\n");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].super_options,
            "rw,lowerdir=/run/live/rootfs/filesystem.squashfs/,upperdir=/run/live/overlay/rw,"
            "workdir=/run/live/overlay/work");
  EXPECT_EQ(entries[1].super_options, "");
}

// Layers come out as lowerdir, upperdir and workdir in that order. Each lowerdir value is split at
// colons not escaped by a backslash.
TEST(OverlayLayers, EveryFolderTheOverlayIsMadeOf) {
  struct Case {
    const char* options;
    std::vector<std::string> layers;
  };
  const Case cases[] = {
      {"rw,lowerdir=/run/live/rootfs/filesystem.squashfs/,upperdir=/run/live/overlay/rw,workdir=/run/live/overlay/work",
       {"/run/live/rootfs/filesystem.squashfs/", "/run/live/overlay/rw", "/run/live/overlay/work"}},
      // Several lower layers; "::" before data-only layers.
      {"ro,lowerdir=/a:/b::/c", {"/a", "/b", "/c"}},
      // The kernel's escapes: a comma, a space and a backslash in octal, a colon after a backslash.
      {"rw,lowerdir=/my\\054dir:/with\\040space\\:colon,upperdir=/up\\134per",
       {"/my,dir", "/with space:colon", "/up\\per"}},
      // Newer kernels may name each layer in an option of its own.
      {"rw,lowerdir+=/l1,lowerdir+=/l:2,datadir+=/d,redirect_dir=on,index=off", {"/l1", "/l:2", "/d"}},
      {"rw,relatime,errors=remount-ro", {}},
      {"", {}},
      {"lowerdir=,upperdir", {}},
  };
  // Options without layer keys, an empty string, and keys with an empty value or no '=' all give
  // no layers.
  for (const Case& c : cases) EXPECT_EQ(overlay_layers(c.options), c.layers) << c.options;
}

// A backslash is decoded only before exactly three octal digits that fit a byte: "\08x" has an 8,
// "\04" is cut short, "\777" is 511, and a trailing backslash is kept.
TEST(OctalEscapes, OnlyThreeOctalDigitsMakeAByte) {
  EXPECT_EQ(decode_octal_escapes("a\\040b"), "a b");
  EXPECT_EQ(decode_octal_escapes("\\134"), "\\");
  EXPECT_EQ(decode_octal_escapes("\\08x"), "\\08x");
  EXPECT_EQ(decode_octal_escapes("\\04"), "\\04");
  EXPECT_EQ(decode_octal_escapes("\\777"), "\\777");
  EXPECT_EQ(decode_octal_escapes("end\\"), "end\\");
}

// Only lines of four fields with numeric major, minor and block count are kept. The heading, blank
// line, bad or overflowing count, missing name and extra field are each skipped, while a count of
// 0 is still a device.
TEST(Partitions, ReadsEveryDeviceAndSkipsTheHeading) {
  auto blocks = parse_partitions(
      "major minor  #blocks  name\n"
      "\n"
      "   8        0  250059096 sda\n"
      "   8        1     524288 sda1\n"
      " 259        1          0 nvme0n1p1\n"
      "   8       16 x sdb\n"
      "   8       17 99999999999999999999 sdb1\n"
      "   8       18 1024\n"
      " 179        0   31166976 mmcblk0 extra\n"
      "   7        0      10240 loop0");
  EXPECT_EQ(
      blocks,
      (std::vector<KernelBlock>{
          {{8, 0}, 250059096, "sda"}, {{8, 1}, 524288, "sda1"}, {{259, 1}, 0, "nvme0n1p1"}, {{7, 0}, 10240, "loop0"}}));
}

// The heading and the one-field line are dropped. File names have their octal escapes decoded, as
// mountinfo paths do.
TEST(Swaps, SkipsTheHeading) {
  auto entries = parse_swaps(
      "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
      "/dev/sda3                               partition\t8388604\t\t0\t\t-2\n"
      "/swap\\040file                          file\t\t1048572\t\t0\t\t-3\n"
      "/dev/zram0 partition 100 0 100\n"
      "lonely\n");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].file_name, "/dev/sda3");
  EXPECT_EQ(entries[0].type, "partition");
  EXPECT_EQ(entries[1].file_name, "/swap file");
  EXPECT_EQ(entries[1].type, "file");
}

// Only E: lines become properties, each split at its first '=' so a value may hold '='. An empty
// key is not stored, and get gives "" for a missing key.
TEST(Udev, ReadsPropertiesOnly) {
  auto record = parse_udev_record(
      "S:disk/by-id/usb-ACME_Flash_Disk_4C53-0:0\n"
      "W:12\n"
      "I:123456\n"
      "E:ID_BUS=usb\n"
      "E:ID_SERIAL_SHORT=4C530001\n"
      "E:ID_FS_LABEL_ENC=MY\\x20STICK\n"
      "E:ODD=a=b\n"
      "E:=novalue\n"
      "G:systemd\n");
  EXPECT_EQ(record.get("ID_BUS"), "usb");
  EXPECT_EQ(record.get("ID_SERIAL_SHORT"), "4C530001");
  EXPECT_EQ(record.get("ODD"), "a=b");
  EXPECT_EQ(record.get("MISSING"), "");
  EXPECT_FALSE(record.has("MISSING"));
  EXPECT_FALSE(record.has(""));
  EXPECT_EQ(decode_udev_escapes(record.get("ID_FS_LABEL_ENC")), "MY STICK");
  // "\x" needs two hex digits, and malformed or cut escapes stay as written. Decoded bytes are
  // joined raw, so a UTF-8 pair comes through as one character.
  EXPECT_EQ(decode_udev_escapes("\\xzz\\x4"), "\\xzz\\x4");
  EXPECT_EQ(decode_udev_escapes("\\xc3\\xa9"), "\xc3\xa9");
}

TEST(DeviceNumbers, Parse) {
  EXPECT_EQ(parse_device_number("8:17\n"), (DeviceNumber{8, 17}));
  EXPECT_EQ(parse_device_number("259:0"), (DeviceNumber{259, 0}));
  // Each half must be unsigned decimal that fits, with only a trailing newline allowed.
  for (auto bad : {"", ":", "8:", ":1", "8:1x", "-1:2", "8 17", "99999999999:1"}) {
    EXPECT_EQ(parse_device_number(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace tn::drive::linux_disks
