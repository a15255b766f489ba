#pragma once
// What the shell's application and window files share: the state behind an Application and a
// Window handle, and the guard every main-loop callback runs through. Only shell/ includes it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "shell/application.hpp"
#include "shell/failure.hpp"
#include "shell/window_state.hpp"

namespace tn::shell {

struct Window::Impl {
  std::string label;
  WindowOptions options;
  std::weak_ptr<Application::State> app;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::weak_ptr<Impl> self;
  bool ever_mapped = false;
  bool fullscreen = false;
  bool load_failed = false;
  bool error_page_next = false;               // an error page (the engine's or ours) follows a failed load
  std::optional<std::string> own_error_page;  // the address of ours, while its load is on the way
  // Addresses (without fragment) of the latest navigations a user gesture started and that were
  // let load, and whether the top frame's load in progress is one of them.
  std::deque<std::string> gesture_loads;
  bool top_load_gesture = false;
};

struct Application::State {
  AppOptions options;
  GtkApplication* gtk = nullptr;
  std::map<std::string, std::shared_ptr<Window::Impl>, std::less<>> windows;
  std::filesystem::path state_file;
  WindowStates saved;
  std::thread::id main_thread = std::this_thread::get_id();
  std::atomic<bool> accepting{true};
  std::atomic<int> exit_code{0};
  bool setup_done = false;
  int lock_fd = -1;

  ~State() {
    if (gtk != nullptr) g_object_unref(gtk);
    if (lock_fd >= 0) close(lock_fd);
  }
};

// Every callback from the main loop runs through here: a failure is reported and, since the
// main thread's state can no longer be trusted, the loop stops with 101.
template <class F>
void on_loop(const std::weak_ptr<Application::State>& weak, F&& body) {
  try {
    body();
  } catch (...) {
    report_current_exception();
    if (auto state = weak.lock()) Application(state).end_for_failure();
  }
}

}  // namespace tn::shell
