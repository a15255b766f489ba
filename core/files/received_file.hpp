#pragma once
// The check of a file the page hands over to be saved (or printed): its name, cleaned so that it
// is safe as a file name on any system, and its content, which must be what the name says.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tn::files {

inline constexpr std::uint64_t kMaxReceivedBytes = 67108864;
inline constexpr std::size_t kMaxStemCharacters = 116;

enum class SaveFileKind { pdf, png, txt };

std::string_view extension_of(SaveFileKind kind);  // "pdf", "png", "txt"
std::string_view filter_label(SaveFileKind kind);  // "PDF document", ...

struct ReceivedFile {
  std::string name;  // cleaned stem, ".", the kind's extension
  SaveFileKind kind;
  bool operator==(const ReceivedFile&) const = default;
};

enum class ReceivedFileError { invalid, too_big };

// The name as the header carried it (percent-encoded where it had to be), or none; the body.
std::expected<ReceivedFile, ReceivedFileError> check_received_file(std::optional<std::string_view> name,
                                                                   std::span<const std::uint8_t> body);

// The header's value when it holds only visible ASCII and tabs, else none.
std::optional<std::string_view> usable_header_name(std::optional<std::string_view> header);

}  // namespace tn::files
