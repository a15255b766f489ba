// The page interface's work on the main loop in a real window: an unexpected failure there (in
// the gate asked again as an event goes out, in the clock of the transfers as a call comes) is
// reported once and ends the program with 101, as every other failure on the main thread does.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "shell/application.hpp"
#include "shell/failure.hpp"
#include "shell/ipc.hpp"
#include "tests/support/gui_driver.hpp"

namespace tn::shell {
namespace {

using namespace std::chrono_literals;

struct FailureCase {
  std::string name;
  bool gate_fails_at_delivery = false;  // else the transfers' clock fails at the next call
  std::string failure;
  friend void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }
};

class IpcFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(IpcFailure, EndsTheProgramWith101) {
  const FailureCase& c = GetParam();
  std::atomic<int> failures{0};
  set_failure_handler([&](const Failure&) { ++failures; });
  std::atomic<bool> failing{false};

  AppOptions options;
  options.identifier = "com.threadnest.test.ipc-failure-" + c.name;
  options.pages = [](std::string_view) { return Page{test::page_with_run_helper("ipc"), "text/html"}; };
  options.setup = [&](Application& app) -> std::expected<void, std::string> {
    WindowOptions window;
    window.label = "main";
    window.url = local_url("/index.html");
    auto built = app.build_window(std::move(window));
    if (!built) return std::unexpected(built.error());
    IpcGate gate = [&](const IpcRequest& head) {
      if (failing && c.gate_fails_at_delivery) fail(c.failure);
      if (head.origin != kLocalOrigin) return IpcAdmission{IpcReply{IpcReply::Kind::Rejected, "\"no\"", nullptr}, 0};
      return IpcAdmission{std::nullopt, 1 << 20};
    };
    IpcHandler handler = [](IpcRequest, IpcResponder respond) {
      respond(IpcReply{IpcReply::Kind::Json, "1", nullptr});
    };
    IpcOptions ipc;
    ipc.now = [&] {
      if (failing && !c.gate_fails_at_delivery) fail(c.failure);
      return std::chrono::steady_clock::now();
    };
    install_ipc(*built, std::move(gate), std::move(handler), std::move(ipc));
    return {};
  };
  auto app = Application::build(std::move(options));
  ASSERT_TRUE(app) << app.error().text;
  std::string listened;
  std::jthread driver([&, app = *app] {
    test::PageDriver d(app, 60s);
    d.wait_for("main", "window.__THREADNEST_IPC__ && document.readyState === 'complete'", 120s);
    listened = d.run("main", "window.__THREADNEST_IPC__.listen('e', () => {}).then(() => 'listening')");
    failing = true;
    if (c.gate_fails_at_delivery) {
      app.post([app] {
        if (auto main = app.window("main")) deliver_event(*main, "e", "1");
      });
    } else {
      d.evaluate("main", "window.__THREADNEST_IPC__.invoke('x'); true");
    }
    // A loop that goes on after the failure is ended here, so that the test fails rather than hangs.
    if (!test::wait_until([&] { return !app.post([] {}); }, 60s)) app.post([app] { app.quit(0); });
  });
  // The loop ends by itself, with the failure reported once.
  EXPECT_EQ(app->run(), 101);
  driver.join();
  EXPECT_EQ(listened, R"({"ok":"listening"})");
  EXPECT_EQ(failures.load(), 1);
  set_failure_handler({});
}

INSTANTIATE_TEST_SUITE_P(MainLoop, IpcFailure,
                         ::testing::Values(FailureCase{"GateAtDelivery", true, "the gate met a broken assumption"},
                                           FailureCase{"ClockAtACall", false, "the clock met a broken assumption"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tn::shell
