/*
 * Turns an untrusted, percent-encoded file name and its body into a name that can be saved and a
 * SaveFileKind, or an error. The name is decoded and checked as UTF-8, and its characters are
 * worked on as Unicode scalars so that replacing, trimming and cutting never split a character.
 * The extension picks the kind, and the body must then start like that kind.
 */
#include "core/files/received_file.hpp"

#include <algorithm>
#include <vector>

#include "core/text/ascii.hpp"
#include "core/text/utf8.hpp"
#include "core/text/white_space.hpp"

namespace tn::files {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A '%' needs two more characters: "%4" at the end, or "%" alone, makes the whole name
    // invalid.
    if (i + 2 >= text.size()) return std::nullopt;  // too short for two digits
    int high = hex_value(text[i + 1]);
    int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // "%2F" decodes to '/', which the later character replacement turns into '-'.
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// The scalar values of text already known to be valid UTF-8.
std::vector<char32_t> scalars_of(std::string_view text) {
  std::vector<char32_t> out;
  // next_code_point moves `at` past each decoded character, so the loop ends at the text's end.
  for (std::size_t at = 0; at < text.size();) out.push_back(tn::text::next_code_point(text, at));
  return out;
}

using Scalars = std::vector<char32_t>;

void trim(Scalars& s) {
  std::size_t start = 0;
  while (start < s.size() && tn::text::is_white_space(s[start])) ++start;
  s.erase(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(start));
  while (!s.empty() && tn::text::is_white_space(s.back())) s.pop_back();
}

std::string text_of(const Scalars& s) {
  std::string out;
  for (char32_t c : s) tn::text::append_utf8(out, c);
  return out;
}

bool starts_with(std::span<const std::uint8_t> body, std::span<const std::uint8_t> prefix) {
  return body.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), body.begin());
}

bool content_matches(SaveFileKind kind, std::span<const std::uint8_t> body) {
  static constexpr std::uint8_t kPdf[] = {'%', 'P', 'D', 'F', '-'};
  static constexpr std::uint8_t kPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  switch (kind) {
    case SaveFileKind::pdf: return starts_with(body, kPdf);
    case SaveFileKind::png: return starts_with(body, kPng);
    case SaveFileKind::txt: {
      // A text file must be valid UTF-8 with no NUL byte anywhere; an empty body never reaches
      // this check because the size check comes first.
      std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
      return text.find('\0') == std::string_view::npos && tn::text::is_valid_utf8(text);
    }
  }
  return false;
}

}  // namespace

std::string_view extension_of(SaveFileKind kind) {
  switch (kind) {
    case SaveFileKind::pdf: return "pdf";
    case SaveFileKind::png: return "png";
    case SaveFileKind::txt: break;
  }
  return "txt";
}

std::string_view filter_label(SaveFileKind kind) {
  switch (kind) {
    case SaveFileKind::pdf: return "PDF document";
    case SaveFileKind::png: return "PNG picture";
    case SaveFileKind::txt: break;
  }
  return "Text file";
}

std::optional<std::string_view> usable_header_name(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  for (char c : *header) {
    // Only tab and printable ASCII are allowed; a header with any other byte counts as no header
    // at all.
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  }
  return header;
}

std::expected<ReceivedFile, ReceivedFileError> check_received_file(std::optional<std::string_view> name,
                                                                   std::span<const std::uint8_t> body) {
  auto invalid = std::unexpected(ReceivedFileError::invalid);
  if (!name) return invalid;
  auto decoded = percent_decode(*name);
  // Invalid UTF-8 after decoding rejects the name rather than being repaired.
  if (!decoded || !tn::text::is_valid_utf8(*decoded)) return invalid;
  Scalars s = scalars_of(*decoded);
  for (char32_t& c : s) {
    switch (c) {
      case U'"':
      case U'*':
      case U'/':
      case U':':
      case U'<':
      case U'>':
      case U'?':
      case U'\\':
      // Path separators and characters that common file systems forbid in names become '-', so
      // "a/b.txt" is saved as "a-b.txt".
      case U'|': c = U'-'; break;
      default:
        // C0 controls, DEL and C1 controls become spaces, which the trimming below can then
        // remove.
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) c = U' ';
    }
  }
  // Dots and white space go from the start until neither is left: removing the dots once and
  // trimming again would let ". .name" through as a hidden file's name.
  trim(s);
  std::size_t lead = 0;
  while (lead < s.size() && (s[lead] == U'.' || tn::text::is_white_space(s[lead]))) ++lead;
  s.erase(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(lead));
  auto last_dot = std::find(s.rbegin(), s.rend(), U'.');
  if (last_dot == s.rend()) return invalid;
  // rend minus the reverse iterator counts the scalars up to and including the dot, so one less is
  // the dot's index: for "a.txt" that count is 2, giving index 1.
  std::size_t dot = static_cast<std::size_t>(s.rend() - last_dot) - 1;
  // The extension is compared in lower case, so "Report.PDF" is accepted and saved as
  // "Report.pdf".
  const std::string ext =
      tn::text::lower_ascii(text_of(Scalars(s.begin() + static_cast<std::ptrdiff_t>(dot) + 1, s.end())));
  SaveFileKind kind;
  if (ext == "pdf") {
    kind = SaveFileKind::pdf;
  } else if (ext == "png") {
    kind = SaveFileKind::png;
  } else if (ext == "txt") {
    kind = SaveFileKind::txt;
  } else {
    return invalid;
  }
  // Only the last dot splits the name, so "a.b.txt" keeps the stem "a.b".
  Scalars stem(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(dot));
  trim(stem);
  if (stem.empty()) return invalid;
  // The limit counts Unicode scalars, not bytes; trailing white space exposed by the cut is
  // removed again on the next line.
  if (stem.size() > kMaxStemCharacters) stem.resize(kMaxStemCharacters);
  while (!stem.empty() && tn::text::is_white_space(stem.back())) stem.pop_back();
  // An empty body is reported as too_big as well; name errors are reported before any size error.
  if (body.empty() || body.size() > kMaxReceivedBytes) return std::unexpected(ReceivedFileError::too_big);
  // A body that does not start like its extension's kind rejects the file, so a PNG named "x.pdf"
  // is invalid.
  if (!content_matches(kind, body)) return invalid;
  return ReceivedFile{text_of(stem) + "." + std::string(extension_of(kind)), kind};
}

}  // namespace tn::files
