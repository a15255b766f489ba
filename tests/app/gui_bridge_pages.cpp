// What the page interface gives belongs to the page the top frame shows, in a real window: events
// reach a trusted page whatever built-ins its scripts replace, and none reach a page of the web
// application's host on another port, however it listens in; a transfer in pieces (a long body
// coming, a long reply going) ends with the document that began it, when left unused for a while
// (on a clock of the test's), and when the page gives up its reply, and the reply's file is closed
// with it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "app/bridge/page_bridge.hpp"
#include "app/import/import_events.hpp"
#include "app/test_trust/local_trust.hpp"
#include "core/runtime/clock.hpp"
#include "shell/application.hpp"
#include "tests/support/bridge_windows.hpp"
#include "tests/support/gui_driver.hpp"
#include "tests/support/https_pages.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::app::bridge {
namespace {

using namespace std::chrono_literals;
using tn::test::page_with_run_helper;

constexpr std::uint64_t kReplyBytes = std::uint64_t{20} << 20;  // three pieces
constexpr std::uint64_t kFirstFlow = std::uint64_t{4} << 20;    // what flows before a held read waits

// How many of this process's descriptors are open on `path`.
int descriptors_on(const std::filesystem::path& path) {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent* entry = ::readdir(dir)) {
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    char target[4096];
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == path.string()) ++count;
  }
  ::closedir(dir);
  return count;
}

// Reads of the reply's file past kFirstFlow wait while `held`.
struct ReadHold {
  std::mutex m;
  std::condition_variable cv;
  bool held = false;
  void set(bool value) {
    std::lock_guard lock(m);
    held = value;
    cv.notify_all();
  }
  void pass(std::uint64_t offset) {
    if (offset < kFirstFlow) return;
    std::unique_lock lock(m);
    cv.wait_for(lock, 60s, [&] { return !held; });
  }
};

// A page's raw call to the scheme, as the page interface makes it, so that the test can hold on
// to tickets: window.__call(kind, command, headers, body) gives the fetch's promise.
constexpr std::string_view kRawCall = R"(<script>
  window.__call = (kind, command, headers, body) => fetch('threadnest-ipc://call/' + kind + '/' +
      encodeURIComponent(command) + '?' + encodeURIComponent(JSON.stringify(headers)),
      { method: 'POST', mode: 'cors', credentials: 'omit', cache: 'no-store', body });
  // What a further piece's call is answered: JSON text, or just that bytes came.
  window.__piece = (where, ticket, body, from) => (from || window).fetch('threadnest-ipc://' + where + '/' + ticket,
      { method: 'POST', mode: 'cors', credentials: 'omit', cache: 'no-store', body }).then((r) =>
      ((r.headers.get('content-type') || '').startsWith('application/octet-stream')
        ? r.body.cancel().then(() => 'bytes') : r.text()));
</script>)";

TEST(BridgePages, EventsAndTransfersBelongToThePageShown) {
  tn::test::Sandbox box;
  auto certificates = tn::test::make_test_certificates(box.path("tls"));
  const std::string run_page = page_with_run_helper(kRawCall);
  tn::test::HttpsPages server(
      certificates, {{"/a.html", run_page},
                     {"/b.html", page_with_run_helper(std::string(kRawCall) + "<iframe src='/child.html'></iframe>")},
                     {"/child.html", run_page}});
  const std::string trusted = "https://localhost:" + std::to_string(server.port());
  // The web application's host on another port: the top frame may show it, but it may not listen.
  // It replaces what the page interface could use to hand out events, and keeps what it sees.
  const std::string thief = page_with_run_helper(R"(<script>
    window.__stolen = [];
    const keep = (what) => window.__stolen.push(String(what));
    const refused = (event) => window.__THREADNEST_IPC__.listen(event, (e) => keep(JSON.stringify(e)))
        .catch(() => keep('refused'));
    Promise.all([refused('import:status'), refused('downloads:new')]).then(() => {
      const parse = JSON.parse;
      Map.prototype.get = function (key) { keep('get ' + key); return new Set([(e) => keep(JSON.stringify(e))]); };
      JSON.parse = function (text) { keep('parse ' + text); return parse(text); };
      window.__ready = true;
    });
  </script>)");
  tn::test::HttpsPages other_server(certificates, {{"/thief.html", thief}});
  const std::string other = "https://localhost:" + std::to_string(other_server.port());

  auto reply_path = box.path("reply.bin");
  {
    std::string bytes(kReplyBytes, '\0');
    for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i >> 12);
    std::ofstream(reply_path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  auto state = tn::test::bridge_state(box, trusted);
  ASSERT_TRUE(state);
  auto table = tn::test::main_access_table(trusted);
  ASSERT_TRUE(table);
  Bodies bodies = built_bodies();
  // A save that tells what it got, and a read that answers with the test's file.
  std::atomic<int> saves{0};
  bodies.insert_or_assign("desktop_file_save", [&saves](const Call& call, Services&) -> Answer {
    ++saves;
    const auto* raw = std::get_if<RawBody>(&call.payload);
    if (raw == nullptr) return refuse(UiError::invalid());
    return reply(nlohmann::json(call.headers.at("x-tn-name") + ":" + std::to_string(raw->bytes.size())));
  });
  ReadHold hold;
  bodies.insert_or_assign("desktop_downloads_read", [&](const Call&, Services&) -> Answer {
    int fd = ::open(reply_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return refuse(UiError::invalid());
    auto file = std::make_shared<shell::ReplyFile>(fd, kReplyBytes,
                                                   [&hold](int fd, char* buffer, std::size_t size, std::uint64_t at) {
                                                     hold.pass(at);
                                                     return ::pread(fd, buffer, size, static_cast<off_t>(at));
                                                   });
    return Success{"null", std::nullopt, std::move(file)};
  });

  runtime::ManualClock clock;
  std::shared_ptr<PageBridge> bridge;
  auto app = shell::Application::build(tn::test::bridge_app_options(
      {.identifier = "com.threadnest.bridgepagestest",
       .ca_pem = certificates.ca_pem,
       .main_url = trusted + "/a.html",
       .table = std::move(*table),
       .services = tn::test::bridge_services(box, state),
       .bodies = std::move(bodies),
       .main_ipc = shell::IpcOptions{[&clock] { return clock.now(); }, std::chrono::minutes(2)}},
      bridge));
  ASSERT_TRUE(app) << app.error().text;

  tn::test::Checks check;
  int code = tn::test::run_with_driver(*app, [&](const shell::Application&) {
    tn::test::PageDriver d(*app, 60s);
    auto expect_eq = [&](const std::string& got, const std::string& want, const std::string& what) {
      check(got == want, what + ": got " + got.substr(0, 300) + ", want " + want);
    };
    auto holdings = [&] {
      return tn::test::on_main<shell::IpcHoldings>(*app,
                                                   [&] {
                                                     auto main = app->window("main");
                                                     return main ? shell::ipc_holdings(*main) : shell::IpcHoldings{};
                                                   })
          .value_or(shell::IpcHoldings{99, 99, 99});
    };
    auto holds = [&](std::size_t bodies, std::uint64_t body_bytes, std::size_t replies, const std::string& what) {
      auto h = holdings();
      check(h.bodies == bodies && h.body_bytes == body_bytes && h.replies == replies,
            what + ": holds " + std::to_string(h.bodies) + " bodies (" + std::to_string(h.body_bytes) + " bytes) and " +
                std::to_string(h.replies) + " replies");
    };
    auto file_closed = [&](const std::string& what) {
      check(tn::test::wait_until([&] { return descriptors_on(reply_path) == 0; }, 60s), what + ": the file stays open");
    };
    // A body's first piece, and a reply's first piece read whole; each gives its ticket.
    const std::string start_body =
        "window.__call('parts', 'desktop_file_save', {'x-tn-name': 'a.pes'}, new Uint8Array(8 << 20))"
        ".then((r) => r.json()).then((v) => v.ticket)";
    const std::string start_reply =
        "window.__call('json', 'desktop_downloads_read', {}, JSON.stringify({args: {id: 'dl1'}}))"
        ".then((r) => { const t = r.headers.get('x-tn-ticket'); return r.arrayBuffer().then(() => t); })";
    auto ticket_of = [](const std::string& outcome) {
      auto value = nlohmann::json::parse(outcome, nullptr, false);
      return value.is_object() && value.contains("ok") && value["ok"].is_string() ? value["ok"].get<std::string>()
                                                                                  : std::string("(none)");
    };
    const std::string not_a_call = R"({"ok":"\"That is not a call.\""})";

    // Events reach the trusted page though its scripts replaced the built-ins an event passes.
    d.wait_for("main", "window.__THREADNEST_IPC__ && document.readyState === 'complete'", 120s);
    d.evaluate("main", "window.__events = []; true");
    d.run("main", "window.__THREADNEST_IPC__.listen('import:status', (e) => window.__events.push(e.payload.kind))");
    d.evaluate("main",
               "Map.prototype.get = () => { throw 'replaced'; }; JSON.parse = () => { throw 'replaced'; };"
               " Set.prototype[Symbol.iterator] = () => { throw 'replaced'; };"
               " Set.prototype.values = () => { throw 'replaced'; }; true");
    imports::ImportStatus problem;
    problem.value = imports::ImportStatus::Problem{"A", "B.", std::nullopt, std::nullopt};
    imports::set_import_status(bridge->dispatcher().services(), problem);
    expect_eq(d.wait_for("main", "window.__events.length ? window.__events : null"), R"(["problem"])",
              "events with the built-ins replaced");

    // A page change ends what the last page began: its tickets, what its body held so far, and
    // the reply's file.
    std::string body_ticket = ticket_of(d.run("main", start_body));
    std::string reply_ticket = ticket_of(d.run("main", start_reply));
    check(body_ticket.size() == 32 && reply_ticket.size() == 32, "tickets: " + body_ticket + " " + reply_ticket);
    holds(1, 8 << 20, 1, "before the page change");
    check(descriptors_on(reply_path) == 1, "the reply's file is open");
    d.load("main", trusted + "/b.html");
    check(d.wait_for("main",
                     "location.pathname === '/b.html' && document.readyState === 'complete' && "
                     "!!document.querySelector('iframe').contentWindow.__THREADNEST_IPC__",
                     120s) == "true",
          "the next page loaded");
    holds(0, 0, 0, "after the page change");
    file_closed("after the page change");
    // A frame of the trusted origin in the new page tries the old tickets.
    const std::string frame = "document.querySelector('iframe').contentWindow";
    expect_eq(d.run("main", "window.__piece('last', '" + body_ticket + "', new Uint8Array(16), " + frame + ")"),
              not_a_call, "the old body's ticket");
    expect_eq(d.run("main", "window.__piece('more', '" + reply_ticket + "', null, " + frame + ")"), not_a_call,
              "the old reply's ticket");
    check(saves == 0, "the old body's command ran");

    // Transfers left unused go after a while; one in use stays.
    body_ticket = ticket_of(d.run("main", start_body));
    reply_ticket = ticket_of(d.run("main", start_reply));
    holds(1, 8 << 20, 1, "new transfers");
    clock.advance(std::chrono::minutes(1));
    expect_eq(d.run("main", "window.__piece('part', '" + body_ticket + "', new Uint8Array(1 << 20))"),
              R"({"ok":"null"})", "a body's next piece");
    clock.advance(std::chrono::seconds(90));
    holds(1, 9 << 20, 0, "the reply left unused");
    file_closed("the reply left unused");
    expect_eq(d.run("main", "window.__piece('last', '" + body_ticket + "', new Uint8Array(16))"),
              R"({"ok":"\"a.pes:9437200\""})", "the body in use, finished");
    check(saves == 1, "the finished body's command ran once");
    body_ticket = ticket_of(d.run("main", start_body));
    holds(1, 8 << 20, 0, "another body");
    clock.advance(std::chrono::minutes(3));
    holds(0, 0, 0, "the body left unused");
    expect_eq(d.run("main", "window.__piece('last', '" + body_ticket + "', new Uint8Array(16))"), not_a_call,
              "the unused body's ticket");
    check(saves == 1, "the unused body's command ran");

    // A reply whose readers are both cancelled while its piece is on the way ends, and closes
    // its file.
    hold.set(true);
    reply_ticket =
        ticket_of(d.run("main",
                        "window.__call('json', 'desktop_downloads_read', {}, JSON.stringify({args: {id: 'dl1'}}))"
                        ".then((r) => { const t = r.headers.get('x-tn-ticket'); const copy = r.clone();"
                        " return Promise.all([r.body.cancel(), copy.body.cancel()]).then(() => t); })"));
    check(reply_ticket.size() == 32, "the cancelled reply's ticket: " + reply_ticket);
    hold.set(false);
    file_closed("after the cancelled reply");
    holds(0, 0, 0, "after the cancelled reply");
    expect_eq(d.run("main", "window.__piece('more', '" + reply_ticket + "', null)"), not_a_call,
              "the cancelled reply's ticket");

    // A reply given up after the engine took its piece whole ends at once, and closes its file:
    // when the page says so itself, and when the page interface gives up reading it.
    reply_ticket = ticket_of(d.run("main", start_reply));
    holds(0, 0, 1, "a reply whose first piece was read whole");
    expect_eq(d.run("main", "window.__piece('drop', '" + reply_ticket + "', null)"), R"({"ok":"null"})",
              "the reply given up");
    holds(0, 0, 0, "after the reply was given up");
    file_closed("after the reply was given up");
    expect_eq(d.run("main", "window.__piece('more', '" + reply_ticket + "', null)"), not_a_call,
              "the given-up reply's ticket");
    expect_eq(d.run("main",
                    "(() => { const set = Uint8Array.prototype.set;"
                    " Uint8Array.prototype.set = () => { throw 'given up'; };"
                    " const restore = () => { Uint8Array.prototype.set = set; };"
                    " return window.__THREADNEST_IPC__.invoke('desktop_downloads_read', {args: {id: 'dl1'}})"
                    ".then((v) => { restore(); return v.length; }, (e) => { restore(); throw e; }); })()"),
              R"({"err":"given up"})", "the page interface gives up a reply");
    check(tn::test::wait_until([&] { return holdings().replies == 0; }, 60s),
          "the reply the page interface gave up is still held");
    file_closed("after the page interface gave up the reply");

    // A page of the web application's host on another port gets no event, whatever it replaced.
    d.load("main", other + "/thief.html");
    check(d.wait_for("main",
                     "location.pathname === '/thief.html' && document.readyState === 'complete' && "
                     "window.__ready === true",
                     120s) == "true",
          "the other port's page loaded and was refused");
    imports::set_import_status(bridge->dispatcher().services(), problem);
    app->post([app = *app] {
      if (auto main = app.window("main")) {
        shell::deliver_event(*main, "downloads:new", R"([{"id":"dl1","name":"Rose.pes","size":1}])");
      }
    });
    // Scripts reach the page in the order they were sent: this one comes after the events.
    expect_eq(d.evaluate("main", "JSON.stringify(window.__stolen)").value_or("?"), R"("[\"refused\",\"refused\"]")",
              "what the other port's page saw");
  });
  EXPECT_EQ(code, 0);
  for (const auto& f : check.failures()) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace tn::app::bridge
