#pragma once
// A small URL reader for the questions the program asks of a URL: its scheme, its host in the
// normalised form browsers use (lower case, international names in ASCII), its port and origin.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tn::app {

struct Url {
  std::string scheme;               // lower case, without ":"
  std::optional<std::string> host;  // normalised; absent for URLs without an authority
  std::optional<std::uint16_t> port;  // absent when missing or the scheme's default
  std::string text;                 // the input with surrounding blanks, tabs and line breaks removed

  bool special() const;
  // Origins as browsers compare them; URLs of non-special schemes have an opaque origin that
  // equals nothing, not even another opaque origin.
  bool same_origin(const Url& other) const;
};

// Reads an absolute URL; nullopt when it is not one, or when its host is not a valid host.
std::optional<Url> parse_url(std::string_view text);

}  // namespace tn::app
