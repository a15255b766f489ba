#pragma once
// The file list the last successful USB plan fetched, kept for the load that follows it.
#include <string>

#include "core/json/strict_reader.hpp"
#include "core/usb/usb_file_list.hpp"

namespace tn::app::usb {

struct UsbListCache {
  std::string drive_id;    // as the page sent it
  std::string profile_id;  // as the page sent it
  tn::usb::UsbFileList list;
  json::Value selection;  // as the page sent it
};

}  // namespace tn::app::usb
