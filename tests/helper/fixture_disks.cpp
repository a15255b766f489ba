#include "tests/helper/fixture_disks.hpp"

#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace tn::test {

namespace {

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
  facts.image = true;
  return facts;
}

std::optional<drive::VolumeRoot> FixtureDiskLayer::volume_root(std::uint32_t disk) {
  auto facts = describe_disk(disk);
  if (!facts) return std::nullopt;
  std::ifstream image(facts->device, std::ios::binary);
  std::array<unsigned char, 512> mbr{};
  if (!image.read(reinterpret_cast<char*>(mbr.data()), mbr.size())) return std::nullopt;
  if (mbr[510] != 0x55 || mbr[511] != 0xAA || mbr[0x1C2] == 0) return std::nullopt;
  const std::uint64_t start =
      mbr[0x1C6] | (mbr[0x1C7] << 8) | (mbr[0x1C8] << 16) | (static_cast<std::uint64_t>(mbr[0x1C9]) << 24);
  std::array<unsigned char, 512> boot{};
  image.seekg(static_cast<std::streamoff>(start * 512));
  if (!image.read(reinterpret_cast<char*>(boot.data()), boot.size())) return std::nullopt;
  if (boot[510] != 0x55 || boot[511] != 0xAA || std::string(reinterpret_cast<char*>(&boot[82]), 5) != "FAT32") {
    return std::nullopt;
  }
  return drive::VolumeRoot{{}, facts->device, start * 512};
}

std::filesystem::path fixture_programs_dir() { return std::filesystem::path(TN_BINARY_DIR) / "tests" / "fixture-bin"; }

}  // namespace tn::test
