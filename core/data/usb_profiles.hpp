#pragma once
// usb-profiles.json: the machine USB profiles and the drive-wide rules. The drive helper reads the
// same text with the same rules.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tn::data {

inline constexpr std::string_view kUsbProfilesFile = "usb-profiles.json";

// The volume label given at formatting.
struct LabelRules {
  std::string default_label;  // "default" in the file; used when the cleaned label is empty
  std::uint64_t max_length = 0;
};

// Names of files written to a drive.
struct FileNameRules {
  std::uint64_t max_stem_length = 0;
};

// A smaller drive-size limit of one model.
struct ModelLimit {
  std::string model;
  std::uint64_t max_bytes = 0;
};

// One machine family.
struct Profile {
  std::string id;  // compared exactly
  std::string name;
  std::vector<std::string> formats;   // empty: every extension of the Embroidery group
  std::vector<std::string> skeleton;  // folders made on a fresh drive, '/' between levels
  std::string design_folder;          // empty: the drive root
  bool subfolders = false;            // only then may a load be split into numbered folders
  std::uint64_t recommended_max_bytes = 0;
  std::vector<ModelLimit> model_limits;
  // Design extension -> companion extensions; a key written twice keeps its later list.
  std::map<std::string, std::vector<std::string>, std::less<>> companions;
};

struct UsbProfiles {
  std::uint64_t fat32_setup_bytes = 0;
  LabelRules label;
  std::uint64_t folder_entry_limit = 0;
  FileNameRules file_name;
  std::vector<Profile> profiles;  // in file order
};

const UsbProfiles& usb_profiles();

// Reads a text as usb-profiles.json; a fault throws UnexpectedFailure("<file_name>: ...").
UsbProfiles read_usb_profiles(std::string_view file_name, std::string_view text);

}  // namespace tn::data
