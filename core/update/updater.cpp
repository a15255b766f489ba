/*
 * Checks for and fetches a signed release. Updater::make validates the key, running version,
 * endpoint scheme and fetcher before any Updater exists. check fetches the manifest within
 * max_manifest_bytes and compares its version with the running one. download checks the
 * signature's trusted comment first, then fetches the package within max_package_bytes and
 * verifies it against the key. Every failure becomes an UpdateError whose kind picks the phrase
 * text() renders.
 */
#include "core/update/updater.hpp"

#include <fmt/format.h>

#include "core/http/url.hpp"

namespace tn::update {
namespace {

std::unexpected<UpdateError> fail(UpdateError::Kind kind, std::string detail) {
  return std::unexpected(UpdateError{kind, std::move(detail)});
}

// Only TooLarge keeps its own kind; Broken and any other fetch failure report as Network.
std::unexpected<UpdateError> fetch_failed(const UpdateFetcher::Failure& failure) {
  const bool too_large = failure.kind == UpdateFetcher::Failure::Kind::TooLarge;
  return fail(too_large ? UpdateError::Kind::TooLarge : UpdateError::Kind::Network, failure.detail);
}

}  // namespace

std::string UpdateError::text() const {
  std::string_view what;
  switch (kind) {
    case Kind::Config: what = "the updater is not set up"; break;
    case Kind::Network: what = "the download site could not be reached"; break;
    case Kind::Status: what = "the download site answered with an error"; break;
    case Kind::Manifest: what = "the release manifest is not valid"; break;
    case Kind::Signature: what = "the package signature does not check out"; break;
    case Kind::TooLarge: what = "the download site sent more than a release holds"; break;
    case Kind::Unexpected: what = "the check failed unexpectedly"; break;
  }
  // An empty detail gives the bare phrase. Otherwise a Status error with detail "status 404" reads
  // "the download site answered with an error: status 404".
  return detail.empty() ? std::string(what) : fmt::format("{}: {}", what, detail);
}

std::string signed_version_comment(std::string_view version) { return "threadnest " + std::string(version); }

std::expected<Updater, UpdateError> Updater::make(const UpdaterConfig& config, std::shared_ptr<UpdateFetcher> fetcher) {
  auto key = read_public_key_base64(config.public_key);
  if (!key) return fail(UpdateError::Kind::Config, key.error().text());
  auto running = parse_version(config.running_version);
  // The parsed running version is what check later compares the manifest's version against.
  if (!running) return fail(UpdateError::Kind::Config, "the running version is not a version");
  // HTTPS is always accepted; plain http only when loopback_http is set and the address is
  // loopback.
  const bool allowed =
      http::begins_as_https(config.endpoint) || (config.loopback_http && http::is_loopback_http(config.endpoint));
  if (!allowed) return fail(UpdateError::Kind::Config, "the manifest address is not HTTPS");
  if (!fetcher) return fail(UpdateError::Kind::Config, "nothing to fetch with");
  return Updater(config, *key, std::move(*running), std::move(fetcher));
}

std::expected<std::optional<UpdateRecord>, UpdateError> Updater::check() {
  auto reply =
      fetcher_->get(config_.endpoint, config_.max_manifest_bytes, [](std::uint64_t, std::optional<std::uint64_t>) {});
  if (!reply) return fetch_failed(reply.error());
  // Any other status fails, other 2xx codes included.
  if (reply->status != 200) return fail(UpdateError::Kind::Status, fmt::format("status {}", reply->status));
  auto release = read_manifest(std::string_view(reinterpret_cast<const char*>(reply->body.data()), reply->body.size()),
                               config_.loopback_http);
  if (!release) return fail(UpdateError::Kind::Manifest, release.error().reason);
  // Equal and older versions both count as nothing to offer.
  if (!(release->version > running_)) return std::optional<UpdateRecord>();
  UpdateRecord record{config_.running_version, release->version_text, std::move(*release)};
  return std::optional<UpdateRecord>(std::move(record));
}

std::expected<std::vector<std::uint8_t>, UpdateError> Updater::download(const UpdateRecord& record,
                                                                        const UpdateFetcher::OnPiece& on_piece) {
  // The signature is read before anything is fetched: a manifest with a broken one offers
  // nothing worth downloading.
  auto signature = read_signature_base64(record.release.signature);
  if (!signature) return fail(UpdateError::Kind::Signature, signature.error().text());
  // The comment is what `verify` binds to the signature below; a package signed as another
  // version is not worth fetching.
  if (config_.require_signed_version && signature->trusted_comment != signed_version_comment(record.new_version)) {
    return fail(UpdateError::Kind::Signature, "the package was signed as another version");
  }
  // This fetch is reached only once the signature has parsed and, when required, names this
  // version.
  auto reply = fetcher_->get(record.release.url, config_.max_package_bytes, on_piece);
  if (!reply) return fetch_failed(reply.error());
  if (reply->status != 200) return fail(UpdateError::Kind::Status, fmt::format("status {}", reply->status));
  std::vector<std::uint8_t> package = std::move(reply->body);
  // The whole body is verified before any byte leaves this method.
  if (auto verified = verify(key_, *signature, package); !verified) {
    return fail(UpdateError::Kind::Signature, verified.error().text());
  }
  return package;
}

std::optional<std::uint64_t> download_percent(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  // Without a positive total there is nothing to divide by.
  if (!total || *total == 0) return std::nullopt;
  // 128-bit so that a very large count cannot wrap.
  unsigned __int128 percent = static_cast<unsigned __int128>(downloaded) * 100 / *total;
  // The cap is needed because pieces can add up past the announced total: 1200 bytes of 1000 gives
  // 120, shown as 100.
  return percent > 100 ? 100 : static_cast<std::uint64_t>(percent);
}

}  // namespace tn::update
