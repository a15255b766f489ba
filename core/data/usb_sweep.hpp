#pragma once
// usb-sweep.json: the hidden system files removed from a USB drive. Stored in their usual
// capitals; the sweep matches without regard to ASCII case.

#include <string>
#include <string_view>
#include <vector>

namespace tn::data {

inline constexpr std::string_view kUsbSweepFile = "usb-sweep.json";

struct UsbSweep {
  std::vector<std::string> files;
  std::vector<std::string> file_prefixes;
  std::vector<std::string> folders;               // removed with everything in them
  std::vector<std::string> folder_contents_only;  // emptied but left in place
};

const UsbSweep& usb_sweep();

// Reads a text as usb-sweep.json; a fault throws UnexpectedFailure("<file_name>: ...").
UsbSweep read_usb_sweep(std::string_view file_name, std::string_view text);

}  // namespace tn::data
