/*
 * Reads a window definition from JSON into a WindowConfig and writes a WindowConfig out as C++
 * assignments. Both directions run on one table of fields, each pairing a JSON key with a reader
 * and an emitter for one member; overloads of read_into and cpp supply the work for each type.
 * parse_window_config first checks all top-level keys against the accepted spellings, then reads
 * the values, then validates the label, the parent and the proxy URL. The first failure ends the
 * parse, so callers receive either a whole config or an error.
 */
#include "context/window_config.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "context/url_pattern.hpp"

namespace vantrel::context {

namespace {

using json = nlohmann::json;

AppError bad_type(std::string_view key, std::string_view expected) {
  return AppError::JsonError(fmt::format("invalid type for `{}`: expected {}", key, expected));
}
AppError bad_value(std::string_view key, std::string_view why) {
  return AppError::JsonError(fmt::format("invalid value for `{}`: {}", key, why));
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// ---- reading one value ----

Status read_into(bool& out, const json& j, std::string_view key) {
  if (!j.is_boolean()) return fail(bad_type(key, "a boolean"));
  out = j.get<bool>();
  return {};
}

Status read_into(double& out, const json& j, std::string_view key) {
  // Integers are accepted too, so 800 and 800.0 read alike.
  if (!j.is_number()) return fail(bad_type(key, "a number"));
  out = j.get<double>();
  if (!std::isfinite(out)) return fail(bad_value(key, "not a finite number"));
  return {};
}

Status read_into(std::string& out, const json& j, std::string_view key) {
  if (!j.is_string()) return fail(bad_type(key, "a string"));
  out = j.get<std::string>();
  return {};
}

Status read_u32(std::uint32_t& out, const json& j, std::string_view key) {
  // A non-negative integer passes whether the JSON value stores it as signed or unsigned. -1 and
  // 1.0 are reported as wrong types, while 4294967296 gets past this test and fails the range
  // check below.
  if (!j.is_number_unsigned() && !(j.is_number_integer() && j.get<std::int64_t>() >= 0))
    return fail(bad_type(key, "an unsigned 32-bit integer"));
  auto v = j.get<std::uint64_t>();
  if (v > 0xffffffffu) return fail(bad_value(key, "out of range for an unsigned 32-bit integer"));
  out = static_cast<std::uint32_t>(v);
  return {};
}

Status read_u8(std::uint8_t& out, const json& j, std::string_view key) {
  // Going through read_u32 gives 300 a range error and -1 a type error, and nothing is narrowed
  // before it has been checked.
  std::uint32_t v = 0;
  if (auto s = read_u32(v, j, key); !s) return s;
  if (v > 255) return fail(bad_value(key, "out of range for an 8-bit value"));
  out = static_cast<std::uint8_t>(v);
  return {};
}

Status read_into(WebviewUrl& out, const json& j, std::string_view key) {
  std::string s;
  if (auto st = read_into(s, j, key); !st) return st;
  auto parsed = parse_url(s);
  if (parsed && s.find(':') != std::string::npos) {
    out.kind = (parsed->scheme == "http" || parsed->scheme == "https") ? WebviewUrl::Kind::external
                                                                       : WebviewUrl::Kind::custom_protocol;
  } else {
    out.kind = WebviewUrl::Kind::app;
  }
  out.value = std::move(s);
  return {};
}

Status read_into(PreventOverflow& out, const json& j, std::string_view key) {
  if (j.is_boolean()) {
    out = j.get<bool>();
    return {};
  }
  if (!j.is_object()) return fail(bad_type(key, "a boolean or an object with width and height"));
  // The margin is built in a local, so `out` changes only once both members are present and valid.
  OverflowMargin m;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "width") {
      if (auto s = read_u32(m.width, *it, key); !s) return s;
    } else if (it.key() == "height") {
      if (auto s = read_u32(m.height, *it, key); !s) return s;
    } else {
      return fail(AppError::JsonError(fmt::format("unknown field `{}` in `{}`", it.key(), key)));
    }
  }
  if (!j.contains("width") || !j.contains("height")) return fail(bad_value(key, "width and height are both required"));
  out = m;
  return {};
}

Status read_into(Theme& out, const json& j, std::string_view key) {
  if (!j.is_string()) return fail(bad_type(key, "a string"));
  // Letter case is ignored, and any string other than "dark" means light without an error.
  out = lower(j.get<std::string>()) == "dark" ? Theme::dark : Theme::light;
  return {};
}

Status read_into(TitleBarStyle& out, const json& j, std::string_view key) {
  if (!j.is_string()) return fail(bad_type(key, "a string"));
  std::string s = lower(j.get<std::string>());
  // As with the theme, an unknown string is not refused; it falls back to visible.
  out = s == "overlay" ? TitleBarStyle::overlay : s == "transparent" ? TitleBarStyle::transparent : TitleBarStyle::visible;
  return {};
}

Status read_into(ScrollBarStyle& out, const json& j, std::string_view key) {
  if (!j.is_string()) return fail(bad_type(key, "a string"));
  std::string s = j.get<std::string>();
  // Unlike the theme and title bar style, variants are compared with exact case and an unknown one
  // is an error.
  if (s == "default") out = ScrollBarStyle::default_style;
  else if (s == "fluentOverlay") out = ScrollBarStyle::fluent_overlay;
  else return fail(bad_value(key, fmt::format("unknown variant `{}`, expected `default` or `fluentOverlay`", s)));
  return {};
}

Status read_into(BackgroundThrottling& out, const json& j, std::string_view key) {
  if (!j.is_string()) return fail(bad_type(key, "a string"));
  std::string s = j.get<std::string>();
  if (s == "disabled") out = BackgroundThrottling::disabled;
  else if (s == "suspend") out = BackgroundThrottling::suspend;
  else if (s == "throttle") out = BackgroundThrottling::throttle;
  else return fail(bad_value(key, fmt::format("unknown variant `{}`, expected `disabled`, `suspend` or `throttle`", s)));
  return {};
}

Status read_into(LogicalPosition& out, const json& j, std::string_view key) {
  // With x and y both present, a size of 2 rules out any further member. The check also has to
  // precede the j["x"] lookups, because indexing a const JSON object requires the key to exist.
  if (!j.is_object() || !j.contains("x") || !j.contains("y") || j.size() != 2)
    return fail(bad_type(key, "an object with x and y"));
  if (auto s = read_into(out.x, j["x"], key); !s) return s;
  return read_into(out.y, j["y"], key);
}

// Returns the value of a hex digit in either case, or -1 for any other character.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

Status read_into(Color& out, const json& j, std::string_view key) {
  if (j.is_string()) {
    std::string s = j.get<std::string>();
    // The "#" is optional, so "ff8800" and "#ff8800" read alike.
    if (s.starts_with('#')) s.erase(0, 1);
    // The short forms double each digit: "f80" becomes "ff8800" and "f808" becomes "ff880088".
    if (s.size() == 3 || s.size() == 4) {
      std::string wide;
      for (char c : s) wide += std::string(2, c);
      s = wide;
    }
    if (s.size() != 6 && s.size() != 8) return fail(bad_value(key, "a colour is #RGB, #RGBA, #RRGGBB or #RRGGBBAA"));
    // Alpha starts at 255, so a colour given without it is fully opaque.
    std::uint8_t parts[4] = {0, 0, 0, 255};
    for (std::size_t i = 0; i < s.size(); i += 2) {
      int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
      if (hi < 0 || lo < 0) return fail(bad_value(key, "a colour is #RGB, #RGBA, #RRGGBB or #RRGGBBAA"));
      // Each pair of digits makes one byte: "8f" gives 8 * 16 + 15 = 143. The length is 6 or 8
      // here, so s[i + 1] exists and i / 2 is at most 3.
      parts[i / 2] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    out = {parts[0], parts[1], parts[2], parts[3]};
    return {};
  }
  if (j.is_array()) {
    if (j.size() != 3 && j.size() != 4) return fail(bad_value(key, "a colour array has 3 or 4 members"));
    // A three-member array leaves the last entry at 255, as a six-digit string does.
    std::uint8_t parts[4] = {0, 0, 0, 255};
    for (std::size_t i = 0; i < j.size(); ++i)
      if (auto s = read_u8(parts[i], j[i], key); !s) return s;
    out = {parts[0], parts[1], parts[2], parts[3]};
    return {};
  }
  if (j.is_object()) {
    Color c;
    // Runs in parallel with kNames: the position of a name there picks the member to fill, so both
    // arrays must keep the same order.
    std::uint8_t* members[4] = {&c.red, &c.green, &c.blue, &c.alpha};
    static constexpr std::string_view kNames[4] = {"red", "green", "blue", "alpha"};
    for (auto it = j.begin(); it != j.end(); ++it) {
      auto pos = std::find(std::begin(kNames), std::end(kNames), it.key());
      if (pos == std::end(kNames)) return fail(AppError::JsonError(fmt::format("unknown field `{}` in `{}`", it.key(), key)));
      if (auto s = read_u8(*members[pos - std::begin(kNames)], *it, key); !s) return s;
    }
    // Alpha may be left out, in which case it keeps the value a default Color has.
    if (!j.contains("red") || !j.contains("green") || !j.contains("blue"))
      return fail(bad_value(key, "red, green and blue are required"));
    out = c;
    return {};
  }
  return fail(bad_type(key, "a colour (hex string, array or object)"));
}

Status read_into(EffectState& out, const json& j, std::string_view key) {
  if (!j.is_string()) return fail(bad_type(key, "a string"));
  std::string s = j.get<std::string>();
  if (s == "followsWindowActiveState") out = EffectState::follows_window_active_state;
  else if (s == "active") out = EffectState::active;
  else if (s == "inactive") out = EffectState::inactive;
  else return fail(bad_value(key, fmt::format("unknown effect state `{}`", s)));
  return {};
}

// Declared ahead of its definition so that the WindowEffects reader below can already choose it
// for optional members.
template <typename T>
Status read_into(std::optional<T>& out, const json& j, std::string_view key);

Status read_into(WindowEffects& out, const json& j, std::string_view key) {
  if (!j.is_object()) return fail(bad_type(key, "an object"));
  // No member is required: one that is left out keeps its default. Effect names are stored as
  // given, without checking them against a list.
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "effects") {
      if (!it->is_array()) return fail(bad_type(key, "a list of effect names"));
      for (const auto& e : *it) {
        if (!e.is_string()) return fail(bad_type(key, "a list of effect names"));
        out.effects.push_back(e.get<std::string>());
      }
    } else if (it.key() == "state") {
      if (auto s = read_into(out.state, *it, key); !s) return s;
    } else if (it.key() == "radius") {
      if (auto s = read_into(out.radius, *it, key); !s) return s;
    } else if (it.key() == "color") {
      if (auto s = read_into(out.color, *it, key); !s) return s;
    } else {
      return fail(AppError::JsonError(fmt::format("unknown field `{}` in `{}`", it.key(), key)));
    }
  }
  return {};
}

Status read_into(std::array<std::uint8_t, 16>& out, const json& j, std::string_view key) {
  // The length is checked before the loop, which indexes sixteen members without looking again.
  if (!j.is_array() || j.size() != 16) return fail(bad_type(key, "a list of 16 bytes"));
  for (std::size_t i = 0; i < 16; ++i)
    if (auto s = read_u8(out[i], j[i], key); !s) return s;
  return {};
}

// The definition stands after the readers for plain and standard types. Argument-dependent lookup
// does not search this namespace for types such as bool or std::array, so a reader for one of them
// added further down would not be found from here.
template <typename T>
Status read_into(std::optional<T>& out, const json& j, std::string_view key) {
  // An explicit null clears the member, even one whose default holds a value. A key that is
  // missing altogether never gets here, so its default stays.
  if (j.is_null()) {
    out.reset();
    return {};
  }
  // Reading into a temporary leaves `out` as it was when the inner reader fails.
  T v{};
  if (auto s = read_into(v, j, key); !s) return s;
  out = std::move(v);
  return {};
}

// ---- writing one value as C++ ----

std::string cpp_string(std::string_view s) {
  std::string out = "std::string(\"";
  // Unsigned bytes keep the comparisons below right for UTF-8 text, whose bytes of 0x80 and above
  // could otherwise be negative.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      // An octal escape ends after three digits, whereas a hex escape would swallow any hex digits
      // that follow. A newline before "1" is written as "\0121", which reads back as the newline
      // and "1". Non-ASCII bytes take this path too, so the emitted literal is plain ASCII.
      out += fmt::format("\\{:03o}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\")";
}

std::string cpp(bool b) { return b ? "true" : "false"; }
std::string cpp(double d) {
  std::string s = fmt::format("{}", d);
  // fmt prints 800.0 as "800", which would be an int literal in C++, so ".0" is added. "1e+20" is
  // already a floating-point literal, and the "n" in the set leaves "inf" and "nan" untouched.
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  return s;
}
std::string cpp(const std::string& s) { return cpp_string(s); }
std::string cpp(const WebviewUrl& u) {
  // Indexed by the numeric value of the kind, so the names must stand in the order in which the
  // enum declares them.
  static constexpr std::string_view kKinds[] = {"app", "external", "custom_protocol"};
  return fmt::format("WebviewUrl{{WebviewUrl::Kind::{}, {}}}", kKinds[static_cast<int>(u.kind)], cpp_string(u.value));
}
std::string cpp(const PreventOverflow& p) {
  if (const bool* b = std::get_if<bool>(&p)) return fmt::format("PreventOverflow{{{}}}", cpp(*b));
  const auto& m = std::get<OverflowMargin>(p);
  // Doubled braces print as single ones: a margin of 10 by 20 gives
  // "PreventOverflow{OverflowMargin{10u, 20u}}". The "u" suffix keeps the literals unsigned, so
  // brace initialisation does not narrow.
  return fmt::format("PreventOverflow{{OverflowMargin{{{}u, {}u}}}}", m.width, m.height);
}
std::string cpp(Theme t) { return t == Theme::dark ? "Theme::dark" : "Theme::light"; }
std::string cpp(TitleBarStyle t) {
  return t == TitleBarStyle::overlay ? "TitleBarStyle::overlay"
         : t == TitleBarStyle::transparent ? "TitleBarStyle::transparent" : "TitleBarStyle::visible";
}
std::string cpp(ScrollBarStyle s) {
  return s == ScrollBarStyle::fluent_overlay ? "ScrollBarStyle::fluent_overlay" : "ScrollBarStyle::default_style";
}
std::string cpp(BackgroundThrottling b) {
  return b == BackgroundThrottling::disabled ? "BackgroundThrottling::disabled"
         : b == BackgroundThrottling::suspend ? "BackgroundThrottling::suspend" : "BackgroundThrottling::throttle";
}
std::string cpp(EffectState s) {
  return s == EffectState::active ? "EffectState::active"
         : s == EffectState::inactive ? "EffectState::inactive" : "EffectState::follows_window_active_state";
}
// The byte members print as numbers, not characters, as in "Color{255, 136, 0, 255}". The order is
// positional and must follow the struct.
std::string cpp(const Color& c) { return fmt::format("Color{{{}, {}, {}, {}}}", c.red, c.green, c.blue, c.alpha); }
std::string cpp(const LogicalPosition& p) { return fmt::format("LogicalPosition{{{}, {}}}", cpp(p.x), cpp(p.y)); }
// Needed before the WindowEffects overload, which passes its members through cpp and may hand it
// optionals.
template <typename T>
std::string cpp(const std::optional<T>& v);
std::string cpp(const WindowEffects& e) {
  std::string list = "std::vector<std::string>{";
  for (std::size_t i = 0; i < e.effects.size(); ++i) list += (i ? ", " : "") + cpp_string(e.effects[i]);
  list += "}";
  // The values are emitted without member names, so they must follow the declaration order of
  // WindowEffects.
  return fmt::format("WindowEffects{{{}, {}, {}, {}}}", list, cpp(e.state), cpp(e.radius), cpp(e.color));
}
std::string cpp(const std::array<std::uint8_t, 16>& a) {
  std::string s = "std::array<std::uint8_t, 16>{";
  for (std::size_t i = 0; i < 16; ++i) s += fmt::format("{}{}", i ? ", " : "", a[i]);
  return s + "}";
}
template <typename T>
std::string cpp(const std::optional<T>& v) {
  // A set optional is written as its bare value, because assigning that value to the optional
  // member has the same effect.
  if (!v) return "std::nullopt";
  return cpp(*v);
}

// ---- the field table ----

struct Field {
  // The canonical camel-case JSON key; other spellings are derived from it in spellings().
  std::string_view key;
  std::function<Status(WindowConfig&, const json&)> read;
  // Returns one assignment statement for `var`, or an empty string when the member equals its
  // default.
  std::function<std::string(const WindowConfig&, std::string_view var)> emit;
};

template <typename T>
std::string emit_value(const T& v) {
  // Picks the optional case at compile time by the presence of has_value(). An unset optional is
  // still written out, because the caller gets here only when the value differs from the default,
  // as after a null that cleared a preset value.
  if constexpr (requires { v.has_value(); }) {
    if (!v) return "std::nullopt";
    return cpp(*v);
  } else {
    return cpp(v);
  }
}

// Builds both directions from one member pointer, so a key cannot be read into one member and
// emitted from another. The lambdas keep string views, so `key` and `member_name` must outlive the
// table; the macro below passes string literals, which do.
template <typename T>
Field field(std::string_view key, T WindowConfig::*member, std::string_view member_name) {
  return Field{
      key,
      [member, key](WindowConfig& w, const json& j) -> Status { return read_into(w.*member, j, key); },
      [member, member_name](const WindowConfig& w, std::string_view var) -> std::string {
        static const WindowConfig defaults;
        // Skipping defaults keeps the output short, but it means that `var` must name a
        // default-constructed WindowConfig, or members left out would keep other values.
        if (w.*member == defaults.*member) return {};
        return fmt::format("  {}.{} = {};\n", var, member_name, emit_value(w.*member));
      }};
}

// Takes the emitted name from the member itself, so renaming a member changes the generated text
// with it.
#define VANTREL_FIELD(key, member) field(key, &WindowConfig::member, #member)

const std::vector<Field>& fields() {
  // Built on first use and fixed afterwards. The order here sets the order of window_config_keys()
  // and of the emitted assignments, and a position serves as the field's index in spellings() and
  // in the duplicate check. A new member needs an entry here to be read or written at all.
  static const std::vector<Field> kFields = {
      VANTREL_FIELD("label", label),
      VANTREL_FIELD("create", create),
      VANTREL_FIELD("url", url),
      VANTREL_FIELD("userAgent", user_agent),
      VANTREL_FIELD("dragDropEnabled", drag_drop_enabled),
      VANTREL_FIELD("center", center),
      VANTREL_FIELD("x", x),
      VANTREL_FIELD("y", y),
      VANTREL_FIELD("width", width),
      VANTREL_FIELD("height", height),
      VANTREL_FIELD("minWidth", min_width),
      VANTREL_FIELD("minHeight", min_height),
      VANTREL_FIELD("maxWidth", max_width),
      VANTREL_FIELD("maxHeight", max_height),
      VANTREL_FIELD("preventOverflow", prevent_overflow),
      VANTREL_FIELD("resizable", resizable),
      VANTREL_FIELD("maximizable", maximizable),
      VANTREL_FIELD("minimizable", minimizable),
      VANTREL_FIELD("closable", closable),
      VANTREL_FIELD("title", title),
      VANTREL_FIELD("fullscreen", fullscreen),
      VANTREL_FIELD("focus", focus),
      VANTREL_FIELD("focusable", focusable),
      VANTREL_FIELD("transparent", transparent),
      VANTREL_FIELD("maximized", maximized),
      VANTREL_FIELD("visible", visible),
      VANTREL_FIELD("decorations", decorations),
      VANTREL_FIELD("alwaysOnBottom", always_on_bottom),
      VANTREL_FIELD("alwaysOnTop", always_on_top),
      VANTREL_FIELD("visibleOnAllWorkspaces", visible_on_all_workspaces),
      VANTREL_FIELD("contentProtected", content_protected),
      VANTREL_FIELD("skipTaskbar", skip_taskbar),
      VANTREL_FIELD("windowClassname", window_classname),
      VANTREL_FIELD("theme", theme),
      VANTREL_FIELD("titleBarStyle", title_bar_style),
      VANTREL_FIELD("trafficLightPosition", traffic_light_position),
      VANTREL_FIELD("hiddenTitle", hidden_title),
      VANTREL_FIELD("acceptFirstMouse", accept_first_mouse),
      VANTREL_FIELD("tabbingIdentifier", tabbing_identifier),
      VANTREL_FIELD("additionalBrowserArgs", additional_browser_args),
      VANTREL_FIELD("shadow", shadow),
      VANTREL_FIELD("windowEffects", window_effects),
      VANTREL_FIELD("incognito", incognito),
      VANTREL_FIELD("parent", parent),
      VANTREL_FIELD("proxyUrl", proxy_url),
      VANTREL_FIELD("zoomHotkeysEnabled", zoom_hotkeys_enabled),
      VANTREL_FIELD("browserExtensionsEnabled", browser_extensions_enabled),
      VANTREL_FIELD("useHttpsScheme", use_https_scheme),
      VANTREL_FIELD("devtools", devtools),
      VANTREL_FIELD("backgroundColor", background_color),
      VANTREL_FIELD("backgroundThrottling", background_throttling),
      VANTREL_FIELD("javascriptDisabled", javascript_disabled),
      VANTREL_FIELD("allowLinkPreview", allow_link_preview),
      VANTREL_FIELD("disableInputAccessoryView", disable_input_accessory_view),
      VANTREL_FIELD("dataDirectory", data_directory),
      VANTREL_FIELD("dataStoreIdentifier", data_store_identifier),
      VANTREL_FIELD("scrollBarStyle", scroll_bar_style),
  };
  return kFields;
}

#undef VANTREL_FIELD

std::string kebab(std::string_view camel) {
  std::string out;
  // Puts a dash before each upper-case letter and lowers it: "minWidth" becomes "min-width".
  for (char c : camel) {
    if (std::isupper(static_cast<unsigned char>(c))) {
      out += '-';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out;
}

// Every accepted spelling of a key, to the index of its field.
const std::map<std::string, std::size_t, std::less<>>& spellings() {
  static const auto kSpellings = [] {
    std::map<std::string, std::size_t, std::less<>> m;
    const auto& f = fields();
    for (std::size_t i = 0; i < f.size(); ++i) {
      // emplace keeps an existing entry, so for a key without capitals, such as "label", the kebab
      // form adds nothing.
      m.emplace(std::string(f[i].key), i);
      // windowClassname is accepted in its camel-case form alone.
      if (f[i].key != "windowClassname") m.emplace(kebab(f[i].key), i);
    }
    // The one snake_case spelling accepted. at() throws if the camel-case key is missing, so
    // renaming that key in the table has to be matched here.
    m.emplace("disable_input_accessory_view", m.at("disableInputAccessoryView"));
    return m;
  }();
  return kSpellings;
}

}  // namespace

const std::vector<std::string_view>& window_config_keys() {
  static const std::vector<std::string_view> kKeys = [] {
    std::vector<std::string_view> keys;
    // Only the canonical keys are listed, not the kebab-case spellings that the parser also
    // accepts. The views point at string literals and stay valid.
    for (const auto& f : fields()) keys.push_back(f.key);
    return keys;
  }();
  return kKeys;
}

bool is_valid_window_label(std::string_view label) {
  // The all_of below is true for an empty range, so the empty label has to be refused separately.
  // "main-1" passes, while "my window" fails on its space.
  if (label.empty()) return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

Result<WindowConfig> parse_window_config(std::string_view json_text) {
  json doc;
  // The parsed object holds a single value for each key, so a repeated key can no longer be seen
  // in `doc`. The names are therefore recorded while parsing.
  std::vector<std::string> top_keys;
  try {
    doc = json::parse(json_text, [&](int depth, json::parse_event_t event, json& parsed) {
      // Depth 1 selects the members of the outermost object; keys nested in values such as
      // windowEffects are left to their own readers. Returning true keeps every element in the
      // result.
      if (event == json::parse_event_t::key && depth == 1) top_keys.push_back(parsed.get<std::string>());
      return true;
    });
  } catch (const std::exception& e) {
    return fail(AppError::from_json(e));
  }
  if (!doc.is_object()) return fail(AppError::JsonError("invalid type: expected a window definition object"));

  const auto& f = fields();
  const auto& names = spellings();
  // Tracked by field index rather than by spelling, so "minWidth" together with "min-width" counts
  // as a duplicate.
  std::vector<bool> seen(f.size(), false);
  for (const auto& key : top_keys) {
    auto it = names.find(key);
    if (it == names.end()) return fail(AppError::JsonError(fmt::format("unknown field `{}`", key)));
    if (seen[it->second]) return fail(AppError::JsonError(fmt::format("duplicate field `{}`", f[it->second].key)));
    seen[it->second] = true;
  }

  WindowConfig config;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // The lookup cannot miss, because every top-level key went through the check above. Without
    // that loop, an unknown key would dereference the end iterator.
    const Field& field = f[names.find(it.key())->second];
    if (auto s = field.read(config, *it); !s) return fail(s.error());
  }
  // Checked after all fields are read, so the default label is held to the same rule when the
  // definition gives none.
  if (!is_valid_window_label(config.label))
    return fail(AppError::JsonError(fmt::format(
        "invalid value for `label`: `{}` (a window label holds only letters, digits, \"-\", \"/\", \":\" and \"_\")",
        config.label)));
  if (config.parent && !is_valid_window_label(*config.parent))
    return fail(bad_value("parent", fmt::format("`{}` is not a window label", *config.parent)));
  if (config.proxy_url) {
    // Only the form is checked: the text must parse as an absolute URL, with no limit on its
    // scheme. The config keeps the string as written, not the normalised URL.
    if (auto u = parse_url(*config.proxy_url); !u) return fail(bad_value("proxyUrl", u.error().message()));
  }
  return config;
}

std::string window_config_to_cpp(const WindowConfig& config, std::string_view var) {
  std::string out;
  // Fields at their defaults add nothing, so a config equal to the default one yields an empty
  // string.
  for (const auto& f : fields()) out += f.emit(config, var);
  return out;
}

}  // namespace vantrel::context
