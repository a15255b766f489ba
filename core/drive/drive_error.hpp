#pragma once
// The failure of a drive operation. Its code is what the page and the drive helper's result file
// carry; its user text is the one sentence the user sees.
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace tn::drive {

struct DriveError {
  enum class Kind : std::uint8_t {
    not_available,
    gone,
    changed,
    not_removable,
    permission_denied,
    busy,
    format_failed,
    io
  };

  // Why a drive is not the one the page may use as it asked: another disk, serial or size than
  // it was shown, or a drive that must be formatted before designs can be copied to it. The page
  // gets the same code for both and a sentence that says which.
  enum class Changed : std::uint8_t { identity, needs_format };

  Kind kind = Kind::io;
  // Only for format_failed: what went wrong, for the log; the page never sees it.
  std::string detail;
  // Only for io: the operating system's error.
  std::error_code os_error;
  // Only for changed.
  Changed changed = Changed::identity;

  static DriveError of(Kind kind) { return DriveError{kind, {}, {}, {}}; }
  static DriveError format_failed(std::string detail) {
    return DriveError{Kind::format_failed, std::move(detail), {}, {}};
  }
  static DriveError io(std::error_code error) { return DriveError{Kind::io, {}, error, {}}; }
  static DriveError needs_format() { return DriveError{Kind::changed, {}, {}, Changed::needs_format}; }

  bool is(Kind k) const { return kind == k; }
  std::string_view code() const;
  std::string_view user_text() const;
  // For the log: the code with the detail or the operating system's message.
  std::string text() const;

  bool operator==(const DriveError&) const = default;
};

std::string_view drive_error_code(DriveError::Kind kind);
std::string_view drive_error_user_text(DriveError::Kind kind);

}  // namespace tn::drive
