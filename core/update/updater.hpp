#pragma once
// The self-updater: fetches the release manifest, tells whether it offers a newer version, and
// downloads the package and checks its signature. Nothing that fails the check is handed on.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/update/manifest.hpp"
#include "core/update/minisign.hpp"
#include "core/update/semver.hpp"

namespace tn::update {

// Bounds on what the download site may send, far above any real release: a manifest is a few
// KiB, a package tens of MiB. A reply beyond them fails the check without being read further.
inline constexpr std::uint64_t kMaxManifestBytes = 1ull << 20;
inline constexpr std::uint64_t kMaxPackageBytes = 512ull << 20;

struct UpdaterConfig {
  std::string endpoint;    // the release manifest, HTTPS
  std::string public_key;  // base64 of the minisign public key file
  std::string running_version;
  // Tests only: plain http to a loopback host for the manifest and the package. The program
  // never sets it.
  bool loopback_http = false;
  // The package's signature must name the offered version: its trusted comment is
  // "threadnest <version>", so that a release signed as one version cannot be offered as another.
  bool require_signed_version = true;
  std::uint64_t max_manifest_bytes = kMaxManifestBytes;
  std::uint64_t max_package_bytes = kMaxPackageBytes;
};

// The trusted comment of a package signed as `version`.
std::string signed_version_comment(std::string_view version);

struct UpdateError {
  enum class Kind { Config, Network, Status, Manifest, Signature, TooLarge, Unexpected };
  Kind kind = Kind::Network;
  std::string detail;
  std::string text() const;
};

// What a check found: the running and the offered version, and where the package is.
struct UpdateRecord {
  std::string current_version;
  std::string new_version;
  Release release;
};

// A downloaded, signature-checked update waiting to be installed. Immutable once made.
struct PendingUpdate {
  UpdateRecord record;
  std::vector<std::uint8_t> package;
};

// How the updater reaches the download site: one GET, the body whole, with every piece of it
// reported as it arrives (its length, and the announced total when the server sent one).
class UpdateFetcher {
 public:
  struct Reply {
    std::uint16_t status = 0;
    std::vector<std::uint8_t> body;
  };
  struct Failure {
    enum class Kind {
      Broken,    // no complete reply came (connection, broken body, length mismatch)
      TooLarge,  // the body was, or was announced as, longer than allowed
    };
    Kind kind = Kind::Broken;
    std::string detail;
  };
  using OnPiece = std::function<void(std::uint64_t piece, std::optional<std::uint64_t> total)>;
  virtual ~UpdateFetcher() = default;
  // A body longer than `max_bytes` (or announced so) ends the request as TooLarge; nothing the
  // server announces sizes room beyond that.
  virtual std::expected<Reply, Failure> get(const std::string& url, std::uint64_t max_bytes,
                                            const OnPiece& on_piece) = 0;
};

class Updater {
 public:
  // Fails for an unusable configuration (a key that cannot be read, a version or endpoint that
  // is not one).
  static std::expected<Updater, UpdateError> make(const UpdaterConfig& config, std::shared_ptr<UpdateFetcher> fetcher);

  // None when the manifest offers nothing newer than the running version.
  std::expected<std::optional<UpdateRecord>, UpdateError> check();
  // The package bytes, whose signature has been checked against our key.
  std::expected<std::vector<std::uint8_t>, UpdateError> download(const UpdateRecord& record,
                                                                 const UpdateFetcher::OnPiece& on_piece);

 private:
  Updater(UpdaterConfig config, MinisignKey key, Version running, std::shared_ptr<UpdateFetcher> fetcher)
      : config_(std::move(config)), key_(key), running_(std::move(running)), fetcher_(std::move(fetcher)) {}

  UpdaterConfig config_;
  MinisignKey key_;
  Version running_;
  std::shared_ptr<UpdateFetcher> fetcher_;
};

// The whole-number percentage shown while a package downloads: floor(downloaded * 100 / total),
// at most 100; none when the total is unknown or 0.
std::optional<std::uint64_t> download_percent(std::uint64_t downloaded, std::optional<std::uint64_t> total);

}  // namespace tn::update
