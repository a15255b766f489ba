// The check and download over a scripted fetcher; the package is signed by the real minisign tool.
#include "core/update/updater.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "core/text/base64.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::update {
namespace {

// Views the string's bytes in place, without a copy, so the span is valid only while `s` lives
// unchanged; each caller passes it straight to base64_encode.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
using tn::test::read_file;

// Answers each URL from `answers` and records every call's URL and bound in `fetched` and
// `bounds`, in call order. A URL with no answer fails as Broken, the same way a server that is not
// there would. A body over the bound fails as TooLarge before any piece is reported.
class ScriptedFetcher : public UpdateFetcher {
 public:
  // One scripted reply: its status, its body, the total passed with every piece, the piece size
  // used to report progress, and an optional failure raised after all pieces have been reported.
  struct Answer {
    std::uint16_t status = 200;
    std::string body;
    std::optional<std::uint64_t> announced;
    std::size_t piece = 1000;
    std::optional<std::string> error;
  };
  std::map<std::string, Answer> answers;
  std::vector<std::string> fetched;
  std::vector<std::uint64_t> bounds;  // the bound each fetch was given

  // The order below matters to the tests. The bound is checked first, so an oversized body reports
  // no progress. The pieces come next. Only then is `error` raised, so a body that "broke off" has
  // already reported every byte but hands back no reply.
  std::expected<Reply, Failure> get(const std::string& url, std::uint64_t max_bytes, const OnPiece& on_piece) override {
    fetched.push_back(url);
    bounds.push_back(max_bytes);
    auto found = answers.find(url);
    if (found == answers.end()) return std::unexpected(Failure{Failure::Kind::Broken, "connection refused"});
    const Answer& a = found->second;
    if (a.body.size() > max_bytes) return std::unexpected(Failure{Failure::Kind::TooLarge, "too long"});
    // Reports the body in `piece`-sized steps, and the last step takes only the remainder. For
    // example, 2500 bytes at 1000 are reported as 1000, 1000, 500. The 250000-byte package gives
    // 250 calls of 1000.
    for (std::size_t at = 0; at < a.body.size(); at += a.piece) {
      on_piece(std::min(a.piece, a.body.size() - at), a.announced);
    }
    if (a.error) return std::unexpected(Failure{Failure::Kind::Broken, *a.error});
    Reply reply;
    reply.status = a.status;
    reply.body.assign(a.body.begin(), a.body.end());
    return reply;
  }
};

// The manifest the updater is configured to fetch. The package URL below is the one the served
// manifest points to.
constexpr const char* kManifestUrl = "https://get.example/downloads/linux/latest.json";
constexpr const char* kPackageUrl = "https://get.example/threadnest-1.4.0.tar.gz";

// Each test gets a fresh sandbox with two freshly generated key pairs: `pub`/`sec`, whose public
// key the config trusts, and `other.pub`/`other.sec`, which it does not.
class UpdaterTest : public ::testing::Test {
 public:
  void SetUp() override {
    // -W makes keys without a password, so signing later needs no input. A nonzero status fails
    // the test before anything else runs.
    ASSERT_EQ(run("minisign -G -W -p pub -s sec && minisign -G -W -p other.pub -s other.sec"), 0);
    // The same 250000 bytes are written to the file that gets signed and are later served as the
    // package body, so a signature of the file matches the body exactly.
    package_ = std::string(250000, 'z');
    box_.write("package", package_);
    config_.endpoint = kManifestUrl;
    // The trusted key is the base64 of the whole `pub` file as minisign wrote it, not of one line
    // taken from it.
    config_.public_key = text::base64_encode(bytes_of(read_file(box_.path("pub"))));
    // Every offered version in these tests is compared against 1.3.0.
    config_.running_version = "1.3.0";
    fetcher_ = std::make_shared<ScriptedFetcher>();
  }

  // Runs the command inside the sandbox root with all output discarded. It returns std::system's
  // status, where 0 means the command succeeded.
  int run(const std::string& command) {
    return std::system(("cd '" + box_.root().string() + "' && (" + command + ") >/dev/null 2>&1").c_str());
  }

  // Signs the `package` file with the given secret key and the trusted comment `threadnest 1.4.0`,
  // using minisign's legacy format when `legacy` is set. It returns the base64 of the `.sig` file.
  // Each call overwrites `package.sig`.
  std::string signature(const std::string& secret = "sec", bool legacy = false) {
    EXPECT_EQ(run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + secret +
                  " -m package -x package.sig -t 'threadnest 1.4.0'"),
              0);
    return text::base64_encode(bytes_of(read_file(box_.path("package.sig"))));
  }

  // Replaces both answers in full, so a status, error or flipped byte left over from an earlier
  // case never carries over. The manifest lists only a `linux-x86_64` platform. The package is
  // announced at its true size.
  void serve(const std::string& version, const std::string& sig) {
    fetcher_->answers[kManifestUrl] = ScriptedFetcher::Answer();
    fetcher_->answers[kManifestUrl].body = R"({"version":")" + version + R"(","platforms":{"linux-x86_64":{"url":")" +
                                           kPackageUrl + R"(","signature":")" + sig + R"("}}})";
    auto& p = fetcher_->answers[kPackageUrl];
    p = ScriptedFetcher::Answer();
    p.body = package_;
    p.announced = package_.size();
  }

  // Builds from the current `config_`, so a config change made before this call applies to the new
  // updater.
  Updater updater() {
    auto made = Updater::make(config_, fetcher_);
    EXPECT_TRUE(made);
    return std::move(*made);
  }

  test::Sandbox box_;
  std::string package_;
  UpdaterConfig config_;
  std::shared_ptr<ScriptedFetcher> fetcher_;
};

TEST_F(UpdaterTest, OffersAndDownloadsASignedNewerVersion) {
  // Signatures in the current and the legacy minisign format must both verify.
  for (bool legacy : {false, true}) {
    serve("1.4.0", signature("sec", legacy));
    auto u = updater();
    // `check` yields an error, or an empty optional when up to date, or an offer. The two asserts
    // below separate these three outcomes.
    auto found = u.check();
    ASSERT_TRUE(found) << found.error().text();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->current_version, "1.3.0");
    EXPECT_EQ((*found)->new_version, "1.4.0");
    std::uint64_t seen = 0;
    // Sums the piece sizes. Each call must carry the announced total of 250000, and the sum must
    // reach it.
    auto package = u.download(**found, [&](std::uint64_t piece, std::optional<std::uint64_t> total) {
      seen += piece;
      EXPECT_EQ(total, package_.size());
    });
    ASSERT_TRUE(package) << package.error().text();
    EXPECT_EQ(seen, package_.size());
    EXPECT_EQ(package->size(), package_.size());
  }
}

TEST_F(UpdaterTest, EqualLowerAndBuildOnlyVersionsAreUpToDate) {
  // Each of these counts as not newer than 1.3.0. A version that differs only by build metadata
  // (+build.7) ranks equal, and a prerelease of 1.3.0 (-rc.1) ranks below it. By contrast,
  // 1.4.0-rc.1 below still outranks 1.3.0.
  for (const char* version : {"1.3.0", "1.2.9", "1.3.0+build.7", "1.3.0-rc.1", "0.9.0"}) {
    // `check` accepts this signature text (see the 1.4.0-rc.1 case), so only the version decides
    // each outcome.
    serve(version, "c2ln");
    auto found = updater().check();
    ASSERT_TRUE(found) << version;
    EXPECT_FALSE(found->has_value()) << version;
  }
  serve("1.4.0-rc.1", "c2ln");
  auto found = updater().check();
  ASSERT_TRUE(found && found->has_value());
}

TEST_F(UpdaterTest, EveryFailureIsAnErrorAndNothingUnverifiedIsHandedOn) {
  // Made once, before any case changes the package. The "another key" case re-serves with its own
  // signature, but `good` has already been captured.
  std::string good = signature();
  struct Case {
    const char* name;
    std::function<void(UpdaterTest&)> arrange;
    UpdateError::Kind kind;
  };
  // Flipping bit 0 of byte 1234 keeps the length and changes only the content. The truncated body
  // reports all its pieces and then fails, which maps to Network. Dropping the last byte stays
  // within the bound, so it is the signature that fails.
  const Case cases[] = {
      {"flipped byte", [](UpdaterTest& t) { t.fetcher_->answers[kPackageUrl].body[1234] ^= 1; },
       UpdateError::Kind::Signature},
      {"another key", [](UpdaterTest& t) { t.serve("1.4.0", t.signature("other.sec")); }, UpdateError::Kind::Signature},
      {"broken signature", [](UpdaterTest& t) { t.serve("1.4.0", "bm90IGEgc2lnbmF0dXJl"); },
       UpdateError::Kind::Signature},
      {"truncated body", [](UpdaterTest& t) { t.fetcher_->answers[kPackageUrl].error = "the body broke off"; },
       UpdateError::Kind::Network},
      {"package missing", [](UpdaterTest& t) { t.fetcher_->answers[kPackageUrl].status = 404; },
       UpdateError::Kind::Status},
      {"short package", [](UpdaterTest& t) { t.fetcher_->answers[kPackageUrl].body.pop_back(); },
       UpdateError::Kind::Signature},
  };
  for (const Case& c : cases) {
    serve("1.4.0", good);
    c.arrange(*this);
    auto u = updater();
    auto found = u.check();
    // Every case passes `check`, so each fault is found only by `download`.
    ASSERT_TRUE(found && found->has_value()) << c.name;
    auto package = u.download(**found, [](std::uint64_t, std::optional<std::uint64_t>) {});
    ASSERT_FALSE(package) << c.name;
    EXPECT_EQ(package.error().kind, c.kind) << c.name << ": " << package.error().text();
  }
}

// A release with a valid signature of its own is installed only as the version it was signed as:
// an older package listed as a newer version is a signature failure, found before it is fetched.
TEST_F(UpdaterTest, OnlyTheVersionThePackageWasSignedAsIsAccepted) {
  struct Case {
    const char* name;
    // Empty means no -t is passed, so minisign writes its default trusted comment.
    std::string comment;  // none: minisign's own trusted comment
    std::string offered;
    bool required;
    bool accepted;
  };
  const Case cases[] = {
      {"signed as offered", "threadnest 1.4.0", "1.4.0", true, true},
      {"an older release offered as newer", "threadnest 1.2.0", "1.4.0", true, false},
      {"another build of the version", "threadnest 1.4.0", "1.4.0+build.2", true, false},
      {"no version in the comment", "", "1.4.0", true, false},
      {"a comment with more after it", "threadnest 1.4.0 ", "1.4.0", true, false},
      {"not asked for", "threadnest 1.2.0", "1.4.0", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Wraps the comment in single quotes for the shell, so that a comment with spaces reaches
    // minisign as one argument.
    const std::string comment = c.comment.empty() ? "" : " -t '" + c.comment + "'";
    ASSERT_EQ(run("minisign -S -s sec -m package -x package.sig" + comment), 0);
    serve(c.offered, text::base64_encode(bytes_of(read_file(box_.path("package.sig")))));
    // With the flag set, the trusted comment must read exactly `threadnest ` followed by the
    // offered version. A trailing space, a build suffix or no version at all is enough to refuse.
    // With the flag unset, the comment is not compared.
    config_.require_signed_version = c.required;
    // Clears the calls of the previous case, so the list below holds only this case's fetches.
    fetcher_->fetched.clear();
    auto u = updater();
    auto found = u.check();
    ASSERT_TRUE(found && found->has_value());
    auto package = u.download(**found, [](std::uint64_t, std::optional<std::uint64_t>) {});
    EXPECT_EQ(package.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(package.error().kind, UpdateError::Kind::Signature) << package.error().text();
      // A refused release fetches only the manifest, so the comparison happens before the package
      // is requested.
      EXPECT_EQ(fetcher_->fetched, std::vector<std::string>{kManifestUrl});
    }
  }
}

// What the download site may send is bounded: the manifest and the package each by their own
// limit, and a reply beyond it is a failure of its own kind.
TEST_F(UpdaterTest, TheManifestAndThePackageHaveTheirBounds) {
  // The defaults are 1 MiB for the manifest and 512 MiB for the package.
  EXPECT_EQ(config_.max_manifest_bytes, 1u << 20);
  EXPECT_EQ(config_.max_package_bytes, 512u << 20);
  serve("1.4.0", signature());
  config_.max_manifest_bytes = 4000;
  // A bound equal to the body size is accepted, because the fetcher refuses only a body larger
  // than the bound.
  config_.max_package_bytes = package_.size();
  auto u = updater();
  auto found = u.check();
  ASSERT_TRUE(found && found->has_value());
  ASSERT_TRUE(u.download(**found, [](std::uint64_t, std::optional<std::uint64_t>) {}));
  // Each bound is passed to the fetch it limits: the manifest's first, then the package's.
  EXPECT_EQ(fetcher_->bounds, (std::vector<std::uint64_t>{4000, package_.size()}));

  // One byte below the 250000-byte package, so the fetcher refuses it and the updater reports that
  // as TooLarge.
  config_.max_package_bytes = package_.size() - 1;
  auto smaller = updater();
  auto again = smaller.check();
  ASSERT_TRUE(again && again->has_value());
  auto package = smaller.download(**again, [](std::uint64_t, std::optional<std::uint64_t>) {});
  ASSERT_FALSE(package);
  EXPECT_EQ(package.error().kind, UpdateError::Kind::TooLarge);

  // The served manifest is longer than 100 bytes, so `check` itself fails.
  config_.max_manifest_bytes = 100;
  auto refused = updater().check();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, UpdateError::Kind::TooLarge);
}

TEST_F(UpdaterTest, CheckFailures) {
  auto u = updater();
  // Nothing is scripted yet, so the fetch is refused, which counts as Network.
  EXPECT_EQ(u.check().error().kind, UpdateError::Kind::Network);  // nothing served
  serve("1.4.0", "c2ln");
  fetcher_->answers[kManifestUrl].status = 500;
  EXPECT_EQ(u.check().error().kind, UpdateError::Kind::Status);
  fetcher_->answers[kManifestUrl].status = 200;
  // A manifest without `platforms` cannot be used.
  fetcher_->answers[kManifestUrl].body = "{\"version\":\"1.4.0\"}";
  EXPECT_EQ(u.check().error().kind, UpdateError::Kind::Manifest);
  // A package URL over plain http is refused even though the manifest is otherwise complete.
  fetcher_->answers[kManifestUrl].body =
      R"({"version":"1.4.0","platforms":{"linux-x86_64":{"url":"http://get.example/p","signature":"c2ln"}}})";
  EXPECT_EQ(u.check().error().kind, UpdateError::Kind::Manifest);
}

TEST_F(UpdaterTest, AnUnusableConfigurationIsRefused) {
  // Each copy changes one field, and each change alone makes `make` refuse: a key text that is not
  // a usable public key, an http endpoint, or a running version that is not a version.
  auto bad_key = config_;
  bad_key.public_key = "AAAA";
  EXPECT_FALSE(Updater::make(bad_key, fetcher_));
  auto plain = config_;
  plain.endpoint = "http://get.example/latest.json";
  EXPECT_FALSE(Updater::make(plain, fetcher_));
  auto version = config_;
  version.running_version = "one";
  EXPECT_FALSE(Updater::make(version, fetcher_));
}

TEST(DownloadPercent, FloorsCapsAndNeedsATotal) {
  // The percent is rounded down (999 of 1000 gives 99, not 100) and capped at 100 when `done`
  // exceeds `total`. With no total, or a total of 0, there is no percent.
  EXPECT_EQ(download_percent(1, 1000), 0u);
  EXPECT_EQ(download_percent(999, 1000), 99u);
  EXPECT_EQ(download_percent(1000, 1000), 100u);
  EXPECT_EQ(download_percent(5000, 1000), 100u);
  EXPECT_EQ(download_percent(10, std::nullopt), std::nullopt);
  EXPECT_EQ(download_percent(10, 0), std::nullopt);
  // 100 times UINT64_MAX would wrap in 64 bits, so this expects a computation that does not
  // multiply out to that product.
  EXPECT_EQ(download_percent(UINT64_MAX, UINT64_MAX), 100u);
}

}  // namespace
}  // namespace tn::update
