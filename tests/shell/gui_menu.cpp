// The menu bar in a real window: its structure as the program builds it, Control+R reaching the
// program's reload item, and the standard items acting by themselves.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <thread>

#include "app/menu.hpp"
#include "shell/failure.hpp"
#include "shell/menu.hpp"
#include "tests/support/gui_driver.hpp"

namespace tn::shell {
namespace {

using namespace std::chrono_literals;

// Flattens a menu model into its item labels, descending into section links, so the whole bar can
// be compared with one vector.
std::vector<std::string> labels(GMenuModel* model) {
  std::vector<std::string> out;
  for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
    GMenuModel* section = g_menu_model_get_item_link(model, i, G_MENU_LINK_SECTION);
    if (section != nullptr) {
      // The marker goes only between sections: with Undo and Redo already out, the next section
      // adds "---" before Cut, while a leading section adds none.
      if (!out.empty()) out.push_back("---");
      auto inner = labels(section);
      out.insert(out.end(), inner.begin(), inner.end());
      // The section link comes back with a reference the caller owns; it is released only after
      // the recursion has read it.
      g_object_unref(section);
      continue;
    }
    gchar* label = nullptr;
    g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
    // An item with no label leaves `label` null and gives an empty string, so the list keeps one
    // entry per item.
    out.push_back(label != nullptr ? label : "");
    g_free(label);
  }
  return out;
}

// The driver thread checks the bar, then triggers reload by the menu action and by a synthetic
// Control+R, then fires two custom ids and the standard quit, with `loads` as the step counter.
TEST(Menu, ControlRReloadsAndTheBarReadsAsBuilt) {
  std::atomic<int> loads{0};
  std::atomic<int> other_events{0};
  AppOptions options;
  options.identifier = "com.threadnest.test.menu";
  options.pages = [](std::string_view) { return Page{"<!doctype html><title>menu</title><p>menu", "text/html"}; };
  options.setup = [&](Application& app) -> std::expected<void, std::string> {
    app::MenuActions actions;
    // `app` is captured by value, so the action keeps its own handle; reload evaluates
    // `location.reload()` in `main`, and each reload that finishes counts as one more load.
    actions.reload = [app] {
      if (auto main = app.window("main")) main->evaluate_javascript("location.reload()");
    };
    // Only the `help` id should reach this; the test expects the counter to reach one after `help`
    // and an unknown id are both fired.
    actions.open_help = [&] { ++other_events; };
    if (auto set = set_application_menu(app, app::app_menu(),
                                        [actions](std::string_view id) { app::on_menu_event(id, actions); });
        !set) {
      return std::unexpected(set.error());
    }
    WindowOptions window;
    window.label = "main";
    window.url = local_url("/index.html");
    // Only Finished loads count: 1 after the first page, 2 after the menu's reload, 3 after
    // Control+R.
    window.on_page_load = [&](const Window&, PageLoad load, const std::string&) {
      if (load == PageLoad::Finished) ++loads;
    };
    auto built = app.build_window(std::move(window));
    if (!built) return std::unexpected(built.error());
    return {};
  };
  auto app = Application::build(std::move(options));
  ASSERT_TRUE(app) << app.error().text;

  std::jthread driver([&, app = *app] {
    // The bar is read only after the first page has loaded, when setup has surely run and the menu
    // is in place.
    ASSERT_TRUE(test::wait_until([&] { return loads.load() == 1; }, 60s));
    // The bar as the program builds it.
    auto bar = test::on_main<std::vector<std::string>>(app, [app] {
      GMenuModel* model = gtk_application_get_menubar(app.gtk_application());
      std::vector<std::string> out;
      for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
        gchar* title = nullptr;
        g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &title);
        GMenuModel* sub = g_menu_model_get_item_link(model, i, G_MENU_LINK_SUBMENU);
        out.push_back(std::string(title) + ":");
        for (auto& l : labels(sub)) out.push_back(l);
        g_object_unref(sub);
        g_free(title);
      }
      return out;
    });
    ASSERT_TRUE(bar);
    std::vector<std::string> wanted = {"File:",
                                       "Close",
                                       "Quit Threadnest",
                                       "Edit:",
                                       "Undo",
                                       "Redo",
                                       "---",
                                       "Cut",
                                       "Copy",
                                       "Paste",
                                       "Select All",
                                       "View:",
                                       "Reload",
                                       "Toggle Full Screen",
                                       "Help:",
                                       "Threadnest Help",
                                       "Check for updates",
                                       "---",
                                       "Open log folder",
                                       "Copy diagnostics"};
    EXPECT_EQ(*bar, wanted);

    // The item chosen from the bar.
    test::on_main<int>(app, [app] {
      // The application action `menu` takes the item id as a string, the same route a click on the
      // bar takes, and it should bring the load count to 2.
      g_action_group_activate_action(G_ACTION_GROUP(app.gtk_application()), "menu", g_variant_new_string("reload"));
      return 0;
    });
    EXPECT_TRUE(test::wait_until([&] { return loads.load() == 2; }, 30s)) << loads.load();
    // Control+R as the user presses it, through the window's key handling.
    auto bound = test::on_main<int>(app, [app] {
      GtkWindow* window = app.window("main")->gtk_window();
      // The window gets its own reference because freeing the event releases it; `send_event`
      // marks the press as synthetic.
      GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
      event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
      event->key.keyval = GDK_KEY_r;
      event->key.state = GDK_CONTROL_MASK;
      event->key.send_event = TRUE;
      // Accelerators are matched through the key's hardware code, as a real key press has it.
      GdkKeymapKey* keys = nullptr;
      gint n_keys = 0;
      // The first keymap entry for `r` supplies the hardware code and group; if the keymap has
      // none, the event goes out without them.
      if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), GDK_KEY_r, &keys,
                                            &n_keys) &&
          n_keys > 0) {
        event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        event->key.group = static_cast<guint8>(keys[0].group);
      }
      g_free(keys);
      GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
      // The event is given the seat's keyboard as its device, as a press from a real keyboard
      // would carry.
      gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
      // Whether `<Control>r` is bound is read separately, so a missing binding and a press that
      // goes unhandled fail as different checks.
      gchar** actions = gtk_application_get_actions_for_accel(app.gtk_application(), "<Control>r");
      int bound = actions != nullptr && actions[0] != nullptr ? 1 : 0;
      g_strfreev(actions);
      // The event is handed straight to the window's own handling, which matches accelerators; a
      // match should bring the load count to 3.
      gtk_widget_event(GTK_WIDGET(window), event);
      gdk_event_free(event);
      return bound;
    });
    EXPECT_EQ(bound, 1);
    EXPECT_TRUE(test::wait_until([&] { return loads.load() == 3; }, 30s)) << loads.load();
    // A custom item chosen through its action, as the menu bar does.
    test::on_main<int>(app, [app] {
      // `nothing` is an id the menu does not know; sending it after `help` checks that it does not
      // disturb the handled one.
      g_action_group_activate_action(G_ACTION_GROUP(app.gtk_application()), "menu", g_variant_new_string("help"));
      g_action_group_activate_action(G_ACTION_GROUP(app.gtk_application()), "menu", g_variant_new_string("nothing"));
      return 0;
    });
    EXPECT_TRUE(test::wait_until([&] { return other_events.load() == 1; }, 10s));
    // The standard quit item ends the program.
    test::on_main<int>(app, [app] {
      // `quit` is a standard action with no parameter; it ends the loop, so `run` below returns 0.
      g_action_group_activate_action(G_ACTION_GROUP(app.gtk_application()), "quit", nullptr);
      return 0;
    });
  });
  EXPECT_EQ(app->run(), 0);
}

// The menu callback fails on `help`; the loop must end with 101 and report the failure exactly
// once.
TEST(Menu, AFailingHandlerEndsTheProgramWith101) {
  std::atomic<int> failures{0};
  set_failure_handler([&](const Failure&) { ++failures; });
  AppOptions options;
  options.identifier = "com.threadnest.test.menu-failure";
  options.pages = [](std::string_view) { return Page{"<!doctype html><title>menu</title><p>menu", "text/html"}; };
  options.setup = [](Application& app) -> std::expected<void, std::string> {
    auto set = set_application_menu(app, app::app_menu(), [](std::string_view id) {
      if (id == "help") fail("the menu met a broken assumption");
    });
    if (!set) return std::unexpected(set.error());
    WindowOptions window;
    window.label = "main";
    window.url = local_url("/index.html");
    auto built = app.build_window(std::move(window));
    if (!built) return std::unexpected(built.error());
    return {};
  };
  auto app = Application::build(std::move(options));
  ASSERT_TRUE(app) << app.error().text;
  std::jthread driver([app = *app] {
    test::on_main<int>(app, [app] {
      g_action_group_activate_action(G_ACTION_GROUP(app.gtk_application()), "menu", g_variant_new_string("help"));
      return 0;
    });
    // A loop that goes on after the failure is ended here, so that the test fails rather than hangs.
    if (!test::wait_until([&] { return !app.post([] {}); }, 30s)) app.post([app] { app.quit(0); });
  });
  // The loop ends by itself, with the failure reported once.
  EXPECT_EQ(app->run(), 101);
  EXPECT_EQ(failures.load(), 1);
  // The handler captures `failures` by reference, so it is cleared before the counter goes out of
  // scope.
  set_failure_handler({});
}

// A description becomes GTK's accelerator text: CmdOrCtrl gives `<Control>`, modifiers keep their
// order and the key is lowercased. An empty text, a missing key, an unknown modifier or an unknown
// key name give nullopt.
TEST(Menu, AcceleratorsAreReadOrLeftOut) {
  EXPECT_EQ(gtk_accelerator("CmdOrCtrl+R"), "<Control>r");
  EXPECT_EQ(gtk_accelerator("Ctrl+Shift+Z"), "<Control><Shift>z");
  EXPECT_EQ(gtk_accelerator("F11"), "F11");
  EXPECT_EQ(gtk_accelerator(""), std::nullopt);
  EXPECT_EQ(gtk_accelerator("CmdOrCtrl+"), std::nullopt);
  EXPECT_EQ(gtk_accelerator("Hyper+R"), std::nullopt);
  EXPECT_EQ(gtk_accelerator("CmdOrCtrl+NoSuchKey"), std::nullopt);
}

}  // namespace
}  // namespace tn::shell
