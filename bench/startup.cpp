// Start-up time under Xvfb: from starting the program to the splash page's first paint and to the
// main window's finished load of a local page, against a bare WebKitGTK window of a few lines
// showing a local page (the engine's own floor). Each run is a fresh process; medians are shown.
// Run it as tests/support/run-gui build/<name>/bench/bench_startup.
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "app/policy.hpp"
#include "app/startup.hpp"
#include "app/test_trust/local_trust.hpp"
#include "tests/support/https_pages.hpp"
#include "tests/support/sandbox.hpp"

namespace {

// Each run starts two child processes, one bare and one of ours; with 5 runs the median is the
// third-smallest value.
constexpr int kRuns = 5;
// Resolves only after two animation frames have passed, so the reported time falls after a frame
// was produced for the loaded page rather than at the moment the load finished.
constexpr const char* kPaintedScript =
    "return await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(document.title))));";
// The main window is hidden until the hand-off and paints nothing; its page only has to be loaded.
constexpr const char* kLoadedScript = "return document.title;";

// The parent subtracts its own start reading from the reading a child prints, so both processes
// must read the same steady clock.
long long monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Flushed at once because stdout is the parent's popen pipe; a child ended by the alarm would lose
// buffered lines.
void report(const char* what) { std::printf("%s %lld\n", what, monotonic_ns()), std::fflush(stdout); }

// One watch per webview: it starts a probe when a load finishes, checks the page title, and calls
// `after` once the expected page has answered.
struct PaintWatch {
  const char* name;
  const char* script;
  const char* title;  // only the page itself counts, not a load refused on the way
  // Set when a probe starts, so that further LOAD_FINISHED events do not start a second one;
  // cleared again when a probe found another page while a load is still under way.
  bool done = false;
  std::function<void()> after;
};

void painted(GObject* view, GAsyncResult* result, gpointer data);

// Completion of the probe: it reads the script's string result and either reports, waits for the
// next finished load, or probes again at once.
void painted(GObject* view, GAsyncResult* result, gpointer data) {
  auto* watch = static_cast<PaintWatch*>(data);
  GError* error = nullptr;
  std::string title;
  // On failure the call returns null and sets `error`; the title stays empty, never matches a real
  // title and is handled like a wrong page.
  if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
    char* text = jsc_value_to_string(value);
    title = text ? text : "";
    g_free(text);
    g_object_unref(value);
  }
  if (error != nullptr) g_error_free(error);
  if (title != watch->title) {
    // Painted something else (a load refused on the way): look again once the page has loaded.
    if (webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view))) {
      watch->done = false;
    } else {
      // Nothing is loading, so no LOAD_FINISHED will come; the probe is repeated now.
      webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view), watch->script, -1, nullptr, nullptr,
                                                     nullptr, nullptr, painted, watch);
    }
    return;
  }
  // The child prints the time here; the parent's `run_child` turns it into milliseconds.
  report(watch->name);
  if (watch->after) watch->after();
}

void on_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* watch = static_cast<PaintWatch*>(data);
  // Other load events, and a finish while a probe is already running, are ignored.
  if (event != WEBKIT_LOAD_FINISHED || watch->done) return;
  watch->done = true;
  webkit_web_view_call_async_javascript_function(view, watch->script, -1, nullptr, nullptr, nullptr, nullptr, painted,
                                                 watch);
}

// The bare engine: a window, a webview, a local page.
int bare(const char* page) {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 560, 470);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  // Static so the pointer handed to the signal stays valid; named "paint" like our splash so
  // `run_child` files both under `paint_ms`. Quitting the main loop lets `bare` return right after
  // the report.
  static PaintWatch watch{"paint", kPaintedScript, "bare", false, [] { gtk_main_quit(); }};
  g_signal_connect(view, "load-changed", G_CALLBACK(on_loaded), &watch);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page);
  gtk_main();
  return 0;
}

int ours(const char* origin, const char* ca_file) {
  std::ifstream in(ca_file);
  // Reads the whole CA PEM; a file that cannot be opened yields an empty string.
  std::string ca((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  tn::app::set_test_hosts(origin, "127.0.0.1");
  tn::app::StartOptions options;
  options.timing = {std::chrono::seconds(60), std::chrono::seconds(60)};
  tn::app::set_test_ca(ca);
  options.log_sink = [](const tn::app::log::Event&) {};
  // Statics let the capture-free lambda below reach the watches and keep them alive for the signal
  // handlers.
  static PaintWatch splash{"paint", kPaintedScript, "Threadnest", false, {}};
  // "web app" is the title of the page served at "/" by the parent's HTTPS pages.
  static PaintWatch main{"main", kLoadedScript, "web app", false, {}};
  // Counts down the two reports; whichever of splash and main reports second quits the program, in
  // either order.
  static int left = 2;
  options.after_setup = [](const tn::shell::Application& app) {
    auto quit_when_both = [app] {
      if (--left == 0) app.quit(0);
    };
    splash.after = quit_when_both;
    main.after = quit_when_both;
    g_signal_connect(app.window("splash")->webview(), "load-changed", G_CALLBACK(on_loaded), &splash);
    g_signal_connect(app.window("main")->webview(), "load-changed", G_CALLBACK(on_loaded), &main);
  };
  return tn::app::run_program(options);
}

struct Times {
  double paint_ms = 0;
  double main_ms = 0;
};

// Start is taken before popen, so the time includes the process start. Example: start
// 1,000,000,000 ns and a line "paint 1,350,000,000" give 350 ms. Lines that do not parse are
// skipped, and a name that never appears stays at 0.
Times run_child(const std::string& command) {
  long long start = monotonic_ns();
  FILE* child = popen(command.c_str(), "r");
  Times times;
  char line[256];
  while (child != nullptr && std::fgets(line, sizeof line, child) != nullptr) {
    char what[32];
    long long at = 0;
    // %31s leaves room for the terminator in the 32-byte `what`.
    if (std::sscanf(line, "%31s %lld", what, &at) != 2) continue;
    double ms = double(at - start) / 1e6;
    if (std::strcmp(what, "paint") == 0) times.paint_ms = ms;
    if (std::strcmp(what, "main") == 0) times.main_ms = ms;
  }
  if (child != nullptr) pclose(child);
  return times;
}

// Needs at least one value; for an even count it takes the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Only the child modes take arguments, so only children get the 120-second alarm.
  if (argc > 1) alarm(120);  // a child that never paints ends rather than holding the bench
  if (argc == 3 && std::strcmp(argv[1], "--bare") == 0) return bare(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--ours") == 0) return ours(argv[2], argv[3]);

  tn::test::Sandbox sandbox;
  auto certificates = tn::test::make_test_certificates(sandbox.path("tls"));
  tn::test::HttpsPages pages(certificates, {{"/", "<!doctype html><title>web app</title><p>library</p>"}});
  auto page = sandbox.write("bare.html", "<!doctype html><title>bare</title><p>a local page</p>");
  const std::string self = argv[0];
  const std::string origin = fmt::format("https://localhost:{}", pages.port());
  auto ca_file = sandbox.write("ca.pem", certificates.ca_pem);

  std::vector<double> bare_paint, our_paint, our_main;
  for (int i = 0; i < kRuns; ++i) {
    // Paths are single-quoted so that spaces survive the shell that popen runs.
    auto b = run_child(fmt::format("'{}' --bare 'file://{}'", self, page.string()));
    auto o = run_child(fmt::format("'{}' --ours '{}' '{}'", self, origin, ca_file.string()));
    bare_paint.push_back(b.paint_ms);
    our_paint.push_back(o.paint_ms);
    our_main.push_back(o.main_ms);
    std::printf("run %d: bare paint %.0f ms, splash paint %.0f ms, main loaded %.0f ms\n", i + 1, b.paint_ms,
                o.paint_ms, o.main_ms);
  }
  double bare_ms = median(bare_paint);
  double ours_ms = median(our_paint);
  std::printf("bare engine paint: %.0f ms (median of %d)\n", bare_ms, kRuns);
  std::printf("main window loaded: %.0f ms (median of %d)\n", median(our_main), kRuns);
  // Ratio of our median to the bare median, e.g. 420 ms over 300 ms gives 1.40.
  std::printf("startup to splash paint: %.0f ms (ratio %.2f to bare engine)\n", ours_ms, ours_ms / bare_ms);
  return 0;
}
