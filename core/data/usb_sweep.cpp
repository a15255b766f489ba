/*
 * Parses usb-sweep.json into a UsbSweep. read_sweep takes the four string lists from one record,
 * read_usb_sweep runs it through read_data_file, and usb_sweep reads the embedded file with
 * read_usb_sweep.
 */
#include "core/data/usb_sweep.hpp"

#include "core/data/data_file.hpp"

namespace tn::data {

namespace {

std::expected<UsbSweep, json::Error> read_sweep(const json::Value& v) {
  json::Record r(v, "UsbSweep", kDataRecord);
  UsbSweep s;
  s.files = r.strings("files");
  s.file_prefixes = r.strings("filePrefixes");
  s.folders = r.strings("folders");
  s.folder_contents_only = r.strings("folderContentsOnly");
  return r.finish(std::move(s));
}

}  // namespace

UsbSweep read_usb_sweep(std::string_view file_name, std::string_view text) {
  return read_data_file(file_name, text, read_sweep);
}

const UsbSweep& usb_sweep() { return embedded_record<UsbSweep>(kUsbSweepFile, read_usb_sweep); }

}  // namespace tn::data
