// The desktop program as the test build runs it, for trying a real import on this machine
// without the maker's service: the stand-in cloud answers the API and keeps the uploaded objects
// (checking each by decrypting it), a local HTTPS server with a test CA stands in for the web
// application on the trusted test origin and serves the window tests' import page, and the
// program signs in to the stand-in by itself. A folder of sample designs is made on request.
//
//   import_demo [--sample FOLDER]
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/policy.hpp"
#include "app/shared_state.hpp"
#include "app/startup.hpp"
#include "app/test_trust/local_trust.hpp"
#include "core/tne1/decoder.hpp"
#include "tests/support/https_pages.hpp"
#include "tests/support/import_test_page.hpp"
#include "tests/support/scan_fixtures.hpp"
#include "tests/support/stand_in_cloud.hpp"
#include "tests/support/tne1_reference.hpp"

namespace {

constexpr std::string_view kToken = "demo-token";

std::string sample_bytes(int seed) {
  auto bytes =
      tn::test::pattern_bytes(200 + static_cast<std::size_t>(seed * 53 % 4000), static_cast<std::uint32_t>(seed));
  return std::string(bytes.begin(), bytes.end());
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A few hundred designs in folders, some in a ZIP file with another ZIP inside, and a few files
// the import leaves out.
void make_sample(const std::filesystem::path& root) {
  int seed = 1;
  for (int i = 0; i < 240; ++i) {
    write_file(root / fmt::format("Flowers/set{}/rose{}.pes", i % 6, i), sample_bytes(seed++));
  }
  std::vector<std::pair<std::string, std::string>> inner, outer;
  for (int i = 0; i < 20; ++i) inner.emplace_back(fmt::format("tulip{}.jef", i), sample_bytes(seed++));
  for (int i = 0; i < 40; ++i) outer.emplace_back(fmt::format("daisy{}.dst", i), sample_bytes(seed++));
  outer.emplace_back("more/tulips.zip", tn::test::simple_zip(inner));
  write_file(root / "Packs/spring.zip", tn::test::simple_zip(outer));
  write_file(root / "Thumbs.db", "x");
  write_file(root / "old/archive.rar", "Rar!");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--sample") {
      make_sample(argv[i + 1]);
      std::printf("sample designs: %s\n", argv[i + 1]);
    }
  }
  tn::test::StandInCloud cloud;
  cloud.set_token(std::string(kToken));
  cloud.set_object_check([](const tn::test::StandInJob& job, std::int64_t idx, std::string_view object) {
    const auto& file = job.files.at(static_cast<std::size_t>(idx));
    const auto plain =
        tn::tne1::decrypt_object(job.data_key, job.id + "/" + std::to_string(idx), file.size,
                                 std::span(reinterpret_cast<const std::uint8_t*>(object.data()), object.size()));
    return plain && tn::test::sha256_hex(*plain) == file.sha256;
  });

  auto state_dir = std::filesystem::path(std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "/tmp") /
                   "threadnest-demo-tls";
  auto certificates = tn::test::make_test_certificates(state_dir);
  const std::string page = tn::test::import_test_page();
  tn::test::HttpsPages pages(certificates, {{"/", page}, {"/import.html", page}});
  const std::string origin = fmt::format("https://localhost:{}", pages.port());
  tn::app::set_test_hosts(origin, "127.0.0.1");
  tn::app::set_test_ca(certificates.ca_pem);
  tn::app::allow_loopback_cloud();
  std::printf("stand-in cloud: %s\ntest page: %s/\n", cloud.base().c_str(), origin.c_str());
  std::fflush(stdout);

  tn::app::StartOptions options;
  options.after_setup = [&cloud](const tn::shell::Application&) {
    // The page cannot point the program at a plain-HTTP API, so the demo signs in for it.
    if (auto state = tn::app::shared_state().app()) {
      state->api->set_session(std::string(kToken), cloud.base());
    }
  };
  int code = tn::app::run_program(options);
  std::printf("stand-in cloud: %zu requests served, %zu jobs\n", cloud.count(), cloud.jobs().size());
  return code;
}
