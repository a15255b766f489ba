/*
 * Runs a GTK application whose windows each hold one WebKit web view, and carries every page event
 * from the engine's signals to the callbacks in the application's and windows' options.
 * `Application::build` checks the identifier, starts GTK, registers with GLib, keeps the program
 * to one instance, restores the saved window geometry and makes the process-wide web context;
 * `build_window` then makes a view and connects the signal handlers with the window's `Impl` as
 * their data. Those handlers reach the caller's callbacks through `on_loop` and steer navigations,
 * failures, permissions and certificates by what they return. The shared `Application::State`
 * holds the windows by label, the saved geometry, the `accepting` flag and the exit code, and
 * `run` ends the loop, destroys the windows still open and drains queued work before returning.
 */
#include "shell/application.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <thread>

#include "shell/application_state.hpp"
#include "shell/failure.hpp"
#include "shell/gobject_ref.hpp"
#include "shell/ipc.hpp"
#include "shell/window_state.hpp"

namespace tn::shell {

namespace {

// The web context and its scheme handler are made once per process; the handler serves the
// pages of the live application.
std::weak_ptr<Application::State> g_page_owner;
// Made by the first `build` and used by every view `build_window` makes, so a window cannot be
// built before an application is.
WebKitWebContext* g_web_context = nullptr;

Application handle_of(const std::shared_ptr<Application::State>& state) { return Application(state); }

// Answers each request on the program's own scheme from the pages callback of the application
// `g_page_owner` names. A request with no path asks for "/". When that application is gone, has no
// pages callback, or the callback gives nothing, the request ends with a not-found error naming
// the path.
void serve_page(WebKitURISchemeRequest* request, gpointer) {
  auto state = g_page_owner.lock();
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<Page> page;
  if (state && state->options.pages) {
    on_loop(state, [&] { page = state->options.pages(path ? path : "/"); });
  }
  if (!page) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // `g_bytes_new` copies the page's bytes, so the response does not depend on `page` outliving
  // this call.
  GBytes* bytes = g_bytes_new(page->bytes.data(), page->bytes.size());
  GObjectRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  GObjectRef<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(page->bytes.size())));
  webkit_uri_scheme_response_set_content_type(response.get(), page->content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
  // Our references are dropped only after the request is finished; the stream holds its own
  // reference to the bytes.
  response.reset();
  stream.reset();
  g_bytes_unref(bytes);
}

// The engine keeps its data and cache under the application identifier's folders, beside the
// program's own, never under a folder named after the executable (the default context's choice).
void make_web_context_once(const std::string& identifier) {
  // A second `build` in the same process keeps the first context, with the folders of the first
  // identifier.
  if (g_web_context != nullptr) return;
  auto data = std::filesystem::path(g_get_user_data_dir()) / identifier / "webkit";
  auto cache = std::filesystem::path(g_get_user_cache_dir()) / identifier / "webkit";
  GObjectRef<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  g_web_context = webkit_web_context_new_with_website_data_manager(manager.get());
  WebKitWebContext* context = g_web_context;
  // The program's scheme is registered as secure too, so the engine treats pages served from it as
  // it treats pages from a secure origin.
  std::string scheme(kLocalScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_page, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  serve_ipc_scheme(context);
}

// Display capture is tested before video and video before audio, so a request for both camera and
// microphone is reported as `Camera`. Media requests for none of the three, and kinds not listed,
// are `Other`.
PermissionKind permission_kind(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_display_device(media)) return PermissionKind::DisplayCapture;
    if (webkit_user_media_permission_is_for_video_device(media)) return PermissionKind::Camera;
    if (webkit_user_media_permission_is_for_audio_device(media)) return PermissionKind::Microphone;
    return PermissionKind::Other;
  }
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return PermissionKind::Geolocation;
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return PermissionKind::Notifications;
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return PermissionKind::ClipboardRead;
  if (WEBKIT_IS_MEDIA_KEY_SYSTEM_PERMISSION_REQUEST(request)) return PermissionKind::MediaKeySystemAccess;
  if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) return PermissionKind::PointerLock;
  return PermissionKind::Other;
}

// The handle names the window by its `Impl`'s own reference and its label.
Window window_of(Window::Impl* impl) { return Window(impl->self, impl->label); }

std::string without_fragment(std::string_view url) { return std::string(url.substr(0, url.find('#'))); }

// The reply to a request has arrived; for the top frame's page it is asked whether the top frame
// may show it. Everything else takes the engine's own course.
gboolean on_response_policy(Window::Impl* impl, WebKitPolicyDecision* decision) {
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!impl->options.top_frame_may_show || !webkit_response_policy_decision_is_main_frame_main_resource(response)) {
    return FALSE;
  }
  WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
  std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  // Pages of the program's own origin are never put to the callback.
  if (uri.starts_with(std::string(kLocalOrigin) + "/")) return FALSE;
  bool may_show = false;
  on_loop(impl->app,
          [&] { may_show = impl->options.top_frame_may_show(window_of(impl), uri, impl->top_load_gesture); });
  if (may_show) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A load chosen for a user gesture is remembered without its fragment, so `on_load_changed` can
// tell that the top frame's next load came from the user. Only the 16 newest are kept: a 17th
// drops the oldest.
void carry_out(Window::Impl* impl, WebKitPolicyDecision* decision, const std::string& uri, bool user_gesture,
               NavigationChoice choice) {
  switch (choice) {
    case NavigationChoice::Load:
      if (user_gesture) {
        impl->gesture_loads.push_back(without_fragment(uri));
        if (impl->gesture_loads.size() > 16) impl->gesture_loads.pop_front();
      }
      webkit_policy_decision_use(decision);
      return;
    case NavigationChoice::OpenOutside:
      webkit_policy_decision_ignore(decision);
      on_loop(impl->app, [&] { window_of(impl).application().open_uri(uri); });  // what it reports changes nothing
      return;
    case NavigationChoice::Cancel: webkit_policy_decision_ignore(decision); return;
  }
}

// Asked in a world of the shell's own, so that nothing the page's scripts change is in the way:
// whether the top frame's document holds a frame (in it, in a same-origin frame of it, or in an
// open shadow tree) whose address is the navigation's.
constexpr const char* kFrameWorld = "threadnest-shell";
// `TARGET` is a placeholder that `ask_which_frame` replaces with the quoted address. Frames are
// compared without fragments, nested documents and shadow roots are searched at most 33 levels
// deep, and a cross-origin frame's `contentDocument` throws or is null and is skipped. The script
// yields "frame" or "top".
constexpr const char* kHoldsFrameScript = R"JS((() => {
  const bare = (u) => { const i = u.indexOf('#'); return i < 0 ? u : u.slice(0, i); };
  const want = bare(TARGET);
  const holds = (root, depth) => {
    if (!root || depth > 32) return false;
    for (const element of root.querySelectorAll('*')) {
      const name = element.localName;
      if (name === 'iframe' || name === 'frame' || name === 'embed' || name === 'object') {
        const address = name === 'object' ? element.data : element.src;
        if (typeof address === 'string' && address && bare(address) === want) return true;
        let inner = null;
        try { inner = element.contentDocument; } catch (e) {}
        if (holds(inner, depth + 1)) return true;
      }
      if (element.shadowRoot && holds(element.shadowRoot, depth + 1)) return true;
    }
    return false;
  };
  return holds(document, 0) ? 'frame' : 'top';
})())JS";
// A page that never answers (a web process held up) does not hold the navigation for ever.
constexpr guint kFrameQuestionSeconds = 5;

// Shared by the timeout and the script's reply, whichever comes first decides; the window is held
// weakly, so a window destroyed meanwhile gets no decision carried out and the held decision is
// only released.
struct FrameQuestion {
  std::weak_ptr<Window::Impl> impl;
  GObjectRef<WebKitPolicyDecision> decision;
  std::string uri;
  bool user_gesture = false;
  NavigationAnswer answer;
  guint timeout = 0;
  bool settled = false;

  // A navigation not found to be a frame's is the top frame's, unless the page could not be
  // asked: then it is taken for a frame's, whose top frame counterpart is asked about again at
  // its reply.
  void settle(std::optional<bool> in_a_frame) {
    // The second of the two callers finds `settled` and does nothing.
    if (settled) return;
    settled = true;
    // The timeout's own callback zeroes `timeout` before calling here, so a source is never
    // removed from inside its own dispatch.
    if (timeout != 0) g_source_remove(timeout);
    timeout = 0;
    auto live = impl.lock();
    if (live && live->view != nullptr) {
      carry_out(live.get(), decision.get(), uri, user_gesture,
                in_a_frame.value_or(true) ? answer.frame : answer.top_frame);
    }
    decision.reset();
  }
};

// Used when the two answers differ: the page is asked whether the address belongs to one of its
// frames, and the decision stays pending until the answer or the timeout.
void ask_which_frame(Window::Impl* impl, WebKitPolicyDecision* decision, std::string uri, bool user_gesture,
                     NavigationAnswer answer) {
  auto question = std::make_shared<FrameQuestion>();
  question->impl = impl->self;
  question->decision = GObjectRef<WebKitPolicyDecision>::share(decision);
  question->uri = std::move(uri);
  question->user_gesture = user_gesture;
  question->answer = answer;
  std::string script = kHoldsFrameScript;
  std::string target = "TARGET";
  gchar* quoted = g_strescape(question->uri.c_str(), nullptr);
  // The script holds `TARGET` once, and only the first occurrence is replaced.
  script.replace(script.find(target), target.size(), std::string("\"") + quoted + "\"");
  g_free(quoted);
  // The timeout and the script reply each own a heap copy of the shared pointer, freed by the
  // destroy notify and by the reply's `unique_ptr`, so the question lives until both are done.
  question->timeout = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, kFrameQuestionSeconds,
      [](gpointer data) -> gboolean {
        auto question = *static_cast<std::shared_ptr<FrameQuestion>*>(data);
        question->timeout = 0;
        question->settle(std::nullopt);
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<FrameQuestion>(question),
      [](gpointer data) { delete static_cast<std::shared_ptr<FrameQuestion>*>(data); });
  // Run in `kFrameWorld`, a script world of the shell's own, not the page's.
  webkit_web_view_evaluate_javascript(
      impl->view, script.c_str(), static_cast<gssize>(script.size()), kFrameWorld, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<FrameQuestion>> question(static_cast<std::shared_ptr<FrameQuestion>*>(data));
        GError* error = nullptr;
        std::optional<bool> in_a_frame;
        if (const GObjectRef<JSCValue> value(
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error));
            value && jsc_value_is_string(value.get())) {
          gchar* text = jsc_value_to_string(value.get());
          in_a_frame = std::string_view(text) == "frame";
          g_free(text);
        }
        if (error != nullptr) g_error_free(error);
        (*question)->settle(in_a_frame);
      },
      new std::shared_ptr<FrameQuestion>(std::move(question)));
}

// Response decisions go to `on_response_policy`; types other than navigation and new-window
// actions are left to the engine by returning FALSE.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return on_response_policy(impl, decision);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  // A request without an address is handled as the empty address.
  std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  bool user_gesture = webkit_navigation_action_is_user_gesture(action);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && impl->own_error_page == uri) {
    // The shell's own load of the program's error page: no page asked for it.
    impl->own_error_page.reset();
    impl->error_page_next = true;
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // A real navigation comes next, not an error page. (Ours stays expected: a frame of the page
  // still shown may navigate before our page's load is asked about.)
  impl->error_page_next = false;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No page ever opens a window inside the program.
    webkit_policy_decision_ignore(decision);
    on_loop(impl->app, [&] {
      if (impl->options.on_new_window) impl->options.on_new_window(window_of(impl), uri, user_gesture);
    });
    return TRUE;
  }
  // Both choices come from one call of the navigation callback; without one, `answer` keeps its
  // defaults.
  NavigationAnswer answer;
  on_loop(impl->app, [&] {
    if (impl->options.on_navigation) answer = impl->options.on_navigation(window_of(impl), uri, user_gesture);
  });
  if (webkit_navigation_action_is_redirect(action)) {
    // Which frame a redirect is for is not known here, and the page's frames show where it came
    // from, not where it goes: it loads where a frame's load may, and the top frame's page is
    // asked about when its reply arrives.
    bool either = answer.frame == NavigationChoice::Load || answer.top_frame == NavigationChoice::Load;
    carry_out(impl, decision, uri, user_gesture, either ? NavigationChoice::Load : NavigationChoice::Cancel);
    return TRUE;
  }
  // When both choices agree, which frame navigates makes no difference and the page need not be
  // asked.
  if (answer.top_frame == answer.frame) {
    carry_out(impl, decision, uri, user_gesture, answer.frame);
    return TRUE;
  }
  // Returning TRUE with the decision referenced by the question keeps it pending until `settle`.
  ask_which_frame(impl, decision, std::move(uri), user_gesture, answer);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    const char* started = webkit_web_view_get_uri(view);
    std::string key = without_fragment(started != nullptr ? started : "");
    auto found = std::find(impl->gesture_loads.begin(), impl->gesture_loads.end(), key);
    impl->top_load_gesture = found != impl->gesture_loads.end();
    if (impl->top_load_gesture) impl->gesture_loads.erase(found);
    // The error page the engine shows after a failure is no page of the site: it stays failed.
    impl->load_failed = impl->error_page_next;
    impl->error_page_next = false;
  }
  if (!impl->options.on_page_load) return;
  // Only starts and finishes are reported; a finish after a failure is reported as `Failed`.
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  std::string url = uri ? uri : "";
  PageLoad kind = event == WEBKIT_LOAD_STARTED ? PageLoad::Started
                  : impl->load_failed          ? PageLoad::Failed
                                               : PageLoad::Finished;
  on_loop(impl->app, [&] { impl->options.on_page_load(window_of(impl), kind, url); });
}

// Every failure marks the load failed. A cancelled or handed-on load leaves `error_page_next`
// false; any other failure expects an error page next.
gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  impl->load_failed = true;
  // A cancelled load (a new navigation took over) and one handed on (a download, another program)
  // get no error page: they are no failure the user needs to hear of.
  bool handed_on =
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
      g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD) ||
      (error != nullptr && error->domain == WEBKIT_DOWNLOAD_ERROR);
  impl->error_page_next = !handed_on;
  std::string failed = failing_uri != nullptr ? failing_uri : "";
  // A page of our own that fails gets the engine's text: ours must never stand in for itself.
  if (failed.starts_with(kLocalOrigin)) return FALSE;
  // A cancelled load never asks a callback and always gets the engine's course.
  const bool cancelled = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
  // Handed-on loads ask `on_load_handed_on`, real failures `on_load_failed`; with no such callback
  // the engine decides.
  auto& asked = handed_on ? impl->options.on_load_handed_on : impl->options.on_load_failed;
  if (cancelled || !asked) return FALSE;
  std::string reason = error != nullptr && error->message != nullptr ? error->message : "";
  std::optional<std::string> page;
  on_loop(impl->app, [&] { page = asked(window_of(impl), failed, reason); });
  // A handed-on load without a page of ours gets the engine's course; one with a page is from here
  // on shown as a failure.
  if (handed_on) {
    if (!page) return FALSE;
    impl->error_page_next = true;
  }
  // TRUE with no page: the engine shows no error page and none of ours follows, so nothing is
  // expected next.
  if (!page) {
    impl->error_page_next = false;
    return TRUE;
  }
  // Remembered so that `on_decide_policy` lets exactly this load through as the shell's own and
  // marks an error page as next.
  impl->own_error_page = *page;
  webkit_web_view_load_uri(view, page->c_str());
  return TRUE;
}

// Without a permission callback, and for a `Default` answer, the engine's own handling stays.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  if (!impl->options.on_permission) return FALSE;
  PermissionResponse response = PermissionResponse::Deny;
  on_loop(impl->app, [&] { response = impl->options.on_permission(window_of(impl), permission_kind(request)); });
  switch (response) {
    case PermissionResponse::Allow: webkit_permission_request_allow(request); return TRUE;
    case PermissionResponse::Deny: webkit_permission_request_deny(request); return TRUE;
    case PermissionResponse::Default: return FALSE;
  }
  return FALSE;
}

// window.open(): the same as a link with a target of its own.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri =
      request != nullptr && webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  bool user_gesture = webkit_navigation_action_is_user_gesture(action);
  on_loop(impl->app, [&] {
    if (impl->options.on_new_window) impl->options.on_new_window(window_of(impl), uri, user_gesture);
  });
  return nullptr;
}

// Connected only when the application was given a certificate check.
gboolean on_tls_errors(WebKitWebView* view, gchar* failing_uri, GTlsCertificate* certificate, GTlsCertificateFlags,
                       gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  impl->load_failed = true;
  // The state is held for the whole call, so `accept_certificate` stays valid while it runs.
  auto state = impl->app.lock();
  if (!state || !state->options.accept_certificate) return FALSE;
  GUri* uri = g_uri_parse(failing_uri, G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return FALSE;
  std::string host = g_uri_get_host(uri) != nullptr ? g_uri_get_host(uri) : "";
  g_uri_unref(uri);
  bool accepted = false;
  on_loop(impl->app, [&] { accepted = state->options.accept_certificate(certificate, host); });
  if (!accepted) return FALSE;
  webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), certificate, host.c_str());
  webkit_web_view_load_uri(view, failing_uri);
  return TRUE;
}

// Fullscreen comes from the flag `on_window_state` keeps; the rest is read from the GTK window.
WindowGeometry capture(const Window::Impl& impl) {
  WindowGeometry g;
  GtkWindow* w = GTK_WINDOW(impl.window);
  gtk_window_get_position(w, &g.x, &g.y);
  gtk_window_get_size(w, &g.width, &g.height);
  g.maximized = gtk_window_is_maximized(w);
  g.decorations = gtk_window_get_decorated(w);
  g.fullscreen = impl.fullscreen;
  return g;
}

// A label listed in `window_state_deny` is neither saved nor restored.
bool saves_state(const Application::State& state, const std::string& label) {
  for (const auto& denied : state.options.window_state_deny) {
    if (denied == label) return false;
  }
  return true;
}

// A window never mapped is skipped, so a window never shown does not overwrite its saved geometry
// with defaults. Each call rewrites the file with every saved window.
void remember(Application::State& state, const Window::Impl& impl) {
  if (!impl.ever_mapped || !saves_state(state, impl.label)) return;
  state.saved[impl.label] = capture(impl);
  write_window_states(state.state_file, state.saved);
}

// Geometry is saved before the window goes; FALSE lets the close go on.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  if (auto state = impl->app.lock()) remember(*state, *impl);
  return FALSE;
}

void on_map(GtkWidget*, gpointer data) { static_cast<Window::Impl*>(data)->ever_mapped = true; }

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<Window::Impl*>(data)->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

// Handlers are disconnected first so none of them runs again with an `Impl` that is about to be
// freed.
void on_destroy(GtkWidget*, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  if (impl->view != nullptr) g_signal_handlers_disconnect_by_data(impl->view, impl);
  g_signal_handlers_disconnect_by_data(impl->window, impl);
  if (impl->content != nullptr) {
    g_object_unref(impl->content);
    impl->content = nullptr;
  }
  impl->view = nullptr;
  impl->window = nullptr;
  if (auto state = impl->app.lock()) {
    // The label is copied because the key handed to `erase` must not live inside the `Impl` being
    // erased.
    std::string label = impl->label;
    state->windows.erase(label);  // frees impl: nothing touches it after this line
  }
}

// Activations for a state other than the current page owner are ignored. The first activation runs
// `setup` once, and a failed setup goes to `fail` with its error text; every later activation is
// another start of the program brought forward to this one.
void on_activate(GApplication*, gpointer data) {
  auto* raw = static_cast<Application::State*>(data);
  auto state = g_page_owner.lock();
  if (!state || state.get() != raw) return;
  Application app = handle_of(state);
  std::weak_ptr<Application::State> weak = state;
  if (!state->setup_done) {
    state->setup_done = true;
    if (!state->options.setup) return;
    on_loop(weak, [&] {
      auto result = state->options.setup(app);
      if (!result) fail("Failed to setup app: " + result.error());
    });
    return;
  }
  if (state->options.on_second_instance) on_loop(weak, [&] { state->options.on_second_instance(app); });
}

// Posting stops here, and every window still open has its geometry saved.
void on_shutdown(GApplication*, gpointer data) {
  auto* state = static_cast<Application::State*>(data);
  state->accepting = false;
  for (auto& [label, impl] : state->windows) {
    if (impl->window != nullptr) remember(*state, *impl);
  }
}

// SIGTERM (a logout, a service manager) and SIGINT (Ctrl+C in a terminal) end the program as
// closing its window does: the loop ends, and shutdown saves the state of the open windows.
gboolean on_end_signal(gpointer data) {
  auto* state = static_cast<Application::State*>(data);
  g_application_quit(G_APPLICATION(state->gtk));
  return G_SOURCE_CONTINUE;
}

// Without a session bus GLib makes every start the primary one; a lock in the runtime folder
// keeps the program to one instance all the same. False: another instance holds it.
bool take_instance_lock(Application::State& state) {
  std::filesystem::path dir = g_get_user_runtime_dir();
  std::filesystem::path file = dir / (state.options.identifier + ".lock");
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;  // nowhere to keep a lock: run rather than refuse to start
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    close(fd);
    return !held;  // a lock that cannot be taken for another reason is as good as none
  }
  state.lock_fd = fd;
  return true;
}

}  // namespace

// Joins with one slash: "index.html" gives the local origin followed by "/index.html", and "/x"
// gives "//x".
std::string local_url(std::string_view relative_path) {
  std::string url(kLocalOrigin);
  url.push_back('/');
  url.append(relative_path);
  return url;
}

// --- Application ----------------------------------------------------------------------------

std::expected<Application, BuildError> Application::build(AppOptions options) {
  if (!g_application_id_is_valid(options.identifier.c_str())) {
    return std::unexpected(BuildError{BuildProblem::Registration, "invalid application identifier"});
  }
  // The program goes by its identifier, the name of its desktop entry: its windows' class on X11
  // and their app id on Wayland say it, so that docks and task bars tie them to the entry. The
  // web engine's folders are given below and do not follow the name.
  if (g_strcmp0(g_get_prgname(), options.identifier.c_str()) != 0) g_set_prgname(options.identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(BuildError{BuildProblem::NoDisplay, "cannot open the display"});
  }
  gdk_set_program_class(options.identifier.c_str());
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  // Without a file in the options, geometry lives in the identifier's folder under the user's
  // configuration folder.
  state->state_file = state->options.window_state_file ? *state->options.window_state_file
                                                       : std::filesystem::path(g_get_user_config_dir()) /
                                                             state->options.identifier / ".window-state.json";
  state->saved = read_window_states(state->state_file);
  state->gtk = gtk_application_new(state->options.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  // The handlers get the raw state; `on_activate` checks it against `g_page_owner` before using
  // it.
  g_signal_connect(state->gtk, "activate", G_CALLBACK(on_activate), state.get());
  g_signal_connect(state->gtk, "shutdown", G_CALLBACK(on_shutdown), state.get());
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(state->gtk), nullptr, &error)) {
    std::string text = "cannot register " + state->options.identifier +
                       " on the session bus: " + (error ? error->message : "registration failed");
    if (error) g_error_free(error);
    return std::unexpected(BuildError{BuildProblem::Registration, text});
  }
  if (g_application_get_is_remote(G_APPLICATION(state->gtk))) {
    // The running instance comes forward. A remote application is run as GLib expects: that
    // forwards the activation, flushes the bus and leaves the application to end cleanly.
    g_application_run(G_APPLICATION(state->gtk), 0, nullptr);
    return std::unexpected(BuildError{BuildProblem::HandedOver, "the running instance was brought forward"});
  }
  // With a session bus, GLib has already made this the primary instance; the lock is needed only
  // without one.
  if (g_application_get_dbus_connection(G_APPLICATION(state->gtk)) == nullptr && !take_instance_lock(*state)) {
    return std::unexpected(BuildError{BuildProblem::AlreadyRunning, "another instance is running"});
  }
  // The icon is RGBA at 4 bytes a pixel, rows `width * 4` bytes apart: a 64 by 64 icon needs 16384
  // bytes.
  if (state->options.default_icon && !state->options.default_icon->rgba.empty()) {
    const auto& icon = *state->options.default_icon;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    const GObjectRef<GdkPixbuf> pixbuf(
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
    GList* list = g_list_append(nullptr, pixbuf.get());
    gtk_window_set_default_icon_list(list);
    g_list_free(list);
    g_bytes_unref(bytes);
  }
  // The newest application built serves the program's pages.
  g_page_owner = state;
  make_web_context_once(state->options.identifier);
  return Application(state);
}

// SIGTERM and SIGINT end the loop only while `run` runs.
int Application::run() {
  guint end_signals[] = {g_unix_signal_add(SIGTERM, on_end_signal, state_.get()),
                         g_unix_signal_add(SIGINT, on_end_signal, state_.get())};
  int status = g_application_run(G_APPLICATION(state_->gtk), 0, nullptr);
  for (guint source : end_signals) g_source_remove(source);
  // Tasks posted after the loop are refused.
  state_->accepting = false;
  // Windows still open at the end go with the run (their state was saved at shutdown).
  std::vector<GtkWidget*> open;
  for (auto& [label, impl] : state_->windows) {
    if (impl->window != nullptr) open.push_back(impl->window);
  }
  for (GtkWidget* w : open) gtk_widget_destroy(w);
  // Let queued tasks release what they hold before the state goes.
  while (g_main_context_iteration(nullptr, FALSE)) {}
  int code = state_->exit_code.load();
  // A code set by `quit` or `end_for_failure` wins over the loop's status: after
  // `end_for_failure`, `run` returns 101.
  return code != 0 ? code : status;
}

namespace {
// The application is held weakly, so a queued task does not keep its state alive.
struct PostedTask {
  std::weak_ptr<Application::State> app;
  std::function<void()> task;
};
gboolean run_posted(gpointer data) {
  auto* posted = static_cast<PostedTask*>(data);
  on_loop(posted->app, posted->task);
  return G_SOURCE_REMOVE;
}
void free_posted(gpointer data) { delete static_cast<PostedTask*>(data); }
}  // namespace

// Refused, returning false, once shutdown or a failure has stopped posting or with no state.
bool Application::post(std::function<void()> task) const {
  if (!state_ || !state_->accepting) return false;
  auto* posted = new PostedTask{state_, std::move(task)};
  // Always queued, even from the main thread itself, so tasks run in the order they were posted.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  // `free_posted` deletes the task whether it ran or its source was destroyed unrun.
  g_source_set_callback(source, run_posted, posted, free_posted);
  g_source_attach(source, nullptr);
  g_source_unref(source);
  return true;
}

// Sets exit code 101, refuses further posts and ends the loop.
void Application::end_for_failure() const {
  if (!state_) return;
  state_->exit_code = 101;
  state_->accepting = false;
  g_application_quit(G_APPLICATION(state_->gtk));
}

// A zero code keeps any code set earlier.
void Application::quit(int exit_code) const {
  if (!state_) return;
  if (exit_code != 0) state_->exit_code = exit_code;
  g_application_quit(G_APPLICATION(state_->gtk));
}

// Labels are unique among live windows. Init scripts run in the top frame only, at document start.
// Saved geometry, unless denied for the label, overrides centring, the default size of a resizable
// window and the decorations.
std::expected<Window, std::string> Application::build_window(WindowOptions options) const {
  if (!state_) return std::unexpected(std::string("no application"));
  if (state_->windows.contains(options.label)) {
    return std::unexpected("a window labelled " + options.label + " already exists");
  }
  auto impl = std::make_shared<Window::Impl>();
  impl->label = options.label;
  impl->app = state_;
  impl->self = impl;
  impl->content = webkit_user_content_manager_new();
  for (const auto& source : options.init_scripts) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(impl->content, script);
    webkit_user_script_unref(script);
  }
  impl->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g_web_context, "user-content-manager", impl->content, nullptr));
  if (!options.accelerated) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(impl->view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  impl->window = gtk_application_window_new(state_->gtk);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(impl->window), options.menubar);
  GtkWindow* window = GTK_WINDOW(impl->window);
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_decorated(window, options.decorations);
  gtk_window_set_resizable(window, options.resizable);
  if (options.resizable) {
    gtk_window_set_default_size(window, options.width, options.height);
  } else {
    // A window that cannot be resized gets its size from the view's size request.
    gtk_widget_set_size_request(GTK_WIDGET(impl->view), options.width, options.height);
  }
  if (options.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = options.min_size->first;
    geometry.min_height = options.min_size->second;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (options.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (saves_state(*state_, options.label)) {
    if (auto saved = state_->saved.find(options.label); saved != state_->saved.end()) {
      const WindowGeometry& g = saved->second;
      if (options.resizable) gtk_window_set_default_size(window, g.width, g.height);
      gtk_window_set_position(window, GTK_WIN_POS_NONE);
      gtk_window_move(window, g.x, g.y);
      gtk_window_set_decorated(window, g.decorations);
      if (g.maximized) gtk_window_maximize(window);
      if (g.fullscreen) gtk_window_fullscreen(window);
    }
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(impl->view));
  gtk_widget_show(GTK_WIDGET(impl->view));

  // Handlers get the raw `Impl`; it stays valid until `on_destroy` disconnects them and erases the
  // window.
  Window::Impl* raw = impl.get();
  g_signal_connect(impl->view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(impl->view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(impl->view, "load-failed", G_CALLBACK(on_load_failed), raw);
  g_signal_connect(impl->view, "permission-request", G_CALLBACK(on_permission_request), raw);
  g_signal_connect(impl->view, "create", G_CALLBACK(on_create), raw);
  // The certificate handler is connected only with a certificate check, so otherwise TLS failures
  // take the engine's course.
  if (state_->options.accept_certificate) {
    g_signal_connect(impl->view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), raw);
  }
  g_signal_connect(impl->window, "delete-event", G_CALLBACK(on_delete), raw);
  g_signal_connect(impl->window, "map", G_CALLBACK(on_map), raw);
  g_signal_connect(impl->window, "window-state-event", G_CALLBACK(on_window_state), raw);
  g_signal_connect(impl->window, "destroy", G_CALLBACK(on_destroy), raw);

  // The options move in before the window is shown or loaded, since the handlers read them from
  // the `Impl`.
  impl->options = std::move(options);
  state_->windows.emplace(impl->label, impl);
  if (impl->options.visible) gtk_widget_show(impl->window);
  if (impl->options.load_at_once) webkit_web_view_load_uri(impl->view, impl->options.url.c_str());
  return Window(impl, impl->label);
}

// A window whose GTK window has already been destroyed is not returned.
std::optional<Window> Application::window(std::string_view label) const {
  if (!state_) return std::nullopt;
  auto found = state_->windows.find(label);
  if (found == state_->windows.end() || found->second->window == nullptr) return std::nullopt;
  return Window(found->second, found->second->label);
}

namespace {
struct DialogAnswer {
  std::weak_ptr<Application::State> app;
  std::function<void(bool)> answered;
};
// The answer is freed here, so a dialog's callback runs at most once; only the OK button's ACCEPT
// counts as true, and cancelling or closing the dialog gives false.
void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogAnswer> answer(static_cast<DialogAnswer*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (answer->answered) on_loop(answer->app, [&] { answer->answered(response == GTK_RESPONSE_ACCEPT); });
}
}  // namespace

// Warning and Error map to their GTK kinds and every other kind to information. A parent label
// naming no open window leaves the dialog without a parent.
void Application::message_dialog(DialogSpec dialog_spec, std::function<void(bool)> answered) const {
  GtkMessageType type = dialog_spec.kind == DialogSpec::Kind::Warning ? GTK_MESSAGE_WARNING
                        : dialog_spec.kind == DialogSpec::Kind::Error ? GTK_MESSAGE_ERROR
                                                                      : GTK_MESSAGE_INFO;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE, "%s",
                                             dialog_spec.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), dialog_spec.title.c_str());
  if (dialog_spec.cancel_label)
    gtk_dialog_add_button(GTK_DIALOG(dialog), dialog_spec.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), dialog_spec.ok_label.c_str(), GTK_RESPONSE_ACCEPT);
  if (state_) gtk_window_set_application(GTK_WINDOW(dialog), state_->gtk);
  if (!dialog_spec.parent.empty()) {
    if (auto parent = window(dialog_spec.parent); parent && parent->gtk_window()) {
      gtk_window_set_transient_for(GTK_WINDOW(dialog), parent->gtk_window());
    }
  }
  auto* answer = new DialogAnswer{state_, std::move(answered)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), answer);
  gtk_widget_show(dialog);
}

void Application::set_clipboard_text(const std::string& text) const {
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
}

// `gtk_clipboard_wait_for_text` runs a nested main loop until the clipboard owner answers; no text
// gives nullopt.
std::optional<std::string> Application::clipboard_text() const {
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  if (text == nullptr) return std::nullopt;
  std::string out(text);
  g_free(text);
  return out;
}

// An `opener` in the options replaces the desktop's default handler.
bool Application::open_uri(const std::string& uri) const {
  if (state_ && state_->options.opener) return state_->options.opener(uri);
  return g_app_info_launch_default_for_uri(uri.c_str(), nullptr, nullptr);
}

const std::filesystem::path& Application::window_state_file() const { return state_->state_file; }

// Saves every window through `remember`, with the same mapped and denied-label rules.
void Application::save_window_states() const {
  for (const auto& [label, impl] : state_->windows) {
    if (impl) remember(*state_, *impl);
  }
}

std::string web_engine_version() {
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

WeakApplication Application::weak() const { return WeakApplication(state_); }

std::optional<Application> WeakApplication::lock() const {
  auto state = state_.lock();
  if (!state) return std::nullopt;
  return Application(std::move(state));
}

GtkApplication* Application::gtk_application() const { return state_->gtk; }

// False when there is no state.
bool Application::on_main_thread() const { return state_ && std::this_thread::get_id() == state_->main_thread; }

}  // namespace tn::shell
