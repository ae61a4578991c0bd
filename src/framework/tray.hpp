#pragma once
// The tray icon with its menu. Operations may be called from any thread and never wait for the
// event-loop thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"

namespace vantrel::framework {

class AppHandle;

// Raw RGBA pixels, 4 bytes per pixel, rows top to bottom.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct MenuEntry {
  enum class Kind { item, separator };
  Kind kind = Kind::item;
  std::string id;
  std::string label;
  bool enabled = true;

  static MenuEntry item(std::string id, std::string label, bool enabled = true) {
    return MenuEntry{Kind::item, std::move(id), std::move(label), enabled};
  }
  static MenuEntry separator() { return MenuEntry{Kind::separator, {}, {}, true}; }
};

// Runs on the event-loop thread with the id of the chosen menu item.
using MenuEventHandler = std::function<void(const AppHandle& app, std::string_view item_id)>;

struct TrayIconSpec {
  std::string id;
  Image icon;
  bool icon_as_template = false;
  std::vector<MenuEntry> menu;
  bool menu_on_left_click = true;
  MenuEventHandler on_menu_event;
  std::optional<std::string> tooltip;
  std::optional<std::string> title;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;

  virtual const std::string& id() const = 0;
  virtual Status set_icon(Image icon) = 0;
  virtual Status set_icon_as_template(bool as_template) = 0;
  // Fails with NotFoundError when the menu holds no item with that id.
  virtual Status set_item_label(std::string_view item_id, std::string label) = 0;
  virtual std::optional<std::string> item_label(std::string_view item_id) const = 0;
};

}  // namespace vantrel::framework
