/*
 * Builds the program's start-up configuration from compiled-in constants. `generate_context` fills
 * the identity, the updater plugin settings taken from `update_endpoint` and the signing key, and
 * the package version. The version is parsed strictly and start-up is handed to `shell::fail` when
 * it does not read. The one capability restricts commands to the web origin in window `main`. The
 * context also gets page script names with empty sources, the embedded pages, and the default
 * icon. That icon is decoded from an embedded PNG and converted from BGRA to RGBA by
 * `icon_pixels`.
 */
#include "app/configuration.hpp"

#include <charconv>

#include "app/deployment.hpp"
#include "app/log.hpp"
#include "app/policy.hpp"
#include "core/version.hpp"
#include "shell/failure.hpp"
#include "shell/image.hpp"

namespace tn::app {

namespace embedded_icon {
std::string_view file_text(std::string_view name);
}

namespace {

// The update-signing public key: a two-line minisign key file, base64 encoded.
constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNjc2QkU0NjgyREUxQzRFNApSV1JuYStSb0xlSEU1Rjcv"
    "MExVbGl5MEU2bnNNa3BTTnRSQTIyRUhGTTZUT3Vhd2hCQm1kbUExNw==";
// The key's length is pinned, so an edit that cuts or extends the text fails to compile.
static_assert(kUpdatePublicKey.size() == 152);

// Our desktop's large icon; the rule below keeps a zero or negative size from reaching the loader.
constexpr int kLargeIconSide = 48;

std::optional<std::uint64_t> number(std::string_view text) {
  // Empty text and leading zeros such as "01" are refused, while "0" alone passes.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Out-of-range values and trailing characters fail, so "3-beta" as a part is refused, and so is
  // a sign.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string SemanticVersion::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::optional<SemanticVersion> parse_version(std::string_view text) {
  auto first = text.find('.');
  auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto major = number(text.substr(0, first));
  auto minor = number(text.substr(first + 1, second - first - 1));
  auto patch = number(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  return SemanticVersion{*major, *minor, *patch};
}

shell::IconPixels icon_pixels(std::span<const std::uint8_t> colour_bgra, std::span<const std::uint8_t> mask_bgra,
                              std::uint32_t width, std::uint32_t height) {
  shell::IconPixels icon{width, height, std::vector<std::uint8_t>(colour_bgra.begin(), colour_bgra.end())};
  auto& px = icon.rgba;
  bool no_alpha = true;
  // The alpha byte is the fourth of each pixel. Any non-zero alpha means the colour data carries
  // its own transparency.
  for (std::size_t i = 3; i < px.size(); i += 4) {
    if (px[i] != 0) {
      no_alpha = false;
      break;
    }
  }
  if (no_alpha) {
    // Only pixels covered by both spans are set from the mask. With an empty mask, as
    // `load_default_icon` passes, nothing changes.
    std::size_t pixels = std::min(px.size() / 4, mask_bgra.size() / 4);
    // A mask pixel whose first byte is 0 makes the pixel opaque (255). Any other value makes it
    // fully transparent.
    for (std::size_t i = 0; i < pixels; ++i) px[i * 4 + 3] = mask_bgra[i * 4] == 0 ? 255 : 0;
  }
  // Blue and red swap in place, turning BGRA into RGBA. A trailing partial pixel is left as it is.
  for (std::size_t i = 0; i + 3 < px.size(); i += 4) std::swap(px[i], px[i + 2]);
  return icon;
}

std::optional<shell::IconPixels> load_default_icon() {
  // The PNG is decoded at the large icon's side length of 48 in both directions.
  auto bitmap = shell::decode_image_bgra(embedded_icon::file_text("icon.png"), kLargeIconSide, kLargeIconSide);
  if (!bitmap) {
    log::write(log::Level::Warn, "threadnest_desktop",
               "failed to load the default window icon from the application icon resource: " + bitmap.error());
    return std::nullopt;
  }
  // A PNG carries its transparency in its alpha; there is no separate mask.
  return icon_pixels(bitmap->bgra, {}, bitmap->width, bitmap->height);
}

std::string desktop_file_id() { return std::string(kIdentifier) + ".desktop"; }

std::string update_endpoint() {
  // The address is built from kDownloadHost and kPlatform, ending in
  // "/downloads/linux/latest.json".
  return "https://" + std::string(kDownloadHost) + "/downloads/" + std::string(kPlatform) + "/latest.json";
}

std::string_view update_public_key() { return kUpdatePublicKey; }

bool update_requires_signed_version() { return true; }

ApplicationContext generate_context() {
  ApplicationContext context;
  context.product_name = std::string(kProductName);
  context.identifier = std::string(kIdentifier);
  // These values come from the same functions and key the updater accessors return, so the two
  // cannot disagree.
  context.plugin_settings = {{"updater",
                              {{"endpoints", {update_endpoint()}},
                               {"pubkey", std::string(kUpdatePublicKey)},
                               {"requireSignedVersion", update_requires_signed_version()},
                               {"windows", {{"installMode", "passive"}}}}}};
  context.default_icon = load_default_icon();
  auto version = parse_version(kVersion);
  // A version text that does not parse stops start-up through shell::fail instead of running on
  // with an all-zero version.
  if (!version) shell::fail("the program's version does not read as a version");
  context.package = PackageInfo{std::string(kProductName), *version, "", "", std::string(kPackageName)};
  // Only the web application's pages: window `main` also shows a page of our own when the web
  // application cannot be reached, and that page must get no command.
  context.capability = Capability{std::string(kCapabilityName), {"main"}, false, {web_origin() + "/*"}};
  context.page_scripts = {{"core", ""},   {"clipboard", ""}, {"dialogs", ""},
                          {"opener", ""}, {"updater", ""},   {"window-state", ""}};
  context.pages = embedded_pages();
  return context;
}

}  // namespace tn::app
