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
#include "tests/support/bridge_windows.hpp"
#include "tests/support/gui_driver.hpp"
#include "tests/support/https_pages.hpp"
#include "tests/support/main_loop_meter.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::app::bridge {
namespace {

using namespace std::chrono_literals;

using tn::test::page_with_run_helper;

// Hashes the bytes and gives the digest in hex, so that it can be set against what kReadDigest
// computes in the page; the expected results are written as {"ok":"<hex>"}.
std::string sha256_of(std::string_view bytes) {
  auto digest = crypto::Digest::sha256();
  digest.update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return digest.hex();
}

// The page's SHA-256 of what a read gives, in hex.
const std::string kReadDigest =
    "window.__THREADNEST_IPC__.invoke('desktop_downloads_read', {args: {id: window.__id}})"
    ".then((b) => crypto.subtle.digest('SHA-256', b))"
    ".then((d) => Array.from(new Uint8Array(d)).map((x) => x.toString(16).padStart(2, '0')).join(''))";

// A single window runs the whole flow: two arrivals, a small read, a large read, marking one done,
// and a PDF save.
TEST(DownloadsWindows, ArrivalReadDoneAndSave) {
  tn::test::Sandbox box;
  // The watcher reports files that appear in Downloads, and keeps its own state under data, which
  // is loaded again further down to check what was saved to disk.
  auto downloads_dir = box.path("Downloads");
  std::filesystem::create_directories(downloads_dir);
  std::filesystem::create_directories(box.path("data"));
  auto certificates = tn::test::make_test_certificates(box.path("tls"));
  tn::test::HttpsPages server(certificates, {{"/trusted.html", page_with_run_helper("trusted")}});
  const std::string trusted = "https://localhost:" + std::to_string(server.port());

  auto state = tn::test::bridge_state(box, trusted);
  ASSERT_TRUE(state);
  auto table = tn::test::main_access_table(trusted);
  ASSERT_TRUE(table);

  std::shared_ptr<PageBridge> bridge;
  std::shared_ptr<DownloadsWatch> watch;
  std::vector<shell::SaveDialog> dialogs;
  Services services = tn::test::bridge_services(box, state);
  // Every dialog is recorded, and each one is answered with a path that has no extension; the save
  // step later expects report.pdf, so the extension is added after the dialog answers.
  services.ask_save_path = [&](const shell::SaveDialog& dialog) {
    dialogs.push_back(dialog);
    return std::optional(box.path("saved/report"));
  };
  auto app = shell::Application::build(
      tn::test::bridge_app_options({.identifier = "com.threadnest.downloadstest",
                                    .ca_pem = certificates.ca_pem,
                                    .main_url = trusted + "/trusted.html",
                                    .table = std::move(*table),
                                    .services = std::move(services),
                                    .before_bridge =
                                        [&](shell::Application& program, Services& given) {
                                          // The watch is started before the bridge and enabled, so
                                          // that arrivals are reported. Its state is also handed
                                          // to the services, so that read, done and pending all
                                          // see the same downloads.
                                          watch = start_downloads_watch(program, box.path("data"), downloads_dir);
                                          tn::downloads::set_enabled(*watch->state, true);
                                          given.downloads = watch->state;
                                        }},
                                   bridge));
  ASSERT_TRUE(app) << app.error().text;

  tn::test::Checks check;
  int code = tn::test::run_with_driver(*app, [&](const shell::Application&) {
    // The limit only guards against a hang: on a busy machine a 100 MiB read can take a minute.
    tn::test::PageDriver d(*app, 180s);
    auto expect_eq = [&](const std::string& got, const std::string& want, const std::string& what) {
      check(got == want, what + ": got " + got + ", want " + want);
    };
    const std::string invoke = "window.__THREADNEST_IPC__.invoke";
    d.wait_for("main", "window.__THREADNEST_IPC__ && location.href", 120s);
    d.evaluate("main", "window.__new = []; true");
    // Each event carries an array, and its items are pushed one by one, so the two arrivals below
    // give __new two entries.
    d.run("main", "window.__THREADNEST_IPC__.listen('downloads:new', (e) => window.__new.push(...e.payload))");

    // A file written in two pieces, then left alone.
    std::string rose(300000, '\0');
    // The bytes change with their position, so a piece that is dropped or out of place changes the
    // digest.
    for (std::size_t i = 0; i < rose.size(); ++i) rose[i] = static_cast<char>((i * 7919) >> 3);
    {
      std::ofstream out(downloads_dir / "Rose.pes", std::ios::binary);
      // The flush puts a partial file of 1000 bytes on disk before the rest is written; the single
      // expected event with size 300000 shows that the watcher waits for the whole file.
      out.write(rose.data(), 1000);
      out.flush();
      out.write(rose.data() + 1000, static_cast<std::streamsize>(rose.size() - 1000));
    }
    // Written out by the page, so that the key order is the payload's.
    auto arrived = nlohmann::json::parse(
        d.wait_for("main", "window.__new.length ? JSON.stringify(window.__new) : null", 120s), nullptr, false);
    // The page gives a JSON string of the array, so a parsed string is compared as it stands, and
    // anything else is dumped.
    expect_eq(arrived.is_string() ? arrived.get<std::string>() : arrived.dump(),
              R"([{"id":"dl1","name":"Rose.pes","size":300000}])", "downloads:new");
    d.evaluate("main", "window.__id = 'dl1'; true");
    expect_eq(d.run("main", kReadDigest), R"({"ok":")" + sha256_of(rose) + "\"}", "read");

    // A large file.
    std::string big(100u << 20, '\0');
    // Only every 4096th byte is set, to its page index cut down to a char. The last byte is made
    // nonzero so that a read that loses the tail gives a different digest.
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i >> 12);
    big.back() = '\x7f';
    {
      std::ofstream out(downloads_dir / "Big.pes", std::ios::binary);
      out.write(big.data(), static_cast<std::streamsize>(big.size()));
    }
    expect_eq(d.wait_for("main", "window.__new.length === 2 ? window.__new[1].id : null", 120s), "\"dl2\"",
              "the large file arrives");
    d.evaluate("main", "window.__id = 'dl2'; true");
    // The meter runs only around the large read, so growth and stall belong to it alone; they are
    // printed and not asserted.
    tn::test::MainLoopMeter meter(*app);
    meter.start();
    expect_eq(d.run("main", kReadDigest), R"({"ok":")" + sha256_of(big) + "\"}", "large read");
    auto [growth, stall] = meter.stop();
    std::printf("read of a 100 MiB download: peak growth %ld MiB, longest main-loop stall %ld ms\n", growth, stall);

    // Done, and remembered in downloads.json.
    expect_eq(d.run("main", invoke + "('desktop_downloads_done', {args: {id: 'dl1'}})"), R"({"ok":null})", "done");
    // With dl1 done, only dl2 is pending; its size of 104857600 is 100 << 20.
    expect_eq(d.run("main", invoke + "('desktop_downloads_pending')"),
              R"({"ok":[{"id":"dl2","name":"Big.pes","size":104857600}]})", "pending after done");
    // Loading from disk again stands for a restart. The one seen key is Rose.pes's, because dl2
    // was never marked done.
    auto again = tn::downloads::load_downloads_state(box.path("data"), downloads_dir);
    check(
        again->enabled && again->seen.keys().size() == 1 && again->seen.keys().front().starts_with("Rose.pes|300000|"),
        "done survives a restart");

    // A PDF saved through the dialog; the name without extension gets it.
    std::string pdf = "%PDF-1.4\n";
    // After the header, every byte value from 0 to 255 follows once, so the byte-exact check
    // covers all of them.
    for (int i = 0; i < 256; ++i) pdf.push_back(static_cast<char>(i));
    std::filesystem::create_directories(box.path("saved"));
    std::string bytes_js = "new Uint8Array([";
    for (unsigned char c : pdf) bytes_js += std::to_string(c) + ",";
    bytes_js += "])";
    // The name header is URL-encoded; the dialog check below expects it decoded as "My
    // report.pdf", and the reply gives the name of the written file.
    expect_eq(
        d.run("main", invoke + "('desktop_file_save', " + bytes_js + ", {headers: {'x-tn-name': 'My%20report.pdf'}})"),
        R"({"ok":{"name":"report.pdf"}})", "save");
    std::ifstream in(box.path("saved/report.pdf"), std::ios::binary);
    std::string written((std::istreambuf_iterator<char>(in)), {});
    check(written == pdf, "the saved file is byte-exact");
    check(dialogs.size() == 1 && dialogs[0].proposed_name == "My report.pdf" && dialogs[0].title == "Save",
          "the dialog's name");
  });
  // run_with_driver's code says whether the loop ran to its end; the failures collected by Checks
  // are reported only after it.
  EXPECT_EQ(code, 0);
  for (const auto& f : check.failures()) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace tn::app::bridge
