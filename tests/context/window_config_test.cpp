// Window definitions sent as JSON by the pages, with their defaults, spellings and refusals.

#include <gtest/gtest.h>

#include "context/window_config.hpp"

namespace vantrel::context {
namespace {

// Feeds JSON window definitions to parse_window_config and checks the resulting WindowConfig field
// by field. The tests go from the defaults, through the accepted spellings and value forms, to the
// refusals with their messages. The last one goes the other way: window_config_to_cpp writes a
// config out as C++ assignments and leaves out what equals the default, so a changed default
// affects both the first test and the last.
TEST(WindowDefinition, OnlyALabelGetsTheDefaults) {
  auto w = parse_window_config(R"({"label": "hud"})");
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_EQ(w->label, "hud");
  EXPECT_EQ(w->width, 800);
  EXPECT_EQ(w->height, 600);
  EXPECT_TRUE(w->create && w->visible && w->resizable && w->decorations && w->focus && w->focusable);
  EXPECT_TRUE(w->maximizable && w->minimizable && w->closable && w->shadow && w->drag_drop_enabled &&
              w->allow_link_preview);
  EXPECT_EQ(w->url, (WebviewUrl{WebviewUrl::Kind::app, "index.html"}));
  EXPECT_EQ(w->title, WindowConfig::kDefaultTitle);
  EXPECT_EQ(w->title_bar_style, TitleBarStyle::visible);
  // An optional flag: leaving it out is a third state beside true and false.
  EXPECT_FALSE(w->devtools.has_value());
  EXPECT_FALSE(w->always_on_top || w->transparent || w->center || w->incognito);

  auto empty = parse_window_config("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->label, "main");
  // Fixes the number of known keys, so adding or removing one has to be matched here.
  EXPECT_EQ(window_config_keys().size(), 57u);
}

TEST(WindowDefinition, SpellingsAndValues) {
  // Keys are accepted in camelCase, kebab-case and snake_case, mixed within one object. The title
  // bar and theme values ignore letter case, as "OVERLAY" and "Dark" show.
  auto w = parse_window_config(R"({
    "label": "hud", "url": "index.html#hud", "always-on-top": true, "skip-taskbar": true,
    "titleBarStyle": "OVERLAY", "theme": "Dark", "disable_input_accessory_view": true,
    "min-width": 100.5, "prevent-overflow": {"width": 4, "height": 8}, "backgroundColor": "#10203080",
    "trafficLightPosition": {"x": 1, "y": 2}, "window-effects": {"effects": ["blur"], "state": "active"},
    "dataStoreIdentifier": [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16], "backgroundThrottling": "suspend",
    "scroll-bar-style": "fluentOverlay", "devtools": null, "parent": "main", "x": -20
  })");
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_EQ(w->url.value, "index.html#hud");
  // A string without a scheme is an app page, and its fragment stays part of the value.
  EXPECT_EQ(w->url.kind, WebviewUrl::Kind::app);
  EXPECT_TRUE(w->always_on_top);
  EXPECT_TRUE(w->skip_taskbar);
  EXPECT_EQ(w->title_bar_style, TitleBarStyle::overlay);
  EXPECT_EQ(w->theme, Theme::dark);
  EXPECT_TRUE(w->disable_input_accessory_view);
  EXPECT_EQ(w->min_width, 100.5);
  // The setting takes two forms: an object gives a margin, while plain true, tested further down,
  // gives a boolean.
  EXPECT_EQ(w->prevent_overflow, PreventOverflow(OverflowMargin{4, 8}));
  // Eight hex digits are read as red, green, blue and alpha, so the last pair, 80, is the alpha.
  EXPECT_EQ(w->background_color, (Color{0x10, 0x20, 0x30, 0x80}));
  EXPECT_EQ(w->traffic_light_position, (LogicalPosition{1, 2}));
  ASSERT_TRUE(w->window_effects.has_value());
  EXPECT_EQ(w->window_effects->effects, std::vector<std::string>{"blur"});
  EXPECT_EQ(w->window_effects->state, EffectState::active);
  // Index 15 is the last of the 16 bytes, so this also shows that the order was kept.
  EXPECT_EQ((*w->data_store_identifier)[15], 16);
  EXPECT_EQ(w->background_throttling, BackgroundThrottling::suspend);
  EXPECT_EQ(w->scroll_bar_style, ScrollBarStyle::fluent_overlay);
  // An explicit null gives the same result as leaving the key out.
  EXPECT_FALSE(w->devtools.has_value());
  EXPECT_EQ(w->parent, "main");
  EXPECT_EQ(w->x, -20);

  // Anything but "overlay"/"transparent" is the visible title bar, anything but "dark" is light.
  auto other = parse_window_config(R"({"titleBarStyle": "whatever", "theme": "solar", "url": "https://example.com/",
                                       "backgroundColor": [1, 2, 3], "preventOverflow": true})");
  ASSERT_TRUE(other.has_value()) << other.error().message();
  EXPECT_EQ(other->title_bar_style, TitleBarStyle::visible);
  EXPECT_EQ(other->theme, Theme::light);
  EXPECT_EQ(other->url.kind, WebviewUrl::Kind::external);
  // Three numbers leave the alpha out, and it becomes 255, fully opaque.
  EXPECT_EQ(other->background_color, (Color{1, 2, 3, 255}));
  EXPECT_EQ(other->prevent_overflow, PreventOverflow(true));
  auto custom = parse_window_config(R"({"url": "vantrel://localhost/page"})");
  // A scheme that is neither http nor https is kept as a custom protocol, unlike the external
  // address above.
  EXPECT_EQ(custom->url.kind, WebviewUrl::Kind::custom_protocol);
}

TEST(WindowDefinition, Refusals) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Messages name a key in its camelCase form: "alwaysOnTop" followed by "always-on-top" counts as
  // the same field twice. The "-1" row fails because margins are unsigned.
  const Case cases[] = {
      {R"({"label": "hud", "opacity": 0.5})", "unknown field `opacity`"},
      {R"({"window-classname": "x"})", "unknown field `window-classname`"},  // no kebab form for this one
      {R"({"alwaysOnTop": true, "always-on-top": false})", "duplicate field `alwaysOnTop`"},
      {R"({"width": 1, "width": 2})", "duplicate field `width`"},
      {R"({"width": "wide"})", "invalid type for `width`: expected a number"},
      {R"({"visible": 1})", "invalid type for `visible`: expected a boolean"},
      {R"({"label": "my window"})", "invalid value for `label`"},
      {R"({"label": ""})", "invalid value for `label`"},
      {R"({"scrollBarStyle": "thin"})", "unknown variant `thin`"},
      {R"({"backgroundColor": "#12"})", "invalid value for `backgroundColor`"},
      {R"({"dataStoreIdentifier": [1, 2]})", "a list of 16 bytes"},
      {R"({"preventOverflow": {"width": -1, "height": 2}})", "unsigned 32-bit"},
      {R"({"proxyUrl": "not a url"})", "invalid value for `proxyUrl`"},
      {R"([1, 2])", "expected a window definition object"},
      {R"({"label": )", "JSON"},
  };
  for (const auto& c : cases) {
    auto w = parse_window_config(c.json);
    ASSERT_FALSE(w.has_value()) << c.json;
    // Well-formed JSON with a wrong value reports the same kind as broken JSON, so callers can
    // tell them apart only by the text.
    EXPECT_EQ(w.error().kind(), ErrorKind::JsonError);
    EXPECT_NE(w.error().display().find(c.message), std::string::npos) << c.json << " -> " << w.error().display();
  }
}

TEST(WindowDefinition, TheGeneratorsCppRebuildsTheDefinition) {
  auto w = parse_window_config(R"({"label": "main", "title": "Vantrel \"x\"", "width": 1200, "height": 800})");
  ASSERT_TRUE(w.has_value());
  std::string cpp = window_config_to_cpp(*w, "w");
  // The label is missing because "main" is the default. The lines follow the generator's own
  // order, not the JSON's, and 1200 is written as the floating-point literal 1200.0.
  EXPECT_EQ(cpp,
            "  w.width = 1200.0;\n"
            "  w.height = 800.0;\n"
            "  w.title = std::string(\"Vantrel \\\"x\\\"\");\n");
  // A config with nothing but defaults gives no output at all.
  EXPECT_EQ(window_config_to_cpp(WindowConfig{}, "w"), "");
}

}  // namespace
}  // namespace vantrel::context
