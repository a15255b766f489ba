// The update's fetches over our HTTP client against the stand-in download site: what the site
// announces or sends beyond a bound ends the fetch without more being read or held, and a check
// that met no network works again on the same client once the site is there.
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text/base64.hpp"
#include "core/update/http_fetcher.hpp"
#include "core/update/updater.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/stand_in_cloud.hpp"
#include "tests/support/stand_in_faults.hpp"

namespace tn::update {
namespace {

using test::Endpoint;
using test::Fault;
using namespace std::chrono_literals;

std::shared_ptr<const http::HttpClient> test_http() {
  http::HttpSettings settings = tn::test::stand_in_http_settings();
  settings.connect = 5s;
  settings.read = 30s;
  return *http::HttpClient::build(settings);
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class UpdateDownload : public ::testing::Test {
 protected:
  test::StandInCloud cloud;
  std::shared_ptr<const http::HttpClient> http = test_http();
  std::string url(std::string_view path) const { return cloud.base() + std::string(path); }
};

TEST_F(UpdateDownload, WhatPassesTheBoundIsNeitherReadOnNorHeld) {
  constexpr std::uint64_t kBound = 64 << 10;
  cloud.serve_download("/downloads/p", std::string(kBound, 'p'));
  cloud.serve_download("/downloads/big", std::string(4u << 20, 'b'));
  struct Case {
    const char* what;
    const char* path;
    Fault fault;
  };
  const Case cases[] = {
      {"a length of 10^13 announced", "/downloads/p",
       test::fault([](Fault& f) { f.content_length = "10000000000000"; })},
      {"a length of 2^63-1 announced", "/downloads/p",
       test::fault([](Fault& f) { f.content_length = "9223372036854775807"; })},
      {"a length one past the bound announced", "/downloads/big",
       test::fault([](Fault& f) { f.content_length = std::to_string(kBound + 1); })},
      {"a long body without a length", "/downloads/big", test::fault([](Fault& f) { f.no_length = true; })},
      // What comes beyond the bound would be the last of it: the fetch must end before.
      {"a long body whose rest is held back", "/downloads/big", test::fault([](Fault& f) {
         f.no_length = true;
         f.reply_piece = 4096;
         f.stall_reply_after = kBound + 4096;
         f.stall_reply = 60s;  // ended early when the stand-in stops
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cloud.script(Endpoint::Download, {c.fault});
    HttpUpdateFetcher fetcher(http);
    std::uint64_t seen = 0;
    auto reply =
        fetcher.get(url(c.path), kBound, [&](std::uint64_t piece, std::optional<std::uint64_t>) { seen += piece; });
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, UpdateFetcher::Failure::Kind::TooLarge) << reply.error().detail;
    EXPECT_LE(seen, kBound);
  }
  // Exactly the bound is fine, with and without a length.
  for (bool no_length : {false, true}) {
    if (no_length) cloud.script(Endpoint::Download, {test::fault([](Fault& f) { f.no_length = true; })});
    auto reply = HttpUpdateFetcher(http).get(url("/downloads/p"), kBound, {});
    ASSERT_TRUE(reply) << reply.error().detail;
    EXPECT_EQ(reply->body.size(), kBound);
  }
}

class UpdateCheck : public UpdateDownload {
 protected:
  void SetUp() override {
    ASSERT_EQ(run("minisign -G -W -p pub -s sec"), 0);
    package_ = std::string(300000, 'z');
    box_.write("package", package_);
    ASSERT_EQ(run("minisign -S -s sec -m package -x package.sig -t 'threadnest 1.4.0'"), 0);
    const std::string package_path = "/downloads/linux/threadnest-1.4.0-linux-x86_64.tar.gz";
    nlohmann::json manifest = {
        {"version", "1.4.0"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", url(package_path)},
            {"signature", text::base64_encode(bytes_of(test::read_file(box_.path("package.sig"))))}}}}}};
    cloud.serve_download("/downloads/linux/latest.json", manifest.dump());
    cloud.serve_download(package_path, package_);
  }

  int run(const std::string& command) {
    return std::system(("cd '" + box_.root().string() + "' && (" + command + ") >/dev/null 2>&1").c_str());
  }

  UpdaterConfig config(std::string endpoint) {
    return UpdaterConfig{std::move(endpoint), text::base64_encode(bytes_of(test::read_file(box_.path("pub")))), "1.3.0",
                         true};
  }

  // A whole check and download on `client`: the package, or the failure's text.
  std::expected<std::vector<std::uint8_t>, std::string> check(const std::shared_ptr<const http::HttpClient>& client,
                                                              const UpdaterConfig& settings) {
    auto updater = Updater::make(settings, std::make_shared<HttpUpdateFetcher>(client));
    if (!updater) return std::unexpected(updater.error().text());
    auto found = updater->check();
    if (!found) return std::unexpected(found.error().text());
    if (!*found) return std::unexpected("up to date");
    auto package = updater->download(**found, [](std::uint64_t, std::optional<std::uint64_t>) {});
    if (!package) return std::unexpected(package.error().text());
    return std::move(*package);
  }

  test::Sandbox box_;
  std::string package_;
};

// The program started before its network was up: the first check finds no download site, and
// every later one on the same client works as soon as the site can be reached.
TEST_F(UpdateCheck, ACheckWithoutNetworkLeavesTheNextChecksWorking) {
  auto offline = check(http, config("https://threadnest-test.invalid/downloads/linux/latest.json"));
  ASSERT_FALSE(offline);
  EXPECT_TRUE(offline.error().starts_with("the download site could not be reached")) << offline.error();
  for (int i = 0; i < 3; ++i) {
    auto package = check(http, config(url("/downloads/linux/latest.json")));
    ASSERT_TRUE(package) << i << ": " << package.error();
    EXPECT_EQ(package->size(), package_.size());
  }
}

TEST_F(UpdateCheck, AManifestOrPackageBeyondItsBoundFailsTheCheck) {
  auto settings = config(url("/downloads/linux/latest.json"));
  settings.max_package_bytes = package_.size() - 1;
  auto package = check(http, settings);
  ASSERT_FALSE(package);
  EXPECT_TRUE(package.error().starts_with("the download site sent more than a release holds")) << package.error();

  settings = config(url("/downloads/linux/latest.json"));
  cloud.script(Endpoint::Download, {test::fault([](Fault& f) {
                 f.body = std::string(2u << 20, ' ') + "{}";
                 f.no_length = true;
               })});
  auto manifest = check(http, settings);
  ASSERT_FALSE(manifest);
  EXPECT_TRUE(manifest.error().starts_with("the download site sent more than a release holds")) << manifest.error();

  // And the client goes on as before.
  auto fine = check(http, settings);
  ASSERT_TRUE(fine) << fine.error();
}

}  // namespace
}  // namespace tn::update
