/*
 * Answers disk questions from a JSON map file and does the partitioning and formatting work
 * directly on image files. describe_disk reads the map again on every call, finds the entry for
 * the requested disk number and takes the disk's size from its image file. open_image_disk_device
 * wraps those facts and a tool runner into a device that acts on the image path. On that device,
 * clean zeroes ranges of the image, create_partition runs sfdisk and reads the first partition
 * back, and format_fat32 runs mkfs.fat at that partition's offset inside the image.
 */
#include "tests/helper/fixture_disks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tn::test {

namespace {

// The map is parsed without exceptions, so a missing or malformed file yields a value that is not
// an array, and the result is nullopt. An entry without "disk" compares as -1, which no unsigned
// disk number equals. When numbers repeat, the first matching entry wins.
std::optional<nlohmann::json> entry_for(const std::filesystem::path& map, std::uint32_t disk) {
  std::ifstream in(map);
  std::stringstream text;
  text << in.rdbuf();
  auto all = nlohmann::json::parse(text.str(), nullptr, false);
  if (!all.is_array()) return std::nullopt;
  for (const auto& entry : all) {
    if (entry.value("disk", -1) == static_cast<std::int64_t>(disk)) return entry;
  }
  return std::nullopt;
}

}  // namespace

// A missing entry and an unreadable image both report gone. An entry without "image" gives an
// empty path, whose size lookup fails, so it is gone too. Other keys default to an empty serial,
// usb and removable true, system false and sequence 0.
std::expected<drive::DiskFacts, drive::DriveError> FixtureDiskLayer::describe_disk(std::uint32_t disk) {
  auto entry = entry_for(map_, disk);
  if (!entry) return std::unexpected(drive::DriveError::of(drive::DriveError::Kind::gone));
  drive::DiskFacts facts;
  facts.device = entry->value("image", std::string());
  std::error_code error;
  const auto size = std::filesystem::file_size(facts.device, error);
  if (error) return std::unexpected(drive::DriveError::of(drive::DriveError::Kind::gone));
  facts.size_bytes = size;
  facts.serial = entry->value("serial", std::string());
  facts.usb = entry->value("usb", true);
  facts.removable = entry->value("removable", true);
  facts.system_disk = entry->value("system", false);
  facts.sequence = entry->value("diskseq", std::uint64_t{0});
  return facts;
}

namespace {

class ImageDiskDevice final : public helper::DiskDevice {
 public:
  ImageDiskDevice(drive::DiskFacts facts, helper::ToolRun run) : facts_(std::move(facts)), run_(std::move(run)) {}

  void clear_read_only() override {}

  std::expected<void, std::string> clean(const drive::DiskFacts& facts) override {
    const int fd = ::open(facts.device.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(fmt::format("The disk could not be opened: {}", std::strerror(errno)));
    bool good = true;
    // A hole is tried first for every range. Writing zeros is the fallback only while no earlier
    // range has failed, since && skips write_zeros once good is false.
    for (const auto& [offset, length] : helper::clean_ranges(facts.size_bytes)) {
      // A hole reads as zeros and costs no writing.
      const bool punched = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                                       static_cast<off_t>(length)) == 0;
      good = good && (punched || helper::write_zeros(fd, offset, length));
    }
    // errno is saved before close so that the message reports the failing punch or write rather
    // than close.
    const int error = errno;
    ::close(fd);
    if (!good) return std::unexpected(fmt::format("The disk could not be cleaned: {}", std::strerror(error)));
    return {};
  }

  // The kernel is neither told nor asked to reread, since the target is a plain file. Any failure
  // text from run_tool is passed up unchanged.
  std::expected<helper::PartitionPlace, std::string> create_partition(std::optional<std::uint64_t> size_mib) override {
    if (auto failed = helper::run_tool(run_, "/usr/sbin/sfdisk",
                                       {"--wipe", "always", "--wipe-partitions", "always", "--no-reread",
                                        "--no-tell-kernel", facts_.device.string()},
                                       helper::partition_layout(size_mib))) {
      return std::unexpected(*failed);
    }
    const int fd = ::open(facts_.device.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected("The new partition could not be read back.");
    // The table is read back with 512-byte sectors to learn where sfdisk put the partition.
    auto place = helper::read_first_partition(fd, 512);
    ::close(fd);
    return place;
  }

  // The last argument is the size in KiB: 2048 sectors of 512 bytes give 1048576 / 1024 = 1024.
  std::expected<void, std::string> format_fat32(const helper::PartitionPlace& place, std::string_view label) override {
    // In place inside the image; the boot sector records where the partition starts, as on a disk.
    if (auto failed =
            helper::run_tool(run_, "/usr/sbin/mkfs.fat",
                             {"-F", "32", "-n", std::string(label), "-S", std::to_string(place.sector_size), "-h",
                              std::to_string(place.start_sector), "--offset", std::to_string(place.start_sector),
                              facts_.device.string(), std::to_string(place.sectors * place.sector_size / 1024)})) {
      return std::unexpected(*failed);
    }
    return {};
  }

 private:
  drive::DiskFacts facts_;
  helper::ToolRun run_;
};

}  // namespace

std::unique_ptr<helper::DiskDevice> open_image_disk_device(const drive::DiskFacts& facts, const helper::ToolRun& run) {
  return std::make_unique<ImageDiskDevice>(facts, run);
}

// TN_BINARY_DIR comes from the build, so the folder is fixed when this file is compiled.
std::filesystem::path fixture_programs_dir() { return std::filesystem::path(TN_BINARY_DIR) / "tests" / "fixture-bin"; }

}  // namespace tn::test
