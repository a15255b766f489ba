// An unexpected failure in a command that the main loop answers in place: it is reported with
// its ERROR line, the event loop stops and the program ends with exit code 101; the page's other
// work stops with it.
#include <gtest/gtest.h>

#include <vector>

#include "app/startup.hpp"
#include "app/test_trust/local_trust.hpp"
#include "shell/failure.hpp"
#include "tests/support/gui_driver.hpp"
#include "tests/support/https_pages.hpp"
#include "tests/support/program_driver.hpp"
#include "tests/support/sandbox.hpp"

namespace tn::app {
namespace {

using namespace std::chrono_literals;

TEST(FatalProblem, AFailureInACommandAnsweredInPlaceEndsTheProgramWith101) {
  test::Sandbox sandbox;
  auto certificates = test::make_test_certificates(sandbox.path("tls"));
  test::HttpsPages pages(certificates, {{"/", test::page_with_run_helper("the web application")}});
  set_test_hosts("https://localhost:" + std::to_string(pages.port()), "127.0.0.1");
  set_test_ca(certificates.ca_pem);

  test::ErrorLog error_log;
  StartOptions options = test::sandboxed_start(sandbox, SplashTiming{100ms, 500ms});
  options.log_sink = error_log.sink();
  options.adjust_bodies = [](bridge::Bodies& bodies) {
    bodies["desktop_app_info"] = [](const bridge::Call&, bridge::Services&) -> bridge::Answer {
      shell::fail("a command met a broken assumption");
    };
  };

  bool ended = false;
  const int code = test::run_with_driver(options, [&](const shell::Application& app) {
    // The call goes out once the page is there; again when a load of the page came in between.
    const bool called = test::wait_until(
        [&] {
          test::evaluate(app, "main",
                         "window.__run && window.__THREADNEST_IPC__ && "
                         "window.__run('info', () => window.__THREADNEST_IPC__.invoke('desktop_app_info'))");
          return test::wait_until([&] { return error_log.count() > 0; }, 2s);
        },
        120s);
    EXPECT_TRUE(called) << test::evaluate(app, "main", "location.href + ' ' + document.body.textContent").value_or("");
    // The loop stops by itself and takes no more work.
    ended = test::wait_until([&] { return !app.post([] {}); }, 60s);
  });
  EXPECT_TRUE(ended);
  EXPECT_EQ(code, 101);
  const auto errors = error_log.events();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].target, "threadnest_desktop::diag");
  EXPECT_EQ(errors[0].message, "unexpected problem in the app");
  EXPECT_TRUE(errors[0].fields[0].value.ends_with(":\na command met a broken assumption")) << errors[0].fields[0].value;
}

}  // namespace
}  // namespace tn::app
