#pragma once
// Disks for tests: a JSON map names, for each disk number, an image file standing in for the
// disk and what the system would say of it. The map is read again on every question, so a test
// can swap the disk behind a number while a format runs.
//
//   [{"disk": 3, "image": "/tmp/x/usb.img", "serial": "AA11", "usb": true, "removable": true,
//     "system": false}]
#include <filesystem>

#include "core/drive/disk_facts.hpp"

namespace tn::test {

// The environment variable through which the fixture programs find the map.
inline constexpr const char* kFixtureDisksVariable = "TN_FIXTURE_DISKS";

class FixtureDiskLayer final : public drive::DiskFactsLayer {
 public:
  explicit FixtureDiskLayer(std::filesystem::path map) : map_(std::move(map)) {}

  // The image's size is the disk's; an image whose MBR holds a first partition with a FAT boot
  // sector has a volume there.
  std::expected<drive::DiskFacts, drive::DriveError> describe_disk(std::uint32_t disk) override;
  std::optional<drive::VolumeRoot> volume_root(std::uint32_t disk) override;

 private:
  std::filesystem::path map_;
};

// The folder holding the fixture helper and fixture diskpart.
std::filesystem::path fixture_programs_dir();

}  // namespace tn::test
