#pragma once
// Where the bytes of one import file come from: a file on disk, or a file that the ZIP scan
// wrote into the extraction folder of its ZIP.
#include <string>
#include <variant>

namespace tn::scan {

struct FileOrigin {
  struct File {
    std::string path;  // the file's path on disk, bytes as the system has them
    bool operator==(const File&) const = default;
  };
  struct Zip {
    std::string zip_path;  // the ZIP file's path on disk, bytes as the system has them
    std::string inner;     // the path inside the ZIP's extraction folder, as the scan wrote it
    bool operator==(const Zip&) const = default;
  };

  std::variant<File, Zip> value;

  static FileOrigin file(std::string path) { return {File{std::move(path)}}; }
  static FileOrigin zip(std::string zip_path, std::string inner) {
    return {Zip{std::move(zip_path), std::move(inner)}};
  }
  bool is_zip() const { return std::holds_alternative<Zip>(value); }
  bool operator==(const FileOrigin&) const = default;
};

}  // namespace tn::scan
