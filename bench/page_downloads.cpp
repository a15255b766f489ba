// What large raw bytes between the page and the program cost the program, in a real window (run
// it under Xvfb, as tests/support/run-gui does): a trusted HTTPS page reads a 512 MiB download
// through `invoke` and checks its SHA-256, then saves a 64 MiB PDF through `desktop_file_save`.
// For each: the time, the peak growth of the program's own resident memory and the longest gap
// between two ticks of a 5 ms main-loop timer. The reference is the engine's own speed, measured
// in the same run: a bare view of its own web context fetches the same file whole from a custom
// scheme that streams it (mapped, so that no disk wait is in it), with nothing of ours in between.
// The last line is
// "page read 512 MiB download: <MB/s> MB/s (ratio <x> to a bare scheme read)".
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <gtk/gtk.h>

#include <fmt/format.h>

#include "app/app_state.hpp"
#include "app/bridge/page_bridge.hpp"
#include "app/test_trust/local_trust.hpp"
#include "core/crypto/digest.hpp"
#include "core/downloads/downloads_state.hpp"
#include "shell/application.hpp"
#include "tests/support/bridge_windows.hpp"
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

double megabytes_per_second(std::size_t bytes, double milliseconds) { return bytes / 1e3 / milliseconds; }

// The reference: a view with no page interface, on a web context of its own whose scheme serves
// a page and, at /file, the download as the engine reads any stream.
constexpr const char* kBareScheme = "tn-bare";

struct BareView {
  std::filesystem::path file;
  WebKitWebContext* context = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

void serve_bare(WebKitURISchemeRequest* request, gpointer data) {
  const auto* bare = static_cast<const BareView*>(data);
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  if (path == "/file") {
    GMappedFile* mapped = g_mapped_file_new(bare->file.c_str(), FALSE, nullptr);
    if (mapped == nullptr) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no file");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    GBytes* bytes = g_mapped_file_get_bytes(mapped);
    g_mapped_file_unref(mapped);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                     "application/octet-stream");
    g_bytes_unref(bytes);
    g_object_unref(stream);
    return;
  }
  static constexpr std::string_view kPage = "<!doctype html><title>bare</title>";
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage.data(), static_cast<gssize>(kPage.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(kPage.size()), "text/html");
  g_object_unref(stream);
}

// Main thread.
void open_bare_view(BareView& bare) {
  bare.context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(bare.context, kBareScheme, serve_bare, &bare, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(bare.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kBareScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kBareScheme);
  bare.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", bare.context, nullptr));
  bare.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(bare.window), 800, 600);
  gtk_container_add(GTK_CONTAINER(bare.window), GTK_WIDGET(bare.view));
  gtk_widget_show_all(bare.window);
  webkit_web_view_load_uri(bare.view, (std::string(kBareScheme) + "://bench/").c_str());
}

void close_bare_view(BareView& bare) {
  if (bare.window != nullptr) gtk_widget_destroy(bare.window);
  if (bare.context != nullptr) g_object_unref(bare.context);
  bare.window = nullptr;
  bare.view = nullptr;
  bare.context = nullptr;
}

// The JSON of a script's value in the bare view, from another thread.
std::optional<std::string> evaluate_bare(const shell::Application& app, BareView& bare, const std::string& script) {
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = promise->get_future();
  app.post([&bare, script, promise] {
    auto* held = new std::shared_ptr<std::promise<std::optional<std::string>>>(promise);
    webkit_web_view_evaluate_javascript(
        bare.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::promise<std::optional<std::string>>>> held(
              static_cast<std::shared_ptr<std::promise<std::optional<std::string>>>*>(data));
          std::optional<std::string> json;
          if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
            char* text = jsc_value_to_json(value, 0);
            json = text != nullptr ? text : "undefined";
            g_free(text);
            g_object_unref(value);
          }
          (*held)->set_value(json);
        },
        held);
  });
  if (future.wait_for(30s) != std::future_status::ready) return std::nullopt;
  return future.get();
}

std::string wait_for_bare(const shell::Application& app, BareView& bare, const std::string& expression,
                          std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto got = evaluate_bare(app, bare,
                             "(() => { try { const v = " + expression +
                                 "; return v === undefined ? null : v; } catch (e) { return null; } })()");
    if (got && *got != "null" && *got != "false") return *got;
    std::this_thread::sleep_for(20ms);
  }
  return "(no answer)";
}

// The page's check of what it read: its SHA-256 in hex, into `into`.
std::string digest_into(const std::string& into) {
  return ".then((d) => { window." + into +
         " = Array.from(new Uint8Array(d)).map((x) => x.toString(16).padStart(2, '0')).join(''); }, (e) => { window." +
         into + " = 'failed: ' + JSON.stringify(e); })";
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

  auto state = tn::test::bridge_state(box, trusted);
  if (!state) fail("store");
  auto table = tn::test::main_access_table(trusted);
  if (!table) fail("table");

  std::shared_ptr<PageBridge> bridge;
  Services services = tn::test::bridge_services(box, state);
  services.downloads = downloads;
  services.ask_save_path = [&](const shell::SaveDialog&) { return std::optional(box.path("saved/report.pdf")); };
  auto app = shell::Application::build(tn::test::bridge_app_options({.identifier = "com.threadnest.pagedownloadsbench",
                                                                     .ca_pem = certificates.ca_pem,
                                                                     .main_url = trusted + "/trusted.html",
                                                                     .table = std::move(*table),
                                                                     .services = std::move(services)},
                                                                    bridge));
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

    // The read, timed in the page until the bytes are there, then checked; the bytes are let go
    // before the result is read.
    meter.start();
    auto start = Clock::now();
    evaluate(*app,
             "window.__read = null; window.__readMs = null; const t0 = performance.now();"
             " window.__THREADNEST_IPC__.invoke('desktop_downloads_read', {args: {id: 'dl1'}})"
             ".then((b) => { window.__readMs = performance.now() - t0; return crypto.subtle.digest('SHA-256', b); })" +
                 digest_into("__read") + "; true");
    auto read = wait_for(*app, "window.__read", 600s);
    double read_s = std::chrono::duration<double>(Clock::now() - start).count();
    auto [read_growth, read_stall] = meter.stop();
    double read_ms = std::atof(evaluate(*app, "window.__readMs").value_or("0").c_str());
    if (read != "\"" + digest_hex + "\"") failure = "the read differs: " + read;
    std::printf(
        "read 512 MiB: %.1f s to the bytes (%.1f s with the check), %s, %ld MiB peak growth, longest "
        "main-loop stall %ld ms\n",
        read_ms / 1e3, read_s, read == "\"" + digest_hex + "\"" ? "byte-exact" : "DIFFERS", read_growth, read_stall);

    // The reference: the same file whole into a bare view, timed and checked alike.
    BareView bare{downloads_dir / "Big.pes"};
    tn::test::on_main<bool>(*app, [&] {
      open_bare_view(bare);
      return true;
    });
    if (wait_for_bare(*app, bare, "document.readyState === 'complete' && document.title === 'bare'", 120s) != "true") {
      failure = "the bare page did not load";
    }
    // The page takes the body with a reader into one array, as the page interface does: the
    // engine's quicker way for a body this large (arrayBuffer() on one 512 MiB reply took five
    // times as long here, its buffer growing as it came).
    meter.start();
    evaluate_bare(*app, bare,
                  "window.__bare = null; window.__bareMs = null; (() => { const t0 = performance.now();"
                  " fetch('tn-bare://bench/file').then(async (r) => { const out = new Uint8Array(" +
                      std::to_string(kReadBytes) +
                      "); const reader = r.body.getReader(); let at = 0;"
                      " for (;;) { const { done, value } = await reader.read(); if (done) break;"
                      " out.set(value, at); at += value.length; } return out; })"
                      ".then((b) => { window.__bareMs = performance.now() - t0; return crypto.subtle.digest("
                      "'SHA-256', b); })" +
                      digest_into("__bare") + "; })(); true");
    auto bare_read = wait_for_bare(*app, bare, "window.__bare", 600s);
    auto [bare_growth, bare_stall] = meter.stop();
    double bare_ms = std::atof(evaluate_bare(*app, bare, "window.__bareMs").value_or("0").c_str());
    if (bare_read != "\"" + digest_hex + "\"") failure = "the bare read differs: " + bare_read;
    std::printf("bare scheme read 512 MiB: %.1f s to the bytes, %ld MiB peak growth, longest main-loop stall %ld ms\n",
                bare_ms / 1e3, bare_growth, bare_stall);
    tn::test::on_main<bool>(*app, [&] {
      close_bare_view(bare);
      return true;
    });
    double read_rate = megabytes_per_second(kReadBytes, read_ms);
    double bare_rate = megabytes_per_second(kReadBytes, bare_ms);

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
    last_line = fmt::format("page read 512 MiB download: {:.0f} MB/s (ratio {:.2f} to a bare scheme read)", read_rate,
                            bare_rate > 0 ? read_rate / bare_rate : 0.0);
    finish();
  });
  int code = app->run();
  driver.join();
  if (!failure.empty()) fail(failure);
  if (code != 0) fail("the program ended with " + std::to_string(code));
  std::printf("%s\n", last_line.c_str());
  return 0;
}
