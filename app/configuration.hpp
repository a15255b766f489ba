#pragma once
// The program's compiled-in configuration: identity, package information, updater settings, the
// one capability, page scripts, the default window icon and the program's own pages. Built once
// at start-up and only read afterwards.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/pages.hpp"
#include "shell/application.hpp"

namespace tn::app {

inline constexpr std::string_view kPlatform = "linux";
inline constexpr std::string_view kChannel = "direct";
inline constexpr std::string_view kCapabilityName = "remote";

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string text() const;
};
// "1.3.0" and the like; nullopt for anything else (no pre-release or build parts are used).
std::optional<SemanticVersion> parse_version(std::string_view text);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Capability {
  std::string name;
  std::vector<std::string> windows;
  bool local = false;
  std::vector<std::string> remote_url_patterns;
};

struct PageScript {
  std::string facility;
  std::string source;  // filled by the page bridge; empty until it exists
};

struct ApplicationContext {
  std::string product_name;
  std::string identifier;
  PackageInfo package;
  nlohmann::json plugin_settings;  // {"updater": {...}}
  Capability capability;
  std::vector<PageScript> page_scripts;
  std::optional<shell::IconPixels> default_icon;
  std::span<const StoredPage> pages;
};

ApplicationContext generate_context();

// The name of the program's desktop entry ("<identifier>.desktop"), which cmake --install and
// scripts/install put where desktops find it; the launcher progress is keyed by it.
std::string desktop_file_id();

// The updater's settings: the release manifest's address, the update-signing public key, and
// whether a package's signature must name the version it is offered as.
std::string update_endpoint();
std::string_view update_public_key();
bool update_requires_signed_version();

// Icon pixels as the system hands them (blue, green, red, alpha) to the RGBA a window icon takes.
// When every alpha byte is 0 the mask decides: opaque where the mask's pixel starts with 0.
shell::IconPixels icon_pixels(std::span<const std::uint8_t> colour_bgra, std::span<const std::uint8_t> mask_bgra,
                              std::uint32_t width, std::uint32_t height);

// The default window icon from our embedded PNG; nullopt (after a warning) when it cannot be read.
std::optional<shell::IconPixels> load_default_icon();

}  // namespace tn::app
