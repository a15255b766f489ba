#pragma once
// Disks for tests: a JSON map names, for each disk number, an image file standing in for the
// disk and what the system would say of it. The map is read again on every question, so a test
// can swap the disk behind a number while a format runs. The image device does our diskpart's
// work on the image file in place: its partition is formatted there and never mounted.
//
//   [{"disk": 3, "image": "/tmp/x/usb.img", "serial": "AA11", "usb": true, "removable": true,
//     "system": false, "diskseq": 7}]
#include <filesystem>
#include <memory>

#include "core/drive/disk_facts.hpp"
#include "helper/disk_device.hpp"

namespace tn::test {

// The environment variable through which the fixture programs find the map.
inline constexpr const char* kFixtureDisksVariable = "TN_FIXTURE_DISKS";

class FixtureDiskLayer final : public drive::DiskFactsLayer {
 public:
  explicit FixtureDiskLayer(std::filesystem::path map) : map_(std::move(map)) {}

  // The image's size is the disk's.
  std::expected<drive::DiskFacts, drive::DriveError> describe_disk(std::uint32_t disk) override;

 private:
  std::filesystem::path map_;
};

// Our diskpart's work on the image file of `facts.device`.
std::unique_ptr<helper::DiskDevice> open_image_disk_device(const drive::DiskFacts& facts, const helper::ToolRun& run);

// The folder holding the fixture helper and fixture diskpart.
std::filesystem::path fixture_programs_dir();

}  // namespace tn::test
