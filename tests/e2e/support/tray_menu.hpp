#pragma once
// The program's tray menu as a desktop panel sees it: the AppIndicator exports the menu on the
// session bus (com.canonical.dbusmenu); a click is the "clicked" event a panel sends. The menu is
// found on the bus connections that belong to the program's process.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "webdriver.hpp"

namespace vantrel::e2e {

struct TrayItem {
  int id = 0;
  std::string label;  // mnemonic underscores removed
  bool enabled = true;
  bool visible = true;
};

// The items of the program's tray menu, waiting up to `timeout` for the menu to appear.
Outcome<std::vector<TrayItem>> tray_menu_items(pid_t program, std::chrono::milliseconds timeout);

// Clicks the enabled item with that label.
Outcome<void> click_tray_item(pid_t program, const std::string& label, std::chrono::milliseconds timeout);

}  // namespace vantrel::e2e
