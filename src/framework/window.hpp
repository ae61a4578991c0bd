#pragma once
// Windows with one web view each, looked up by label. Every operation may be called from any
// thread and never waits for the event-loop thread: a backend applies changes on its loop and
// answers queries from the state it last saw there.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "error/app_error.hpp"

namespace vantrel::framework {

// How a window is created: at start from the application's configuration, or at run time.
struct WindowSpec {
  std::string label = "main";
  std::string url = "index.html";  // a page of the embedded user interface, or an absolute URL
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> x;
  std::optional<double> y;
  bool center = false;
  bool resizable = true;
  bool visible = true;
  bool focus = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool transparent = false;
};

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  virtual Result<bool> is_visible() const = 0;
  // Asks the window to close: the window-event hooks hear a close request and may prevent it.
  virtual Status close() = 0;
  // Closes the window without asking the hooks.
  virtual Status destroy() = 0;
};

// How the application shows in the desktop's application switcher (the macOS Dock): regular
// (icon and menu), accessory (neither), prohibited. Backends without the notion ignore it.
enum class ActivationPolicy { regular, accessory, prohibited };

enum class WindowEventKind { close_requested, destroyed, focused, unfocused, resized, moved };

// One window event as the window-event hooks see it. Only a close request can be prevented.
class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const noexcept { return kind_; }
  void prevent_close() noexcept { prevented_ = true; }
  bool close_prevented() const noexcept { return prevented_; }

 private:
  WindowEventKind kind_;
  bool prevented_ = false;
};

// Called on the event-loop thread for every window and every window event.
using WindowEventHook = std::function<void(const std::shared_ptr<Window>& window, WindowEvent& event)>;

}  // namespace vantrel::framework
