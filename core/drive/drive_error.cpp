/*
 * Turns a drive error into the three texts it is shown as: the stable code, the one sentence the
 * user reads, and the log line that adds a detail. Both switches let io fall through to the return
 * after them, so io and any value outside the listed kinds get the io texts.
 */
#include "core/drive/drive_error.hpp"

namespace tn::drive {

std::string_view drive_error_code(DriveError::Kind kind) {
  using K = DriveError::Kind;
  switch (kind) {
    case K::not_available: return "not_available";
    case K::gone: return "gone";
    case K::changed: return "changed";
    case K::not_removable: return "not_removable";
    case K::permission_denied: return "permission_denied";
    case K::busy: return "busy";
    case K::format_failed: return "format_failed";
    case K::io: break;
  }
  return "io";
}

std::string_view drive_error_user_text(DriveError::Kind kind) {
  using K = DriveError::Kind;
  switch (kind) {
    case K::not_available: return "This isn't available in the Mac version yet.";
    case K::gone: return "That drive isn't plugged in any more.";
    case K::changed: return "That drive changed since you chose it. Choose it again.";
    case K::not_removable: return "Threadnest only sets up USB drives.";
    case K::permission_denied: return "Permission to set up the drive wasn't given.";
    case K::busy: return "The drive is in use. Close any windows showing the drive and try again.";
    case K::format_failed: return "The drive couldn't be set up. Unplug it, plug it back in and try again.";
    case K::io: break;
  }
  return "The drive couldn't be read.";
}

std::string_view DriveError::code() const { return drive_error_code(kind); }
std::string_view DriveError::user_text() const {
  // A needs_format error shares the "changed" code but gets its own sentence; a changed error with
  // identity falls to the kind's sentence.
  if (kind == Kind::changed && changed == Changed::needs_format) {
    return "That drive needs to be formatted before designs can be copied to it.";
  }
  return drive_error_user_text(kind);
}

std::string DriveError::text() const {
  std::string out(code());
  // Each suffix is added only for its own kind: io with an error code gives "io: " plus the system
  // message, while a detail on an io error is left out.
  if (kind == Kind::format_failed && !detail.empty()) out += ": " + detail;
  if (kind == Kind::io && os_error) out += ": " + os_error.message();
  if (kind == Kind::changed && changed == Changed::needs_format) out += ": needs formatting";
  return out;
}

}  // namespace tn::drive
