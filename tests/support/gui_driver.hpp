#pragma once
// Drives a running program from a thread of the test: work goes to the main thread and the
// driver waits for its answer, always within a bound, so a broken program fails the test rather
// than hanging it.
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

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
