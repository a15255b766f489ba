#pragma once
// desktop_usb_format: checks the drive id and machine profile, cleans the label, and has the
// drive backend format the disk through the drive helper on the blocking pool.
#include "app/bridge/dispatcher.hpp"

namespace tn::app::usb {

// {label, partitionBytes} on success.
bridge::Answer desktop_usb_format(const bridge::Call& call, bridge::Services& services);

void add_usb_format_command(bridge::Bodies& bodies);

}  // namespace tn::app::usb
