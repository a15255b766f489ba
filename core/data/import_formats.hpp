#pragma once
// import-formats.json: the file groups by extension.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tn::data {

inline constexpr std::string_view kImportFormatsFile = "import-formats.json";

// The groups in file order; the order is part of the type (users select "the first four groups").
enum class FileKind { Embroidery, Companion, Cut, ThreeD, Image, Document, Video, Font, Data };

inline constexpr std::size_t kFileKindCount = 9;
inline constexpr std::array<FileKind, kFileKindCount> kFileKinds = {
    FileKind::Embroidery, FileKind::Companion, FileKind::Cut,  FileKind::ThreeD, FileKind::Image,
    FileKind::Document,   FileKind::Video,     FileKind::Font, FileKind::Data};

// The group's key in the file: "embroidery", ..., "3d", ..., "data".
std::string_view file_kind_key(FileKind kind);

struct ImportFormats {
  // Lower-case extensions without the dot, one list per FileKind in FileKind order.
  std::array<std::vector<std::string>, kFileKindCount> groups;

  const std::vector<std::string>& of(FileKind kind) const { return groups[static_cast<std::size_t>(kind)]; }
};

// The shared record, read from the compiled-in text on first use.
const ImportFormats& import_formats();

// Reads a text as import-formats.json; a fault throws UnexpectedFailure("<file_name>: ...").
ImportFormats read_import_formats(std::string_view file_name, std::string_view text);

}  // namespace tn::data
