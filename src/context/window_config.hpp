#pragma once
// The definition of a window: the configured "main" window, and what the pages send as JSON to
// create further windows ("hud"). Default member values are the defaults of a key that the
// JSON form leaves out.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/app_error.hpp"

namespace vantrel::context {

// What a web view loads first: a page of the embedded user interface ("index.html"), an
// external http(s) address, or an address on another (custom) scheme.
struct WebviewUrl {
  enum class Kind { app, external, custom_protocol };
  Kind kind = Kind::app;
  std::string value = "index.html";
  friend bool operator==(const WebviewUrl&, const WebviewUrl&) = default;
};

enum class Theme { light, dark };
enum class TitleBarStyle { visible, transparent, overlay };
enum class ScrollBarStyle { default_style, fluent_overlay };
enum class BackgroundThrottling { disabled, suspend, throttle };
enum class EffectState { follows_window_active_state, active, inactive };

struct Color {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
  friend bool operator==(const Color&, const Color&) = default;
};

struct LogicalPosition {
  double x = 0, y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

// preventOverflow: a switch, or a margin kept free at the work area's edges.
struct OverflowMargin {
  std::uint32_t width = 0, height = 0;
  friend bool operator==(const OverflowMargin&, const OverflowMargin&) = default;
};
using PreventOverflow = std::variant<bool, OverflowMargin>;

struct WindowEffects {
  std::vector<std::string> effects;
  std::optional<EffectState> state;
  std::optional<double> radius;
  std::optional<Color> color;
  friend bool operator==(const WindowEffects&, const WindowEffects&) = default;
};

struct WindowConfig {
  std::string label = "main";
  bool create = true;
  WebviewUrl url;
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x;
  std::optional<double> y;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<PreventOverflow> prevent_overflow;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string title = std::string(kDefaultTitle);
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  std::optional<std::string> window_classname;
  std::optional<Theme> theme;
  TitleBarStyle title_bar_style = TitleBarStyle::visible;
  std::optional<LogicalPosition> traffic_light_position;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> additional_browser_args;
  bool shadow = true;
  std::optional<WindowEffects> window_effects;
  bool incognito = false;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  std::optional<bool> devtools;
  std::optional<Color> background_color;
  std::optional<BackgroundThrottling> background_throttling;
  bool javascript_disabled = false;
  bool allow_link_preview = true;
  bool disable_input_accessory_view = false;
  std::optional<std::string> data_directory;
  std::optional<std::array<std::uint8_t, 16>> data_store_identifier;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::default_style;

  // The title of a window whose definition names none.
  static constexpr std::string_view kDefaultTitle = "Vantrel Window";

  friend bool operator==(const WindowConfig&, const WindowConfig&) = default;
};

// The 57 keys of the JSON form, in field order.
const std::vector<std::string_view>& window_config_keys();

// True for a usable window label: non-empty, only ASCII letters, digits, "-", "/", ":" and "_".
bool is_valid_window_label(std::string_view label);

// Reads a window definition from its JSON object text. Keys of more than one word are also
// accepted in kebab-case ("always-on-top"), and disableInputAccessoryView also as
// "disable_input_accessory_view"; a key given twice (in either spelling), a key outside the list
// and a value of the wrong type fail with a JsonError.
Result<WindowConfig> parse_window_config(std::string_view json_text);

// C++ statements that turn a default-constructed WindowConfig named `var` into `config`
// (used by the build-time generator of the application context).
std::string window_config_to_cpp(const WindowConfig& config, std::string_view var);

}  // namespace vantrel::context
