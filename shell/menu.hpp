#pragma once
// The application-wide menu bar, shown in every window that asks for one. The program describes
// the menu; the shell's standard items (close, quit, editing, full screen) act by themselves and
// the program hears only of its own items, by id.
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/application.hpp"

namespace tn::shell {

struct MenuItem {
  enum class Kind { Custom, Separator, CloseWindow, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll, FullScreen };
  Kind kind = Kind::Custom;
  std::string id;           // custom items only
  std::string text;         // empty: the standard label
  std::string accelerator;  // "CmdOrCtrl+R"; empty: the standard one (or none)

  static MenuItem custom(std::string id, std::string text, std::string accelerator = {}) {
    return MenuItem{Kind::Custom, std::move(id), std::move(text), std::move(accelerator)};
  }
  static MenuItem standard(Kind kind, std::string text = {}) { return MenuItem{kind, {}, std::move(text), {}}; }
  static MenuItem separator() { return MenuItem{Kind::Separator, {}, {}, {}}; }
};

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
};

// Called on the main thread with the id of the custom item chosen.
using MenuHandler = std::function<void(std::string_view id)>;

// Sets the menu bar of the application and the one handler of its custom items; an error when
// the menu cannot be made (a custom item without an id, or an id twice).
std::expected<void, std::string> set_application_menu(const Application& app, const std::vector<Submenu>& menu,
                                                      MenuHandler handler);

// "CmdOrCtrl+Shift+R" in GTK's notation ("<Control><Shift>r"); none when it cannot be read.
std::optional<std::string> gtk_accelerator(std::string_view accelerator);

}  // namespace tn::shell
