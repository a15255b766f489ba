/*
 * Parses the release manifest JSON through strict record readers into a raw form, then checks it
 * and builds a Release for this platform. read_raw and read_platform name the expected fields, and
 * json::read drives them, reporting its error as text. read_manifest then rejects, in this order,
 * an over-long or non-semantic version, a missing platform entry, a URL that is not HTTPS (plain
 * loopback HTTP passes only when loopback_http is set) and an empty signature, and only then moves
 * the fields into the result.
 */
#include "core/update/manifest.hpp"

#include "core/http/url.hpp"
#include "core/json/strict_reader.hpp"

namespace tn::update {
namespace {

struct Platform {
  std::string url;
  std::string signature;
};

std::expected<Platform, json::Error> read_platform(const json::Value& v) {
  json::Record r(v, "Platform");
  Platform p;
  p.url = r.string("url");
  p.signature = r.string("signature");
  return r.finish(std::move(p));
}

struct Raw {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // std::less<> lets find take kPlatformKey, a string_view, without building a std::string.
  std::map<std::string, Platform, std::less<>> platforms;
};

std::expected<Raw, json::Error> read_raw(const json::Value& v) {
  json::Record r(v, "Manifest");
  Raw raw;
  raw.version = r.string("version");
  raw.notes = r.optional_string("notes");
  raw.pub_date = r.optional_string("pub_date");
  raw.platforms = r.map("platforms", read_platform);
  return r.finish(std::move(raw));
}

}  // namespace

std::expected<Release, ManifestError> read_manifest(std::string_view body, bool loopback_http) {
  auto raw = json::read(body, read_raw);
  if (!raw) return std::unexpected(ManifestError{raw.error().text()});
  // The version names the install's folder: one too long for that is no version we can install.
  if (raw->version.size() > kMaxVersionLength) {
    return std::unexpected(
        ManifestError{"the version is longer than " + std::to_string(kMaxVersionLength) + " characters"});
  }
  auto version = parse_version(raw->version);
  if (!version) return std::unexpected(ManifestError{"the version \"" + raw->version + "\" is not a semantic version"});
  auto platform = raw->platforms.find(kPlatformKey);
  if (platform == raw->platforms.end()) {
    return std::unexpected(ManifestError{"no package for " + std::string(kPlatformKey)});
  }
  // The URL is judged as written; the loopback exception applies only when the caller asks for it.
  const bool allowed = http::is_https_as_written(platform->second.url) ||
                       (loopback_http && http::is_loopback_http(platform->second.url));
  if (!allowed) return std::unexpected(ManifestError{"the package URL is not HTTPS"});
  // Only emptiness is checked here; the text is not decoded.
  if (platform->second.signature.empty()) return std::unexpected(ManifestError{"the package has no signature"});
  Release release;
  release.version_text = std::move(raw->version);
  release.version = std::move(*version);
  release.notes = std::move(raw->notes);
  release.pub_date = std::move(raw->pub_date);
  release.url = std::move(platform->second.url);
  release.signature = std::move(platform->second.signature);
  return release;
}

}  // namespace tn::update
