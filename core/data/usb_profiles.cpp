/*
 * Reads usb-profiles.json into UsbProfiles, nesting readers the way the file nests. read_profiles
 * reads the top record and calls read_label, read_file_name and read_profile. Each profile reads
 * its model limits as a list of records and its companions as a map. Every record uses
 * kDataRecord, and a fault throws UnexpectedFailure naming the file. usb_profiles() keeps the
 * compiled-in copy after its first successful read.
 */
#include "core/data/usb_profiles.hpp"

#include "core/data/data_file.hpp"

namespace tn::data {

namespace {

std::expected<LabelRules, json::Error> read_label(const json::Value& v) {
  json::Record r(v, "LabelRules", kDataRecord);
  LabelRules l;
  l.default_label = r.string("default");
  l.max_length = r.u64("maxLength");
  return r.finish(std::move(l));
}

std::expected<FileNameRules, json::Error> read_file_name(const json::Value& v) {
  json::Record r(v, "FileNameRules", kDataRecord);
  FileNameRules f;
  f.max_stem_length = r.u64("maxStemLength");
  return r.finish(std::move(f));
}

std::expected<ModelLimit, json::Error> read_model_limit(const json::Value& v) {
  json::Record r(v, "ModelLimit", kDataRecord);
  ModelLimit m;
  m.model = r.string("model");
  m.max_bytes = r.u64("maxBytes");
  return r.finish(std::move(m));
}

std::expected<Profile, json::Error> read_profile(const json::Value& v) {
  json::Record r(v, "Profile", kDataRecord);
  Profile p;
  p.id = r.string("id");
  p.name = r.string("name");
  p.formats = r.strings("formats");
  p.skeleton = r.strings("skeleton");
  p.design_folder = r.string("designFolder");
  p.subfolders = r.boolean("subfolders");
  p.recommended_max_bytes = r.u64("recommendedMaxBytes");
  p.model_limits = r.list("modelLimits", read_model_limit);
  // Companions is read as a keyed object whose every value is a list of strings.
  p.companions = r.map("companions", json::read_strings);
  return r.finish(std::move(p));
}

std::expected<UsbProfiles, json::Error> read_profiles(const json::Value& v) {
  json::Record r(v, "UsbProfiles", kDataRecord);
  UsbProfiles u;
  u.fat32_setup_bytes = r.u64("fat32SetupBytes");
  u.label = r.field("label", read_label);
  u.folder_entry_limit = r.u64("folderEntryLimit");
  u.file_name = r.field("fileName", read_file_name);
  u.profiles = r.list("profiles", read_profile);
  return r.finish(std::move(u));
}

}  // namespace

UsbProfiles read_usb_profiles(std::string_view file_name, std::string_view text) {
  return read_data_file(file_name, text, read_profiles);
}

// embedded_record keeps one static per record type, so this cache is separate from those of the
// other data files.
const UsbProfiles& usb_profiles() { return embedded_record<UsbProfiles>(kUsbProfilesFile, read_usb_profiles); }

}  // namespace tn::data
