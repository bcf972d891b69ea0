// The application menu as data: the application describes it, the window renders it.
#pragma once

#include <string>
#include <vector>

namespace corvane::shell {

// Items with the platform's own label and action.
enum class PredefinedItem {
  About,
  Services,
  Hide,
  HideOthers,
  ShowAll,
  Quit,
  CloseWindow,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Fullscreen,
  Minimize,
  Maximize,
};

struct MenuItem {
  enum class Kind { Predefined, Custom, Separator };
  Kind kind = Kind::Separator;
  PredefinedItem predefined = PredefinedItem::About;
  std::string label;  // shown text (for a predefined item, empty: the platform's own)
  std::string id;     // a custom item's id, handed to the menu-event handler when chosen
};

struct Submenu {
  enum class Role { None, Window, Help };
  std::string label;
  Role role = Role::None;
  std::vector<MenuItem> items;
};

struct AboutInfo {
  std::string name;
  std::string version;
  std::string comments;
  std::string website;
  std::string website_label;
};

struct MenuBar {
  std::vector<Submenu> submenus;
  AboutInfo about;
};

}  // namespace corvane::shell
