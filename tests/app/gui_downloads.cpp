// Downloads and saving in a real window: a file that arrives in the Downloads folder reaches the
// page as downloads:new, the page reads its bytes (a large one too), marks it done, and saves a
// PDF through the save dialog (answered by the test). Also prints what a large read costs the
// program: its memory growth and the longest main-loop stall.
#include <gtest/gtest.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "app/bridge/page_bridge.hpp"
#include "app/setup.hpp"
#include "app/test_trust/local_trust.hpp"
#include "core/crypto/digest.hpp"
#include "core/downloads/watcher.hpp"
#include "shell/application.hpp"
#include "tests/support/https_pages.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::app::bridge {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHelpers = R"JS(
  window.__run = (label, make) => {
    window.__results = window.__results || {};
    delete window.__results[label];
    Promise.resolve().then(make).then((value) => {
      window.__results[label] = JSON.stringify({ ok: value instanceof Uint8Array ? Array.from(value) : value });
    }, (error) => { window.__results[label] = JSON.stringify({ err: error }); });
    return true;
  };
)JS";

std::string page(std::string_view body) {
  return "<!doctype html><html><head><script>" + std::string(kHelpers) + "</script></head><body>" + std::string(body) +
         "</body></html>";
}

class Driver {
 public:
  explicit Driver(shell::Application app) : app_(std::move(app)) {}

  std::optional<std::string> evaluate(const std::string& label, const std::string& script) {
    auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = promise->get_future();
    bool posted = app_.post([app = app_, label, script, promise] {
      auto window = app.window(label);
      if (!window) return promise->set_value(std::nullopt);
      window->evaluate_javascript(script, [promise](std::optional<std::string> json) { promise->set_value(json); });
    });
    if (!posted || future.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  void load(const std::string& label, const std::string& url) {
    app_.post([app = app_, label, url] {
      if (auto window = app.window(label)) webkit_web_view_load_uri(window->webview(), url.c_str());
    });
  }

  // Waits until `expression` reads as something other than null or false.
  // The limit only guards against a hang: on a busy machine a 100 MiB read can take a minute.
  std::string wait_for(const std::string& label, const std::string& expression, std::chrono::seconds limit = 180s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = evaluate(label, "(() => { try { const v = " + expression +
                                     "; return v === undefined ? null : v; } "
                                     "catch (e) { return null; } })()");
      if (got && *got != "null" && *got != "false") return *got;
      std::this_thread::sleep_for(50ms);
    }
    return "(no answer)";
  }

  // Runs `call` (an expression giving a promise) in the page and waits for its outcome.
  std::string run(const std::string& label, const std::string& call) {
    std::string name = "r" + std::to_string(++runs_);
    evaluate(label, "window.__run(" + nlohmann::json(name).dump() + ", () => " + call + ")");
    // The outcome as the page wrote it, so that key order is the page's.
    auto text = wait_for(label, "window.__results[" + nlohmann::json(name).dump() + "]");
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    return parsed.is_string() ? parsed.get<std::string>() : text;
  }

 private:
  shell::Application app_;
  int runs_ = 0;
};

std::string sha256_of(std::string_view bytes) {
  auto digest = crypto::Digest::sha256();
  digest.update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return digest.hex();
}

// The program's resident memory in KiB, from /proc.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// The page's SHA-256 of what a read gives, in hex.
const std::string kReadDigest =
    "window.__THREADNEST_IPC__.invoke('desktop_downloads_read', {args: {id: window.__id}})"
    ".then((b) => crypto.subtle.digest('SHA-256', b))"
    ".then((d) => Array.from(new Uint8Array(d)).map((x) => x.toString(16).padStart(2, '0')).join(''))";

TEST(DownloadsWindows, ArrivalReadDoneAndSave) {
  tn::test::Sandbox box;
  auto downloads_dir = box.path("Downloads");
  std::filesystem::create_directories(downloads_dir);
  std::filesystem::create_directories(box.path("data"));
  auto certificates = tn::test::make_test_certificates(box.path("tls"));
  tn::test::HttpsPages server(certificates, {{"/trusted.html", page("trusted")}});
  const std::string trusted = "https://localhost:" + std::to_string(server.port());

  auto store = import::open_job_store(box.path("imports.sqlite3"));
  ASSERT_TRUE(store);
  auto state = std::make_shared<AppState>(api::make_api_client(trusted), std::move(*store));
  auto table = build_access_table(Capability{"remote", {"main"}, true, {trusted + "/*"}});
  ASSERT_TRUE(table);

  std::shared_ptr<PageBridge> bridge;
  std::shared_ptr<DownloadsWatch> watch;
  std::vector<shell::SaveDialog> dialogs;
  shell::AppOptions options;
  options.identifier = "com.threadnest.downloadstest";
  options.accept_certificate = accept_certificates_of(certificates.ca_pem);
  options.setup = [&](shell::Application& app) -> std::expected<void, std::string> {
    watch = start_downloads_watch(app, box.path("data"), downloads_dir);
    tn::downloads::set_enabled(*watch->state, true);
    Services services;
    services.state = state;
    services.log_dir = box.path("logs");
    services.downloads = watch->state;
    services.ask_save_path = [&](const shell::SaveDialog& dialog) {
      dialogs.push_back(dialog);
      return std::optional(box.path("saved/report"));
    };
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
  ASSERT_TRUE(app) << app.error().text;

  // The longest gap between two ticks of a 10 ms main-loop timer.
  std::atomic<long> longest_gap_us{0};
  auto last_tick = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());

  std::vector<std::string> failures;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  };
  std::thread driver_thread([&] {
    Driver d(*app);
    auto expect_eq = [&](const std::string& got, const std::string& want, const std::string& what) {
      check(got == want, what + ": got " + got + ", want " + want);
    };
    const std::string invoke = "window.__THREADNEST_IPC__.invoke";
    d.wait_for("main", "window.__THREADNEST_IPC__ && location.href", 120s);
    d.evaluate("main", "window.__new = []; true");
    d.run("main", "window.__THREADNEST_IPC__.listen('downloads:new', (e) => window.__new.push(...e.payload))");

    // A file written in two pieces, then left alone.
    std::string rose(300000, '\0');
    for (std::size_t i = 0; i < rose.size(); ++i) rose[i] = static_cast<char>((i * 7919) >> 3);
    {
      std::ofstream out(downloads_dir / "Rose.pes", std::ios::binary);
      out.write(rose.data(), 1000);
      out.flush();
      out.write(rose.data() + 1000, static_cast<std::streamsize>(rose.size() - 1000));
    }
    // Written out by the page, so that the key order is the payload's.
    auto arrived = nlohmann::json::parse(
        d.wait_for("main", "window.__new.length ? JSON.stringify(window.__new) : null", 120s), nullptr, false);
    expect_eq(arrived.is_string() ? arrived.get<std::string>() : arrived.dump(),
              R"([{"id":"dl1","name":"Rose.pes","size":300000}])", "downloads:new");
    d.evaluate("main", "window.__id = 'dl1'; true");
    expect_eq(d.run("main", kReadDigest), R"({"ok":")" + sha256_of(rose) + "\"}", "read");

    // A large file.
    std::string big(100u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i >> 12);
    big.back() = '\x7f';
    {
      std::ofstream out(downloads_dir / "Big.pes", std::ios::binary);
      out.write(big.data(), static_cast<std::streamsize>(big.size()));
    }
    expect_eq(d.wait_for("main", "window.__new.length === 2 ? window.__new[1].id : null", 120s), "\"dl2\"",
              "the large file arrives");
    d.evaluate("main", "window.__id = 'dl2'; true");
    long before = resident_kib();
    std::atomic<bool> sampling{true};
    std::atomic<long> peak{before};
    std::thread sampler([&] {
      while (sampling) {
        long now = resident_kib();
        if (now > peak) peak = now;
        std::this_thread::sleep_for(5ms);
      }
    });
    app->post([&] {
      *last_tick = std::chrono::steady_clock::now();
      g_timeout_add(
          10,
          [](gpointer data) -> gboolean {
            auto* ctx =
                static_cast<std::pair<std::shared_ptr<std::chrono::steady_clock::time_point>, std::atomic<long>*>*>(
                    data);
            auto now = std::chrono::steady_clock::now();
            long gap = std::chrono::duration_cast<std::chrono::microseconds>(now - *ctx->first).count();
            if (gap > ctx->second->load()) ctx->second->store(gap);
            *ctx->first = now;
            return G_SOURCE_CONTINUE;
          },
          new std::pair<std::shared_ptr<std::chrono::steady_clock::time_point>, std::atomic<long>*>(last_tick,
                                                                                                    &longest_gap_us));
    });
    expect_eq(d.run("main", kReadDigest), R"({"ok":")" + sha256_of(big) + "\"}", "large read");
    sampling = false;
    sampler.join();
    std::printf("read of a 100 MiB download: peak growth %ld MiB, longest main-loop stall %ld ms\n",
                (peak - before) / 1024, longest_gap_us.load() / 1000);

    // Done, and remembered in downloads.json.
    expect_eq(d.run("main", invoke + "('desktop_downloads_done', {args: {id: 'dl1'}})"), R"({"ok":null})", "done");
    expect_eq(d.run("main", invoke + "('desktop_downloads_pending')"),
              R"({"ok":[{"id":"dl2","name":"Big.pes","size":104857600}]})", "pending after done");
    auto again = tn::downloads::load_downloads_state(box.path("data"), downloads_dir);
    check(
        again->enabled && again->seen.keys().size() == 1 && again->seen.keys().front().starts_with("Rose.pes|300000|"),
        "done survives a restart");

    // A PDF saved through the dialog; the name without extension gets it.
    std::string pdf = "%PDF-1.4\n";
    for (int i = 0; i < 256; ++i) pdf.push_back(static_cast<char>(i));
    std::filesystem::create_directories(box.path("saved"));
    std::string bytes_js = "new Uint8Array([";
    for (unsigned char c : pdf) bytes_js += std::to_string(c) + ",";
    bytes_js += "])";
    expect_eq(
        d.run("main", invoke + "('desktop_file_save', " + bytes_js + ", {headers: {'x-tn-name': 'My%20report.pdf'}})"),
        R"({"ok":{"name":"report.pdf"}})", "save");
    std::ifstream in(box.path("saved/report.pdf"), std::ios::binary);
    std::string written((std::istreambuf_iterator<char>(in)), {});
    check(written == pdf, "the saved file is byte-exact");
    check(dialogs.size() == 1 && dialogs[0].proposed_name == "My report.pdf" && dialogs[0].title == "Save",
          "the dialog's name");

    app->post([&] { app->quit(0); });
  });
  int code = app->run();
  driver_thread.join();
  EXPECT_EQ(code, 0);
  for (const auto& f : failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace tn::app::bridge
