#pragma once
// One drive operation at a time per disk in this program: a format, clean, eject or a load's
// writes hold the disk's lock, and a second operation on the same disk is refused as busy rather
// than running beside the first.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tn::drive {

class DiskLock {
 public:
  DiskLock(DiskLock&&) noexcept = default;
  DiskLock& operator=(DiskLock&&) noexcept = default;
  ~DiskLock();

 private:
  friend std::optional<DiskLock> try_lock_disk(std::string_view key);
  explicit DiskLock(std::string key) : key_(std::make_unique<std::string>(std::move(key))) {}
  std::unique_ptr<std::string> key_;
};

// The lock of the disk named by `key` (its drive id), or none while another operation holds it.
std::optional<DiskLock> try_lock_disk(std::string_view key);

}  // namespace tn::drive
