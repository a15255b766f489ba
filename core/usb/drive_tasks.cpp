/*
 * Wraps each drive backend call in a runtime::spawn_blocking task, moving the shared backend
 * handle and every argument into the lambda so the task owns them once the caller returns.
 */
#include "core/usb/drive_tasks.hpp"

namespace tn::usb {

runtime::Task<DrivesResult> usb_drives_blocking(std::shared_ptr<drive::DriveBackend> drives) {
  return runtime::spawn_blocking([drives = std::move(drives)]() -> DrivesResult { return drives->list_drives(); });
}

runtime::Task<CleanResult> usb_clean_blocking(std::shared_ptr<drive::DriveBackend> drives, std::string drive_id,
                                              bool remove_non_designs) {
  return runtime::spawn_blocking(
      [drives = std::move(drives), id = std::move(drive_id), remove_non_designs]() -> CleanResult {
        return drives->clean_drive(id, remove_non_designs);
      });
}

runtime::Task<EjectResult> usb_eject_blocking(std::shared_ptr<drive::DriveBackend> drives, std::string drive_id) {
  return runtime::spawn_blocking([drives = std::move(drives), id = std::move(drive_id)]() -> EjectResult {
    (void)drives->clean_drive(id, false);
    return drives->eject_drive(id);
  });
}

runtime::Task<FormatResult> usb_format_blocking(std::shared_ptr<drive::DriveBackend> drives, std::uint32_t disk_number,
                                                std::string serial, std::uint64_t size_bytes, std::string label,
                                                std::vector<std::string> skeleton) {
  // The lambda is mutable so the captured serial, label and skeleton can be moved into the backend
  // call rather than copied.
  return runtime::spawn_blocking([drives = std::move(drives), disk_number, serial = std::move(serial), size_bytes,
                                  label = std::move(label), skeleton = std::move(skeleton)]() mutable -> FormatResult {
    return drives->format_with_helper(disk_number, std::move(serial), size_bytes, std::move(label),
                                      std::move(skeleton));
  });
}

}  // namespace tn::usb
