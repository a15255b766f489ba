#pragma once
// The drive commands' work on the blocking pool: each task holds its own handle of the drive
// backend (keeping it alive while it runs) and hands back the operation's result unchanged.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/drive/drive_backend.hpp"
#include "core/runtime/task.hpp"

namespace tn::usb {

using DrivesResult = std::expected<std::vector<drive::DriveInfo>, drive::DriveError>;
using CleanResult = std::expected<drive::SweepCounts, drive::DriveError>;
using EjectResult = std::expected<void, drive::DriveError>;
using FormatResult = std::expected<std::uint64_t, drive::DriveError>;

runtime::Task<DrivesResult> usb_drives_blocking(std::shared_ptr<drive::DriveBackend> drives);
runtime::Task<CleanResult> usb_clean_blocking(std::shared_ptr<drive::DriveBackend> drives, std::string drive_id,
                                              bool remove_non_designs);
// Sweeps the drive first (its outcome is dropped: a failed sweep does not stop the eject), then
// ejects it; the eject's result is the task's.
runtime::Task<EjectResult> usb_eject_blocking(std::shared_ptr<drive::DriveBackend> drives, std::string drive_id);
runtime::Task<FormatResult> usb_format_blocking(std::shared_ptr<drive::DriveBackend> drives, std::uint32_t disk_number,
                                                std::string serial, std::uint64_t size_bytes, std::string label,
                                                std::vector<std::string> skeleton);

}  // namespace tn::usb
