#include "helper/system_disk_layer.hpp"

namespace tn::helper {

namespace {

// The one adapter between the format path and the Linux disk layer (core/drive/linux): describe
// disk N from the listing under "/" (serial, size, USB, removable, system_disks, device node and
// mounts) and find its first mounted volume. Until that layer is in, no disk is known, so the
// helper answers `gone` and our diskpart touches nothing.
class SystemDiskLayer final : public drive::DiskFactsLayer {
 public:
  std::expected<drive::DiskFacts, drive::DriveError> describe_disk(std::uint32_t) override {
    return std::unexpected(drive::DriveError::of(drive::DriveError::Kind::gone));
  }
  std::optional<drive::VolumeRoot> volume_root(std::uint32_t) override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<drive::DiskFactsLayer> system_disk_layer() { return std::make_unique<SystemDiskLayer>(); }

}  // namespace tn::helper
