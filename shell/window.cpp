// The Window handle: what the program asks of one of its windows.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/application.hpp"
#include "shell/application_state.hpp"
#include "shell/gobject_ref.hpp"

namespace tn::shell {

// --- Window ---------------------------------------------------------------------------------

namespace {
// A handle counts as live only while its Impl is still owned elsewhere and its GTK window pointer
// is set. Every accessor below goes through this check, so a handle to a closed window answers
// false, nullopt or null instead of touching GTK.
std::shared_ptr<Window::Impl> live(const std::weak_ptr<Window::Impl>& weak) {
  auto impl = weak.lock();
  return impl && impl->window != nullptr ? impl : nullptr;
}
}  // namespace

bool Window::exists() const { return live(impl_) != nullptr; }

bool Window::show() const {
  auto impl = live(impl_);
  if (!impl) return false;
  gtk_widget_show(impl->window);
  return true;
}

bool Window::focus() const {
  auto impl = live(impl_);
  // Focus and unminimize refuse a hidden window, so neither can be used to make one appear; show
  // has to come first.
  if (!impl || !gtk_widget_get_visible(impl->window)) return false;
  gtk_window_present(GTK_WINDOW(impl->window));
  gtk_widget_grab_focus(GTK_WIDGET(impl->view));
  return true;
}

bool Window::unminimize() const {
  auto impl = live(impl_);
  if (!impl || !gtk_widget_get_visible(impl->window)) return false;
  gtk_window_deiconify(GTK_WINDOW(impl->window));
  return true;
}

bool Window::close() const {
  auto impl = live(impl_);
  if (!impl) return false;
  // gtk_window_close asks for the window to close the way a window manager's close button does, so
  // the window's own delete handling runs rather than the window being destroyed here.
  gtk_window_close(GTK_WINDOW(impl->window));
  return true;
}

bool Window::visible() const {
  auto impl = live(impl_);
  return impl && gtk_widget_get_visible(impl->window);
}

bool Window::load(const std::string& url) const {
  auto impl = live(impl_);
  if (!impl) return false;
  webkit_web_view_load_uri(impl->view, url.c_str());
  return true;
}

bool Window::set_title(const std::string& title) const {
  auto impl = live(impl_);
  if (!impl || impl->window == nullptr) return false;
  gtk_window_set_title(GTK_WINDOW(impl->window), title.c_str());
  return true;
}

std::optional<std::string> Window::url() const {
  auto impl = live(impl_);
  if (!impl) return std::nullopt;
  const char* uri = webkit_web_view_get_uri(impl->view);
  if (uri == nullptr) return std::nullopt;
  return std::string(uri);
}

bool Window::shows_error_page() const {
  auto impl = live(impl_);
  // Reports the Impl's load_failed flag; a gone window reads as false.
  return impl && impl->load_failed;
}

namespace {
// Context for one evaluation, created with new and passed to GIO as user data. evaluated takes it
// back into a unique_ptr, so it is freed once, when the async call finishes.
struct EvaluateCall {
  std::weak_ptr<Application::State> app;
  std::function<void(std::optional<std::string>)> done;
};

// A value is turned into compact JSON (indent 0). A value with no JSON form gives a null string
// and is reported as the text "undefined". A failed script gives no value and is reported as
// nullopt. The GError is freed and not passed on.
void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvaluateCall> call(static_cast<EvaluateCall*>(data));
  GError* error = nullptr;
  const GObjectRef<JSCValue> value(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error));
  std::optional<std::string> json;
  if (value) {
    char* text = jsc_value_to_json(value.get(), 0);
    if (text != nullptr) {
      json = text;
      g_free(text);
    } else {
      json = "undefined";
    }
  }
  if (error != nullptr) g_error_free(error);
  // The result is handed to on_loop together with the weak application reference rather than
  // passed to done directly.
  if (call->done) on_loop(call->app, [&] { call->done(std::move(json)); });
}
}  // namespace

void Window::evaluate_javascript(std::string script, std::function<void(std::optional<std::string>)> done) const {
  auto impl = live(impl_);
  // A dead window answers nullopt at once, on the calling thread, and WebKit is never reached.
  if (!impl) {
    if (done) done(std::nullopt);
    return;
  }
  auto* call = new EvaluateCall{impl->app, std::move(done)};
  webkit_web_view_evaluate_javascript(impl->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, evaluated, call);
}

namespace {
// The page's next frame has been drawn once a second animation frame begins.
constexpr const char* kAfterPaintScript =
    "return await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))));";

// Same ownership pattern as EvaluateCall: new in after_paint, reclaimed by painted.
struct PaintWait {
  std::weak_ptr<Application::State> app;
  std::function<void()> done;
};

void painted(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PaintWait> wait(static_cast<PaintWait*>(data));
  GError* error = nullptr;
  // The value is not needed; only that the call came back.
  const GObjectRef<JSCValue> value(
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error));
  if (error != nullptr) g_error_free(error);  // no frame to wait for any more: go on all the same
  on_loop(wait->app, wait->done);
}
}  // namespace

// Runs kAfterPaintScript as the body of an async function (-1: the string ends at its null byte).
// painted calls done whether or not the script succeeded. A dead window runs done at once, on the
// calling thread.
void Window::after_paint(std::function<void()> done) const {
  auto impl = live(impl_);
  if (!impl) {
    done();
    return;
  }
  auto* wait = new PaintWait{impl->app, std::move(done)};
  webkit_web_view_call_async_javascript_function(impl->view, kAfterPaintScript, -1, nullptr, nullptr, nullptr, nullptr,
                                                 painted, wait);
}

Application Window::application() const {
  // Uses lock rather than live, so the application can still be reached from a handle whose GTK
  // window is gone, as long as the Impl survives.
  auto impl = impl_.lock();
  return Application(impl ? impl->app.lock() : nullptr);
}

WebKitWebView* Window::webview() const {
  auto impl = live(impl_);
  // The raw pointers handed out here are not referenced by this code; each accessor returns null
  // for a dead window.
  return impl ? impl->view : nullptr;
}

WebKitUserContentManager* Window::content_manager() const {
  auto impl = live(impl_);
  return impl ? impl->content : nullptr;
}

GtkWindow* Window::gtk_window() const {
  auto impl = live(impl_);
  return impl ? GTK_WINDOW(impl->window) : nullptr;
}

}  // namespace tn::shell
