#pragma once
// Drives a running program from a thread of the test: work goes to the main thread and the
// driver waits for its answer, always within a bound, so a broken program fails the test rather
// than hanging it.
#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "shell/application.hpp"

namespace tn::test {

using namespace std::chrono_literals;

template <class T>
std::optional<T> on_main(const shell::Application& app, std::function<T()> work,
                         std::chrono::milliseconds limit = 10s) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  if (!app.post([promise, work = std::move(work)] { promise->set_value(work()); })) return std::nullopt;
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// The JSON of a script's value in a window's page; nullopt when there is no answer.
inline std::optional<std::string> evaluate(const shell::Application& app, const std::string& label,
                                           const std::string& script, std::chrono::milliseconds limit = 10s) {
  auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = promise->get_future();
  bool posted = app.post([app, label, script, promise] {
    auto window = app.window(label);
    if (!window) {
      promise->set_value(std::nullopt);
      return;
    }
    window->evaluate_javascript(script, [promise](std::optional<std::string> json) { promise->set_value(json); });
  });
  if (!posted || future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Waits until `expression` in a window's page reads as something other than null or false and
// gives that value's JSON, or "(no answer)" once `limit` has passed.
inline std::string wait_for_value(const shell::Application& app, const std::string& label,
                                  const std::string& expression, std::chrono::milliseconds limit,
                                  std::chrono::milliseconds step = 50ms,
                                  std::chrono::milliseconds evaluate_limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = evaluate(app, label,
                        "(() => { try { const v = " + expression +
                            "; return v === undefined ? null : v; } "
                            "catch (e) { return null; } })()",
                        evaluate_limit);
    if (got && *got != "null" && *got != "false") return *got;
    std::this_thread::sleep_for(step);
  }
  return "(no answer)";
}

// A test page's helper: window.__run(label, make) keeps the outcome of the promise that make()
// gives, as JSON text in window.__results[label]: {ok: value} (bytes as an array of numbers) or
// {err: error}.
inline constexpr std::string_view kRunHelper = R"JS(
  window.__run = (label, make) => {
    window.__results = window.__results || {};
    delete window.__results[label];
    Promise.resolve().then(make).then((value) => {
      window.__results[label] = JSON.stringify({ ok: value instanceof Uint8Array ? Array.from(value) : value });
    }, (error) => { window.__results[label] = JSON.stringify({ err: error }); });
    return true;
  };
)JS";

inline std::string page_with_run_helper(std::string_view body) {
  return "<!doctype html><html><head><script>" + std::string(kRunHelper) + "</script></head><body>" +
         std::string(body) + "</body></html>";
}

// Drives pages made with page_with_run_helper from a thread of the test.
class PageDriver {
 public:
  // `limit` bounds each wait unless a call names its own.
  PageDriver(shell::Application app, std::chrono::milliseconds limit) : app_(std::move(app)), limit_(limit) {}

  std::optional<std::string> evaluate(const std::string& label, const std::string& script) {
    return test::evaluate(app_, label, script);
  }

  void load(const std::string& label, const std::string& url) {
    app_.post([app = app_, label, url] {
      if (auto window = app.window(label)) webkit_web_view_load_uri(window->webview(), url.c_str());
    });
  }

  std::string wait_for(const std::string& label, const std::string& expression) {
    return wait_for_value(app_, label, expression, limit_);
  }
  std::string wait_for(const std::string& label, const std::string& expression, std::chrono::milliseconds limit) {
    return wait_for_value(app_, label, expression, limit);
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
  std::chrono::milliseconds limit_;
  int runs_ = 0;
};

// The text of a JSON value a page gave: a string's own text, any other value as JSON, and
// "<no answer>" where there was none.
inline std::string text_of(const std::optional<std::string>& json) {
  if (!json) return "<no answer>";
  auto value = nlohmann::json::parse(*json, nullptr, false);
  return value.is_string() ? value.get<std::string>() : *json;
}

// String(script) in a window's page, as text; where the script throws, the value of
// `on_error`, an expression that sees the exception as `e`.
inline std::string page_text(const shell::Application& app, const std::string& label, const std::string& script,
                             const std::string& on_error) {
  return text_of(evaluate(
      app, label, "(() => { try { return String(" + script + "); } catch (e) { return " + on_error + "; } })()"));
}

// What a driver thread found wrong, kept for the test's own thread to report once the program
// has ended. Only the driver adds to it, and the test reads it after the driver is joined.
class Checks {
 public:
  void operator()(bool ok, const std::string& what) {
    if (!ok) failures_.push_back(what);
  }
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  std::vector<std::string> failures_;
};

// Ends the program when it goes, whatever the driver asserted on the way.
struct QuitAtEnd {
  shell::Application app;
  ~QuitAtEnd() {
    app.post([a = app] { a.quit(0); });
  }
};

// Runs a built program with `drive` on a thread of its own; the program ends when `drive`
// returns. Returns the program's exit code.
inline int run_with_driver(shell::Application& app, const std::function<void(const shell::Application&)>& drive) {
  std::thread driver([&drive, a = app] {
    QuitAtEnd quit{a};
    drive(a);
  });
  int code = app.run();
  driver.join();
  return code;
}

// A program with window `main` alone, showing `html` from our own pages. `before_window` runs
// first in the setup step, when given.
inline shell::AppOptions local_main_options(
    std::string identifier, std::string html, std::string title = {},
    std::function<std::expected<void, std::string>(shell::Application&)> before_window = {}) {
  shell::AppOptions options;
  options.identifier = std::move(identifier);
  options.pages = [html = std::move(html)](std::string_view) { return shell::Page{html, "text/html"}; };
  options.setup = [title = std::move(title), before_window = std::move(before_window)](
                      shell::Application& app) -> std::expected<void, std::string> {
    if (before_window) {
      if (auto done = before_window(app); !done) return std::unexpected(done.error());
    }
    shell::WindowOptions window;
    window.label = "main";
    window.title = title;
    window.url = shell::local_url("/index.html");
    auto built = app.build_window(std::move(window));
    if (!built) return std::unexpected(built.error());
    return {};
  };
  return options;
}

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s,
                       std::chrono::milliseconds step = 50ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

inline bool window_visible(const shell::Application& app, const std::string& label) {
  return on_main<bool>(app,
                       [app, label] {
                         auto window = app.window(label);
                         return window && window->visible();
                       })
      .value_or(false);
}

inline bool window_exists(const shell::Application& app, const std::string& label) {
  return on_main<bool>(app, [app, label] { return app.window(label).has_value(); }).value_or(false);
}

}  // namespace tn::test
