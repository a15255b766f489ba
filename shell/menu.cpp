/*
 * Builds the GTK application menu bar from submenus of standard and custom items. Each standard
 * item gets its own action, and all custom items share one action that takes a string parameter
 * carrying the item's id. One MenuState holds the handler, the GtkApplication and a weak
 * application; it is attached to the GtkApplication and freed with it. Standard actions work on
 * the active window or its web view, and custom ones pass their id to the handler. A handler that
 * fails ends the program.
 */
#include "shell/menu.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <set>

#include "shell/failure.hpp"
#include "shell/gobject_ref.hpp"

namespace tn::shell {
namespace {

constexpr const char* kMenuAction = "menu";  // the one action of the custom items, by id

// bind false means the accelerator is only shown in the menu and is never bound, so the key still
// reaches the page.
struct StandardItem {
  MenuItem::Kind kind;
  const char* action;
  const char* label;
  const char* accelerator;  // bound, or only shown for the editing items that the page handles
  bool bind;
};

// The editing keys are left to the page (a text field handles them itself); the menu shows them.
constexpr StandardItem kStandard[] = {
    {MenuItem::Kind::CloseWindow, "close-window", "Close Window", "<Control>w", true},
    {MenuItem::Kind::Quit, "quit", "Quit", "<Control>q", true},
    {MenuItem::Kind::Undo, "undo", "Undo", "<Control>z", false},
    {MenuItem::Kind::Redo, "redo", "Redo", "<Control><Shift>z", false},
    {MenuItem::Kind::Cut, "cut", "Cut", "<Control>x", false},
    {MenuItem::Kind::Copy, "copy", "Copy", "<Control>c", false},
    {MenuItem::Kind::Paste, "paste", "Paste", "<Control>v", false},
    {MenuItem::Kind::SelectAll, "select-all", "Select All", "<Control>a", false},
    {MenuItem::Kind::FullScreen, "toggle-full-screen", "Toggle Full Screen", "F11", true},
};

// Returns null for any kind not in kStandard, such as Custom or Separator.
const StandardItem* standard_item(MenuItem::Kind kind) {
  for (const auto& s : kStandard) {
    if (s.kind == kind) return &s;
  }
  return nullptr;
}

GtkWindow* active_window(GtkApplication* gtk) { return gtk_application_get_active_window(gtk); }

// The view is found only when the active window's single child is a WebKitWebView; otherwise the
// editing actions do nothing.
WebKitWebView* active_view(GtkApplication* gtk) {
  GtkWindow* window = active_window(gtk);
  if (window == nullptr) return nullptr;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  return child != nullptr && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

struct MenuState {
  MenuHandler handler;
  GtkApplication* gtk = nullptr;
  WeakApplication app;
};

// A failure in a menu handler, which the main loop runs, ends the program.
void end_for_failure(const MenuState& state) {
  // If the application is already gone, the lock fails and nothing happens.
  if (auto app = state.app.lock()) app->end_for_failure();
}

void on_standard(GSimpleAction* action, GVariant*, gpointer data) {
  auto* state = static_cast<MenuState*>(data);
  std::string_view name = g_action_get_name(G_ACTION(action));
  // When guarded reports false, the program is ended below.
  const bool ran = guarded([&] {
    if (name == "close-window") {
      if (GtkWindow* window = active_window(state->gtk)) gtk_window_close(window);
    } else if (name == "quit") {
      if (auto app = state->app.lock()) app->quit(0);
    } else if (name == "toggle-full-screen") {
      if (GtkWindow* window = active_window(state->gtk)) {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
        // A window with no GDK window yet counts as not full screen, so the toggle makes it full
        // screen.
        bool full = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        if (full) {
          gtk_window_unfullscreen(window);
        } else {
          gtk_window_fullscreen(window);
        }
      }
    } else if (WebKitWebView* view = active_view(state->gtk)) {
      const char* command = nullptr;
      if (name == "undo") command = WEBKIT_EDITING_COMMAND_UNDO;
      if (name == "redo") command = WEBKIT_EDITING_COMMAND_REDO;
      if (name == "cut") command = WEBKIT_EDITING_COMMAND_CUT;
      if (name == "copy") command = WEBKIT_EDITING_COMMAND_COPY;
      if (name == "paste") command = WEBKIT_EDITING_COMMAND_PASTE;
      if (name == "select-all") command = WEBKIT_EDITING_COMMAND_SELECT_ALL;
      if (command != nullptr) webkit_web_view_execute_editing_command(view, command);
    }
  });
  if (!ran) end_for_failure(*state);
}

void on_custom(GSimpleAction*, GVariant* parameter, gpointer data) {
  auto* state = static_cast<MenuState*>(data);
  // The action was created with a string parameter type, so the parameter always holds the item's
  // id.
  std::string id = g_variant_get_string(parameter, nullptr);
  if (!guarded([&] {
        if (state->handler) state->handler(id);
      })) {
    end_for_failure(*state);
  }
}

}  // namespace

// Turns "CmdOrCtrl+Shift+K" into "<Control><Shift>k"; a key of more than one character, such as
// "F11", is kept as written.
std::optional<std::string> gtk_accelerator(std::string_view accelerator) {
  if (accelerator.empty()) return std::nullopt;
  std::string modifiers;
  std::string key;
  std::size_t start = 0;
  while (true) {
    std::size_t plus = accelerator.find('+', start);
    // If no '+' follows, the length is npos and the part runs to the end.
    std::string_view part = accelerator.substr(start, plus == std::string_view::npos ? plus : plus - start);
    bool last = plus == std::string_view::npos;
    // An empty part, as in "Ctrl++" or a trailing '+', rejects the whole accelerator.
    if (part.empty()) return std::nullopt;
    if (last) {
      key = part.size() == 1 ? std::string(1, static_cast<char>(g_ascii_tolower(part[0]))) : std::string(part);
      break;
    }
    if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control") {
      modifiers += "<Control>";
    } else if (part == "Shift") {
      modifiers += "<Shift>";
    } else if (part == "Alt") {
      modifiers += "<Alt>";
    } else {
      // Any modifier not listed here, such as "Super", rejects the accelerator.
      return std::nullopt;
    }
    start = plus + 1;
  }
  std::string gtk = modifiers + key;
  guint keyval = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(gtk.c_str(), &keyval, &mods);
  // GTK leaves keyval at 0 for a key name it does not know, as in "Ctrl+Nope".
  if (keyval == 0) return std::nullopt;
  return gtk;
}

std::expected<void, std::string> set_application_menu(const Application& app, const std::vector<Submenu>& menu,
                                                      MenuHandler handler) {
  GtkApplication* gtk = app.gtk_application();
  // Ids are checked before any state or action is made, so a rejected menu registers nothing.
  if (gtk == nullptr) return std::unexpected(std::string("no application"));
  std::set<std::string, std::less<>> ids;
  for (const auto& submenu : menu) {
    for (const auto& item : submenu.items) {
      if (item.kind != MenuItem::Kind::Custom) continue;
      if (item.id.empty() || !ids.insert(item.id).second) {
        return std::unexpected("the menu item id \"" + item.id + "\" is empty or given twice");
      }
    }
  }

  // Lives as long as the application: its actions refer to it.
  auto* state = new MenuState{std::move(handler), gtk, app.weak()};
  // The state is deleted when the GtkApplication is finalized.
  g_object_set_data_full(G_OBJECT(gtk), "tn-menu-state", state, [](gpointer p) { delete static_cast<MenuState*>(p); });

  const GObjectRef<GSimpleAction> custom(g_simple_action_new(kMenuAction, G_VARIANT_TYPE_STRING));
  g_signal_connect(custom.get(), "activate", G_CALLBACK(on_custom), state);
  g_action_map_add_action(G_ACTION_MAP(gtk), G_ACTION(custom.get()));
  // Every standard action is registered, whether or not the menu lists its item.
  for (const auto& s : kStandard) {
    const GObjectRef<GSimpleAction> action(g_simple_action_new(s.action, nullptr));
    g_signal_connect(action.get(), "activate", G_CALLBACK(on_standard), state);
    g_action_map_add_action(G_ACTION_MAP(gtk), G_ACTION(action.get()));
  }

  const GObjectRef<GMenu> bar(g_menu_new());
  for (const auto& submenu : menu) {
    GObjectRef<GMenu> section(g_menu_new());
    const GObjectRef<GMenu> items(g_menu_new());
    // Separators close the current section. Empty sections are skipped, so a leading separator or
    // two separators in a row add no empty section.
    auto flush = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section.get())) > 0) {
        g_menu_append_section(items.get(), nullptr, G_MENU_MODEL(section.get()));
        section.reset(g_menu_new());
      }
    };
    for (const auto& item : submenu.items) {
      if (item.kind == MenuItem::Kind::Separator) {
        flush();
        continue;
      }
      GObjectRef<GMenuItem> entry;
      std::optional<std::string> accel;
      bool bind = true;
      std::string detailed;
      if (item.kind == MenuItem::Kind::Custom) {
        entry.reset(g_menu_item_new(item.text.c_str(), nullptr));
        g_menu_item_set_action_and_target_value(entry.get(), (std::string("app.") + kMenuAction).c_str(),
                                                g_variant_new_string(item.id.c_str()));
        // The detailed name with its target, e.g. "app.menu::save" for the id "save", is what the
        // accelerator is bound to.
        detailed = std::string("app.") + kMenuAction + "::" + item.id;
        accel = gtk_accelerator(item.accelerator);
      } else {
        const StandardItem* s = standard_item(item.kind);
        // Empty item text falls back to the table's label.
        entry.reset(g_menu_item_new(item.text.empty() ? s->label : item.text.c_str(), nullptr));
        detailed = std::string("app.") + s->action;
        g_menu_item_set_detailed_action(entry.get(), detailed.c_str());
        // An empty accelerator takes the table's default. One that gtk_accelerator rejects gives
        // none, so no key is shown or bound.
        accel =
            item.accelerator.empty() ? std::optional<std::string>(s->accelerator) : gtk_accelerator(item.accelerator);
        bind = s->bind;
      }
      if (accel) {
        // The "accel" attribute only shows the key next to the item; binding is done separately
        // below.
        g_menu_item_set_attribute(entry.get(), "accel", "s", accel->c_str());
        if (bind) {
          const char* accels[] = {accel->c_str(), nullptr};
          // This replaces any accelerators already set for this detailed action.
          gtk_application_set_accels_for_action(gtk, detailed.c_str(), accels);
        }
      }
      g_menu_append_item(section.get(), entry.get());
    }
    // This closes the submenu's last section, which has no separator after it.
    flush();
    g_menu_append_submenu(bar.get(), submenu.title.c_str(), G_MENU_MODEL(items.get()));
  }
  gtk_application_set_menubar(gtk, G_MENU_MODEL(bar.get()));
  return {};
}

}  // namespace tn::shell
