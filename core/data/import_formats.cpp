/*
 * Reads import-formats.json into one extension list per FileKind, using file_kind_key's strings as
 * the keys, and keeps the compiled-in copy after its first read.
 */
#include "core/data/import_formats.hpp"

#include "core/data/data_file.hpp"

namespace tn::data {

std::string_view file_kind_key(FileKind kind) {
  static constexpr std::array<std::string_view, kFileKindCount> keys = {
      "embroidery", "companion", "cut", "3d", "image", "document", "video", "font", "data"};
  // The array is indexed by the enum's value, so it must follow the FileKind declaration order;
  // ThreeD maps to "3d".
  return keys[static_cast<std::size_t>(kind)];
}

namespace {

std::expected<ImportFormats, json::Error> read_formats(const json::Value& v) {
  json::Record r(v, "ImportFormats", kDataRecord);
  ImportFormats formats;
  for (FileKind kind : kFileKinds) formats.groups[static_cast<std::size_t>(kind)] = r.strings(file_kind_key(kind));
  return r.finish(std::move(formats));
}

}  // namespace

ImportFormats read_import_formats(std::string_view file_name, std::string_view text) {
  return read_data_file(file_name, text, read_formats);
}

const ImportFormats& import_formats() {
  return embedded_record<ImportFormats>(kImportFormatsFile, read_import_formats);
}

}  // namespace tn::data
