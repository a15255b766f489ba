#pragma once
// Our layer on GTK 3 and WebKitGTK 4.1: the application and its main loop, windows found by label,
// work posted to the main thread, the program's own pages under a custom scheme, dialogs, the
// clipboard, the system opener, single instance and saved window state. It knows nothing of the
// product: the desktop program hands it callbacks and tables.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using WebKitWebView = struct _WebKitWebView;
using WebKitUserContentManager = struct _WebKitUserContentManager;
using GtkWindow = struct _GtkWindow;
using GtkApplication = struct _GtkApplication;
using GTlsCertificate = struct _GTlsCertificate;

namespace tn::shell {

// The scheme and host under which the program's own pages are served; the origin is theirs alone.
inline constexpr std::string_view kLocalScheme = "threadnest";
inline constexpr std::string_view kLocalOrigin = "threadnest://app";
std::string local_url(std::string_view relative_path);

struct Page {
  std::string bytes;
  std::string content_type;
};
// Answers a request for a path of the local origin ("/index.html"); nullopt is "not found".
using PageSource = std::function<std::optional<Page>(std::string_view path)>;

// A load that failed (no network, refused) finishes as Failed, never as Finished.
enum class PageLoad { Started, Finished, Failed };

// Device permissions as a page asks for them, numbered as the program's policy names them.
enum class PermissionKind : int {
  Microphone = 0,
  Camera = 1,
  Geolocation = 2,
  Notifications = 3,
  ClipboardRead = 4,
  DisplayCapture = 5,
  Midi = 6,
  Sensors = 7,
  MediaKeySystemAccess = 8,
  LocalFonts = 9,
  WindowManagement = 10,
  PointerLock = 11,
  AutomaticDownloads = 12,
  FileSystemAccess = 13,
  Autoplay = 14,
  Other = 15,
};
enum class PermissionResponse { Allow, Deny, Default };

// What becomes of a navigation: it loads, it is cancelled, or the system's opener gets its address
// (the default browser, the mail program) and it is cancelled.
enum class NavigationChoice { Load, Cancel, OpenOutside };
struct NavigationAnswer {
  NavigationChoice top_frame = NavigationChoice::Load;
  NavigationChoice frame = NavigationChoice::Load;
};

struct IconPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

class Application;
class WeakApplication;

// The web engine's version, "2.50.1".
std::string web_engine_version();

// A window by label; a stale handle (the window was closed) does nothing.
class Window {
 public:
  const std::string& label() const { return label_; }
  bool exists() const;
  bool show() const;
  bool focus() const;       // never shows a hidden window
  bool unminimize() const;  // never shows a hidden window
  bool close() const;
  bool visible() const;
  bool load(const std::string& url) const;
  bool set_title(const std::string& title) const;
  std::optional<std::string> url() const;
  // Whether the top frame's current load is the page shown for a failed one (the engine's or ours).
  bool shows_error_page() const;
  void evaluate_javascript(std::string script, std::function<void(std::optional<std::string> json)> done = {}) const;
  // Calls `done` on the main thread once the page has drawn a frame (a second animation frame
  // has begun), or when the engine ends the wait with an error (the window went away, say). A
  // hidden window draws nothing, so its call waits until the window is shown.
  void after_paint(std::function<void()> done) const;
  Application application() const;
  // For the page bridge: the webview and its script message channel.
  WebKitWebView* webview() const;
  WebKitUserContentManager* content_manager() const;
  GtkWindow* gtk_window() const;

  struct Impl;
  Window(std::weak_ptr<Impl> impl, std::string label) : impl_(std::move(impl)), label_(std::move(label)) {}

 private:
  std::weak_ptr<Impl> impl_;
  std::string label_;
};

struct WindowOptions {
  std::string label;
  std::string title;
  std::string url;  // absolute, or made with local_url
  int width = 800;
  int height = 600;
  std::optional<std::pair<int, int>> min_size;
  bool resizable = true;
  bool decorations = true;
  bool centered = false;
  bool visible = true;
  bool load_at_once = true;  // false: the page loads when `load` is called
  bool menubar = true;       // shows the application's menu bar, when it has one
  // false: the page is drawn on the CPU, never through GL compositing, whose start (a GL
  // context, shader builds) can hold a page's first frame back by far longer than drawing it.
  bool accelerated = true;
  std::vector<std::string> init_scripts;  // top frame only, at document start
  std::function<void(const Window&, PageLoad, const std::string& url)> on_page_load;
  // Every navigation the webview is about to start, in any frame, and whether a user gesture (a
  // click, a key) started it: what becomes of it in the top frame and what in a frame. The engine
  // does not say here which frame navigates; when the two answers differ, the shell finds out
  // before it decides: a navigation to the address of a frame the top frame's document holds is
  // that frame's, any other is the top frame's. A redirect takes the frame's answer, since the
  // top frame's page is asked about again when its reply arrives. Absent: all load.
  std::function<NavigationAnswer(const Window&, const std::string& url, bool user_gesture)> on_navigation;
  // Whether the top frame may show the page at `url`, asked when the reply to the top frame's
  // request arrives: the first point at which the engine tells the top frame's loads from a
  // frame's; `user_gesture` says whether a user gesture started that load. False stops the load,
  // and the page shown before stays. Absent: all show. The program's own pages are not asked
  // about: they got here only past `on_navigation`.
  std::function<bool(const Window&, const std::string& url, bool user_gesture)> top_frame_may_show;
  // The top frame's load failed (not one cancelled, nor one handed to a download): the address of
  // a page of the program's own to show in its place, or none to show nothing (the page shown
  // before stays). The shell loads it itself, without asking the navigation handler. Absent: the
  // engine's own one-line error text.
  std::function<std::optional<std::string>(const Window&, const std::string& failed_url, const std::string& reason)>
      on_load_failed;
  // The top frame's load ended without a page (refused at its reply, handed to a download or
  // another program), not cancelled by another load: the address of a page of the program's own
  // to show, as for a failed load, or none to leave the page shown before as it is.
  std::function<std::optional<std::string>(const Window&, const std::string& failed_url, const std::string& reason)>
      on_load_handed_on;
  // A page asked for a new window (a link with a target of its own, window.open), and whether a
  // user gesture started it; the shell never opens one, this only hears of it.
  std::function<void(const Window&, const std::string& url, bool user_gesture)> on_new_window;
  std::function<PermissionResponse(const Window&, PermissionKind)> on_permission;
};

struct DialogSpec {
  enum class Kind { Info, Warning, Error };
  std::string title;
  std::string message;
  Kind kind = Kind::Info;
  std::string ok_label;
  std::optional<std::string> cancel_label;
  std::string parent;  // label of the window it sits over; empty or gone: none
};

struct AppOptions {
  // reverse-domain id: the program's name and its windows' class, the session-bus name, and the
  // folder of the window state and of the web engine's data (<data>/<id>/webkit) and cache
  // (<cache>/<id>/webkit)
  std::string identifier;
  // Runs once on the main thread before the first event; an error stops the program (101).
  std::function<std::expected<void, std::string>(Application&)> setup;
  // Runs on the main thread of the running instance when the program is started again.
  std::function<void(Application&)> on_second_instance;
  PageSource pages;
  std::optional<IconPixels> default_icon;
  std::vector<std::string> window_state_deny;              // labels whose state is never saved or restored
  std::optional<std::filesystem::path> window_state_file;  // default: <config>/<id>/.window-state.json
  std::function<bool(const std::string& uri)> opener;      // default: the system's opener
  // A page's certificate the engine refused for `host`: true lets it through for that host and
  // loads the page again. Absent (the shipped program): a refused certificate stays refused.
  std::function<bool(GTlsCertificate* certificate, const std::string& host)> accept_certificate;
};

// HandedOver: a running instance was asked to come forward. AlreadyRunning: one runs but cannot be
// reached (no session bus). Either way this start ends, with 0.
enum class BuildProblem { HandedOver, AlreadyRunning, NoDisplay, Registration };
struct BuildError {
  BuildProblem problem;
  std::string text;
};

// The program-wide handle; copies share one application.
class Application {
 public:
  // Builds the application and checks for a running instance, which is asked to come forward
  // (then the error is HandedOver).
  static std::expected<Application, BuildError> build(AppOptions options);

  // Runs the event loop on the calling (main) thread until the program ends; the exit code.
  // Meanwhile SIGTERM and SIGINT end the loop as closing the last window does (states saved).
  int run();
  // Posts a one-shot task to the main thread; false when the loop no longer takes work.
  bool post(std::function<void()> task) const;
  // Ends the loop with this exit code.
  void quit(int exit_code) const;
  // After an unexpected failure in a handler that the loop ran on the main thread (reported,
  // and the handler returned): the main thread's state can no longer be trusted, so the loop
  // takes no more work and ends with 101.
  void end_for_failure() const;

  std::expected<Window, std::string> build_window(WindowOptions options) const;
  std::optional<Window> window(std::string_view label) const;

  void message_dialog(DialogSpec dialog_spec, std::function<void(bool confirmed)> answered = {}) const;
  void set_clipboard_text(const std::string& text) const;
  std::optional<std::string> clipboard_text() const;
  bool open_uri(const std::string& uri) const;
  const std::filesystem::path& window_state_file() const;
  // Saves every open window's state as closing it would (main thread).
  void save_window_states() const;
  bool on_main_thread() const;
  // For the menu: the GTK application behind the handle.
  GtkApplication* gtk_application() const;
  // A handle that does not keep the application alive (for what outlives a run).
  WeakApplication weak() const;

  struct State;
  explicit Application(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

class WeakApplication {
 public:
  WeakApplication() = default;
  explicit WeakApplication(std::weak_ptr<Application::State> state) : state_(std::move(state)) {}
  std::optional<Application> lock() const;

 private:
  std::weak_ptr<Application::State> state_;
};

}  // namespace tn::shell
