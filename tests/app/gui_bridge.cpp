// The page interface in real windows: calls and events from a trusted HTTPS page, also after
// document.open(); refusals from a document with an opaque origin at the trusted address, from an
// iframe of another origin, from the splash window and from an untrusted page; a reload in the
// middle of a call, and raw bytes both ways.
#include <gtest/gtest.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "app/bridge/page_bridge.hpp"
#include "app/import/import_events.hpp"
#include "app/test_trust/local_trust.hpp"
#include "shell/application.hpp"
#include "tests/support/bridge_windows.hpp"
#include "tests/support/gui_driver.hpp"
#include "tests/support/https_pages.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::app::bridge {
namespace {

using namespace std::chrono_literals;

// A latch the test opens to let a held command answer.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  bool entered = false;
  void wait() {
    std::unique_lock lock(m);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, 30s, [&] { return open; });
  }
  bool wait_entered() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 20s, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};

using tn::test::page_with_run_helper;

TEST(BridgeWindows, PageCallsEventsAndRefusals) {
  tn::test::Sandbox box;
  Gate gate;
  std::string child = page_with_run_helper(R"(<script>
      window.__THREADNEST_IPC__.invoke('desktop_import_status').then(
        (v) => parent.postMessage({ ok: v }, '*'), (e) => parent.postMessage({ err: e }, '*'));
    </script>)");
  // The trusted test origin and another one, both HTTPS with the test CA.
  auto certificates = tn::test::make_test_certificates(box.path("tls"));
  tn::test::HttpsPages untrusted_server(
      certificates, {{"/untrusted.html", page_with_run_helper("untrusted")}, {"/child.html", child}});
  // Another port is another origin; one host keeps the test CA's certificate allowed for every load.
  const std::string other = "https://localhost:" + std::to_string(untrusted_server.port());
  const std::string parent = page_with_run_helper(
      "<script>window.addEventListener('message', (e) => { window.__frame = e.data; });</script><iframe src='" + other +
      "/child.html'></iframe>");
  // A page at the trusted address whose document has an opaque origin.
  tn::test::HttpsPages server(certificates,
                              {{"/trusted.html", page_with_run_helper("trusted")},
                               {"/parent.html", parent},
                               {"/sandboxed.html", page_with_run_helper("sandboxed")}},
                              {{"/sandboxed.html", "sandbox allow-scripts"}});
  const std::string trusted = "https://localhost:" + std::to_string(server.port());

  auto state = tn::test::bridge_state(box, trusted);
  ASSERT_TRUE(state);
  // The test's own capability: window `main`, our pages and the loopback test origin.
  auto table = tn::test::main_access_table(trusted);
  ASSERT_TRUE(table);
  Bodies bodies = built_bodies();
  // A command of ours left without a body: the page hears "not found".
  bodies.erase("desktop_usb_drives");
  // A task command that hands the raw body back with its name, and can be held open.
  std::atomic<int> saves{0};
  bodies.insert_or_assign("desktop_file_save", [&gate, &saves](const Call& call, Services&) -> Answer {
    ++saves;
    const auto* raw = std::get_if<RawBody>(&call.payload);
    auto name = call.headers.find("x-tn-name");
    if (raw == nullptr || name == call.headers.end()) return refuse(UiError::invalid());
    if (name->second == "hold") gate.wait();
    return Success{"null", name->second + ":" + raw->bytes, nullptr};
  });

  std::shared_ptr<PageBridge> bridge;
  auto app = shell::Application::build(
      tn::test::bridge_app_options({.identifier = "com.threadnest.bridgetest",
                                    .ca_pem = certificates.ca_pem,
                                    .main_url = trusted + "/trusted.html",
                                    .splash_url = shell::local_url("splash.html"),
                                    .pages = [](std::string_view path) -> std::optional<shell::Page> {
                                      if (path == "/splash.html")
                                        return shell::Page{page_with_run_helper("splash"), "text/html"};
                                      if (path == "/local.html")
                                        return shell::Page{page_with_run_helper("local"), "text/html"};
                                      return std::nullopt;
                                    },
                                    .table = std::move(*table),
                                    .services = tn::test::bridge_services(box, state),
                                    .bodies = std::move(bodies)},
                                   bridge));
  ASSERT_TRUE(app) << app.error().text;

  tn::test::Checks check;
  int code = tn::test::run_with_driver(*app, [&](const shell::Application&) {
    tn::test::PageDriver d(*app, 20s);
    auto expect_eq = [&](const std::string& got, const std::string& want, const std::string& what) {
      check(got == want, what + ": got " + got + ", want " + want);
    };
    const std::string invoke = "window.__THREADNEST_IPC__.invoke";
    // The trusted page calls commands.
    d.wait_for("main", "window.__THREADNEST_IPC__ && location.href", 120s);
    expect_eq(d.run("main", invoke + "('desktop_import_status')"), R"({"ok":{"kind":"idle"}})", "status");
    std::string info = d.run("main", invoke + "('desktop_app_info')");
    check(info.find(R"("platform":"linux")") != std::string::npos, "app info: " + info);
    expect_eq(d.run("main", invoke + "('desktop_app_infos')"),
              R"({"err":"Command desktop_app_infos not allowed by ACL"})", "misspelt command");
    expect_eq(d.run("main", invoke + "('desktop_usb_drives')"), R"({"err":"Command desktop_usb_drives not found"})",
              "command without a body");
    expect_eq(d.run("main", invoke + "('desktop_app_set_token', {args: {token: 'x', apiBase: 'y'}})"),
              R"({"err":{"code":"invalid","message":"That request isn't valid."}})", "set token refused");
    expect_eq(
        d.run("main", invoke + "('desktop_app_set_token', {})"),
        R"({"err":"invalid args `args` for command `desktop_app_set_token`: command desktop_app_set_token missing required key args"})",
        "set token without args");
    check(d.evaluate("main", "Object.isFrozen(window.__THREADNEST_IPC__)") == "true", "the interface is frozen");
    check(d.evaluate("main",
                     "!(window.webkit && window.webkit.messageHandlers && "
                     "window.webkit.messageHandlers.threadnest)") == "true",
          "the page world does not reach the channel");

    // Raw bytes both ways, through a task on the worker pool.
    expect_eq(d.run("main", invoke + "('desktop_file_save', new Uint8Array([0, 1, 127, 128, 200, 255, 10]), "
                                     "{headers: {'x-tn-name': 'a.pes'}})"),
              R"({"ok":[97,46,112,101,115,58,0,1,127,128,200,255,10]})", "raw body");

    // A body longer than one piece goes in several, and comes back whole.
    expect_eq(d.run("main",
                    "(() => { const n = (9 << 20) + 5; const b = new Uint8Array(n);"
                    " for (let i = 0; i < n; i++) b[i] = (i * 7) & 255;"
                    " return " +
                        invoke +
                        "('desktop_file_save', b, {headers: {'x-tn-name': 'big'}}).then((r) => {"
                        " if (r.length !== n + 4) return 'length ' + r.length;"
                        " for (let i = 0; i < n; i++) if (r[i + 4] !== ((i * 7) & 255)) return 'byte ' + i;"
                        " return 'same'; }); })()"),
              R"({"ok":"same"})", "raw body in pieces");

    // Events in order, only after listening.
    d.evaluate("main", "window.__events = []; true");
    d.run("main", "window.__THREADNEST_IPC__.listen('import:status', (e) => window.__events.push(e.payload.kind))");
    for (auto kind : {0, 1, 2}) {
      imports::ImportStatus status;
      if (kind == 1) status.value = imports::ImportStatus::Problem{"A", "B.", std::nullopt, std::nullopt};
      if (kind == 2) status.value = imports::ImportStatus::Done{"A", nlohmann::ordered_json::object()};
      imports::set_import_status(bridge->dispatcher().services(), status);
    }
    expect_eq(d.wait_for("main", "window.__events.length === 3 ? window.__events : null"),
              R"(["idle","problem","done"])", "events in order");
    expect_eq(d.run("main", invoke + "('desktop_import_status')"), R"({"ok":{"kind":"done","folder":"A","result":{}}})",
              "status after events");

    // A reload while a call is held: the new page works, the old reply goes nowhere.
    d.evaluate("main", "window.__run('held', () => " + invoke +
                           "('desktop_file_save', new Uint8Array([1]), {headers: {'x-tn-name': 'hold'}})); true");
    check(gate.wait_entered(), "held call reached its task");
    d.evaluate("main", "location.reload(); true");
    // A new document can take long to come on a loaded machine; it is told apart by what it lacks.
    check(d.wait_for("main", "window.__THREADNEST_IPC__ && !window.__events && document.readyState === 'complete'",
                     120s) == "true",
          "the page reloaded");
    gate.release();
    expect_eq(d.run("main", invoke + "('desktop_file_save', new Uint8Array([2, 3]), {headers: {'x-tn-name': 'b'}})"),
              R"({"ok":[98,58,2,3]})", "call after reload");
    d.evaluate("main", "window.__events = []; true");
    d.run("main", "window.__THREADNEST_IPC__.listen('import:status', (e) => window.__events.push(e.payload.kind))");
    imports::set_import_status(bridge->dispatcher().services(), imports::ImportStatus{});
    expect_eq(
        d.wait_for("main", "window.__events.length ? window.__events : null"), R"(["idle"])",
        "events after reload: " +
            d.evaluate("main", "JSON.stringify([window.__events, window.__results, location.href])").value_or("?"));

    // document.open(), write() and close() leave the interface and its listeners working.
    d.evaluate("main", "document.open(); document.write('<!doctype html><p>rewritten</p>'); document.close(); true");
    check(d.wait_for("main", "document.body && document.body.textContent === 'rewritten'") == "true",
          "the page was rewritten");
    expect_eq(d.run("main", invoke + "('desktop_import_status')"), R"({"ok":{"kind":"idle"}})",
              "call after document.open");
    d.evaluate("main", "window.__events = []; true");
    imports::set_import_status(bridge->dispatcher().services(), imports::ImportStatus{});
    expect_eq(d.wait_for("main", "window.__events.length ? window.__events : null"), R"(["idle"])",
              "events after document.open");

    // A document with an opaque origin at the trusted address is nobody, and what it sends is
    // never read.
    d.load("main", trusted + "/sandboxed.html");
    check(d.wait_for("main",
                     "self.origin === 'null' && document.readyState === 'complete' && !!window.__THREADNEST_IPC__",
                     120s) == "true",
          "the sandboxed page loaded");
    int saves_before = saves;
    expect_eq(d.run("main", invoke + "('desktop_import_status')"),
              R"({"err":"Command desktop_import_status not allowed by ACL"})", "opaque origin");
    expect_eq(
        d.run("main", invoke + "('desktop_file_save', new Uint8Array(1 << 20), {headers: {'x-tn-name': 'a.pes'}})"),
        R"({"err":"Command desktop_file_save not allowed by ACL"})", "opaque origin, raw body");
    expect_eq(d.run("main", "window.__THREADNEST_IPC__.listen('import:status', () => {})"),
              R"({"err":"Command plugin:event|listen not allowed by ACL"})", "opaque origin listens");
    check(saves == saves_before, "a refused call never reaches its command");

    // The splash window is refused, also for listening.
    d.wait_for("splash", "window.__THREADNEST_IPC__ && true", 120s);
    expect_eq(d.run("splash", invoke + "('desktop_import_status')"),
              R"({"err":"Command desktop_import_status not allowed by ACL"})", "splash");
    expect_eq(d.run("splash", "window.__THREADNEST_IPC__.listen('import:status', () => {})"),
              R"({"err":"Command plugin:event|listen not allowed by ACL"})", "splash listen");

    // An iframe of another origin inside a trusted page is refused.
    d.load("main", trusted + "/parent.html");
    expect_eq(d.wait_for("main", "window.__frame", 120s),
              R"({"err":"Command desktop_import_status not allowed by ACL"})", "cross-origin iframe");

    // An untrusted page in window main is refused.
    d.load("main", other + "/untrusted.html");
    check(d.wait_for("main",
                     "location.pathname === '/untrusted.html' && document.readyState === 'complete' && "
                     "!!window.__THREADNEST_IPC__",
                     120s) == "true",
          "the untrusted page loaded");
    expect_eq(d.run("main", invoke + "('desktop_import_status')"),
              R"({"err":"Command desktop_import_status not allowed by ACL"})",
              "untrusted page: " +
                  d.evaluate("main", "JSON.stringify([location.href, !!window.__THREADNEST_IPC__, window.__results])")
                      .value_or("?"));
  });
  EXPECT_EQ(code, 0);
  for (const auto& f : check.failures()) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace tn::app::bridge
