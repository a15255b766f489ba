// What large raw bytes between the page and the program cost the program, in a real window (run
// it under Xvfb, as tests/support/run-gui does): a trusted HTTPS page reads a 512 MiB download
// through `invoke` and checks its SHA-256, then saves a 64 MiB PDF through `desktop_file_save`.
// For each: the peak growth of the program's own resident memory and the longest gap between two
// ticks of a 5 ms main-loop timer. The last line is
// "page read 512 MiB download: <MiB> MiB peak growth (longest main-loop stall <ms> ms)".
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "app/bridge/page_bridge.hpp"
#include "app/test_trust/local_trust.hpp"
#include "core/crypto/digest.hpp"
#include "core/downloads/downloads_state.hpp"
#include "shell/application.hpp"
#include "tests/support/gui_driver.hpp"
#include "tests/support/https_pages.hpp"
#include "tests/support/main_loop_meter.hpp"
#include "tests/support/sandbox.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace shell = tn::shell;
using namespace tn::app;
using namespace tn::app::bridge;

constexpr std::size_t kReadBytes = std::size_t{512} << 20;
constexpr std::size_t kSaveBytes = std::size_t{64} << 20;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "page downloads bench: %s\n", what.c_str());
  std::exit(1);
}

// Evaluates script in window main from another thread and waits for its JSON.
std::optional<std::string> evaluate(const shell::Application& app, const std::string& script) {
  return tn::test::evaluate(app, "main", script, 30s);
}

std::string wait_for(const shell::Application& app, const std::string& expression, std::chrono::seconds limit) {
  return tn::test::wait_for_value(app, "main", expression, limit, 20ms, 30s);
}

}  // namespace

int main() {
  tn::test::Sandbox box;
  auto downloads_dir = box.path("Downloads");
  std::filesystem::create_directories(downloads_dir);
  std::filesystem::create_directories(box.path("data"));
  std::filesystem::create_directories(box.path("saved"));
  auto certificates = tn::test::make_test_certificates(box.path("tls"));
  tn::test::HttpsPages server(certificates, {{"/trusted.html", "<!doctype html><title>trusted</title>"}});
  const std::string trusted = "https://localhost:" + std::to_string(server.port());

  // The download: a pattern the digest would notice moved or missing.
  std::string digest_hex;
  {
    std::vector<char> piece(std::size_t{1} << 20);
    auto digest = tn::crypto::Digest::sha256();
    std::ofstream out(downloads_dir / "Big.pes", std::ios::binary);
    for (std::size_t at = 0; at < kReadBytes; at += piece.size()) {
      for (std::size_t i = 0; i < piece.size(); i += 64) piece[i] = static_cast<char>((at + i) >> 6);
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      digest.update(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
    }
    digest_hex = digest.hex();
  }
  std::shared_ptr<tn::downloads::DownloadsState> downloads =
      tn::downloads::load_downloads_state(box.path("data"), downloads_dir);
  downloads->enabled = true;
  downloads->pending.push_back({"dl1", "Big.pes", kReadBytes, downloads_dir / "Big.pes", "Big.pes|0|0"});

  auto store = tn::import::open_job_store(box.path("imports.sqlite3"));
  if (!store) fail("store");
  auto state = std::make_shared<AppState>(tn::api::make_api_client(trusted), std::move(*store));
  auto table = build_access_table(Capability{"remote", {"main"}, true, {trusted + "/*"}});
  if (!table) fail("table");

  std::shared_ptr<PageBridge> bridge;
  shell::AppOptions options;
  options.identifier = "com.threadnest.pagedownloadsbench";
  options.accept_certificate = accept_certificates_of(certificates.ca_pem);
  options.setup = [&](shell::Application& app) -> std::expected<void, std::string> {
    Services services;
    services.state = state;
    services.log_dir = box.path("logs");
    services.downloads = downloads;
    services.ask_save_path = [&](const shell::SaveDialog&) { return std::optional(box.path("saved/report.pdf")); };
    bridge = PageBridge::make(app, std::move(*table), std::move(services));
    shell::WindowOptions main;
    main.label = "main";
    main.url = trusted + "/trusted.html";
    auto m = app.build_window(std::move(main));
    if (!m) return std::unexpected(m.error());
    bridge->attach(*m);
    return {};
  };
  auto app = shell::Application::build(std::move(options));
  if (!app) fail(app.error().text);

  std::string last_line;
  std::string failure;
  std::thread driver([&] {
    auto finish = [&] { app->post([&] { app->quit(0); }); };
    if (wait_for(*app, "window.__THREADNEST_IPC__ && document.readyState === 'complete'", 120s) != "true") {
      failure = "the page did not load";
      return finish();
    }
    tn::test::MainLoopMeter meter(*app);

    // The same length of polling with nothing to carry: what the machine itself costs the loop.
    meter.start();
    for (auto until = Clock::now() + 10s; Clock::now() < until;) wait_for(*app, "true", 1s);
    long idle_stall = meter.stop().second;
    std::printf("idle 10 s: longest main-loop stall %ld ms\n", idle_stall);

    // The read, checked in the page; the bytes are let go before the result is read.
    meter.start();
    auto start = Clock::now();
    evaluate(*app,
             "window.__read = null; window.__THREADNEST_IPC__.invoke('desktop_downloads_read', {args: {id: 'dl1'}})"
             ".then((b) => crypto.subtle.digest('SHA-256', b))"
             ".then((d) => { window.__read = Array.from(new Uint8Array(d)).map((x) => x.toString(16)"
             ".padStart(2, '0')).join(''); }, (e) => { window.__read = 'failed: ' + JSON.stringify(e); }); true");
    auto read = wait_for(*app, "window.__read", 600s);
    double read_s = std::chrono::duration<double>(Clock::now() - start).count();
    auto [read_growth, read_stall] = meter.stop();
    if (read != "\"" + digest_hex + "\"") failure = "the read differs: " + read;
    std::printf("read 512 MiB: %.1f s, %s, %ld MiB peak growth, longest main-loop stall %ld ms\n", read_s,
                read == "\"" + digest_hex + "\"" ? "byte-exact" : "DIFFERS", read_growth, read_stall);

    // The save: the page makes the bytes first, so that only the call is measured.
    evaluate(*app, "window.__pdf = new Uint8Array(" + std::to_string(kSaveBytes) +
                       "); window.__pdf.set(new TextEncoder().encode('%PDF-1.4\\n'));"
                       " for (let i = 16; i < window.__pdf.length; i += 4096) window.__pdf[i] = i >> 12; true");
    meter.start();
    start = Clock::now();
    evaluate(*app,
             "window.__saved = null; window.__THREADNEST_IPC__.invoke('desktop_file_save', window.__pdf, "
             "{headers: {'x-tn-name': 'report.pdf'}}).then((v) => { window.__saved = JSON.stringify(v); }, "
             "(e) => { window.__saved = 'failed: ' + JSON.stringify(e); }); true");
    auto saved = wait_for(*app, "window.__saved", 600s);
    double save_s = std::chrono::duration<double>(Clock::now() - start).count();
    auto [save_growth, save_stall] = meter.stop();
    std::error_code error;
    auto size = std::filesystem::file_size(box.path("saved/report.pdf"), error);
    if (saved != R"("{\"name\":\"report.pdf\"}")" || size != kSaveBytes) failure = "the save failed: " + saved;
    std::printf("save 64 MiB: %.1f s, %ld MiB peak growth, longest main-loop stall %ld ms\n", save_s, save_growth,
                save_stall);
    last_line = fmt::format("page read 512 MiB download: {} MiB peak growth (longest main-loop stall {} ms)",
                            read_growth, read_stall);
    finish();
  });
  int code = app->run();
  driver.join();
  if (!failure.empty()) fail(failure);
  if (code != 0) fail("the program ended with " + std::to_string(code));
  std::printf("%s\n", last_line.c_str());
  return 0;
}
