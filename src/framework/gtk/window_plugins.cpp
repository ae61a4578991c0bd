/*
 * Answers the page's window commands by turning JSON arguments into backend calls and the results
 * back into JSON replies. Each invoke returns false for a command it does not know, leaving the
 * invocation unanswered, and true once it has taken the command on, even when the reply is a
 * rejection. The plugins hold the backend weakly and lock it per call, so a command that comes
 * after the backend has gone is rejected.
 */
#include "framework/gtk/window_plugins.hpp"

#include <nlohmann/json.hpp>

#include "context/window_config.hpp"

namespace vantrel::framework::gtk {
namespace {

using nlohmann::json;

// The `label` argument, or the calling window's.
std::string label_of(const Invocation& inv) {
  // A raw body has no JSON to look in, and a label that is missing or not a string falls back to
  // the caller without an error.
  if (!inv.body.is_raw()) {
    const json& args = inv.body.json();
    if (args.is_object() && args.contains("label") && args["label"].is_string()) return args["label"].get<std::string>();
  }
  return inv.window_label;
}

}  // namespace

bool WindowPlugin::invoke(std::string_view command, Invocation&& inv, const PluginGrant&) {
  auto backend = backend_.lock();
  // Checked before the backend, so that an unknown command returns false whether or not the
  // application still runs.
  if (command != "get_all_windows" && command != "show" && command != "hide" && command != "set_position" &&
      command != "current_monitor")
    return false;
  if (!backend) {
    inv.reply.reject_text("the application is not running");
    return true;
  }
  // Handled before the label lookup, because the list does not depend on any one window.
  if (command == "get_all_windows") {
    ReplyValue labels = ReplyValue::array();
    for (const auto& w : backend->windows()) labels.push_back(w->label());
    inv.reply.resolve(labels);
    return true;
  }
  std::string label = label_of(inv);
  auto window = backend->window(label);
  if (!window) {
    inv.reply.reject_text("window not found");
    return true;
  }
  if (command == "show" || command == "hide") {
    Status st = command == "show" ? window->show() : window->hide();
    if (st) {
      inv.reply.resolve(nullptr);
    } else {
      inv.reply.reject_text(st.error().message());
    }
  } else if (command == "set_position") {
    // This is a copy that lives to the end of the branch, so pos can point into it. A body that is
    // not an object has no "value" and ends in the rejection below.
    const json& args = inv.body.is_raw() ? json::object() : inv.body.json();
    const json* pos = nullptr;
    if (args.contains("value") && args["value"].is_object()) {
      const json& value = args["value"];
      if (value.contains("Logical") && value["Logical"].is_object()) pos = &value["Logical"];
    }
    // Accepts {"value": {"Logical": {"x": 10, "y": 20}}}; a position of another kind leaves pos
    // null, which has to be tested before the fields are read.
    if (!pos || !(*pos).contains("x") || !(*pos)["x"].is_number() || !(*pos).contains("y") || !(*pos)["y"].is_number()) {
      inv.reply.reject_text("invalid args `value` for command set_position: expected {Logical: {x, y}}");
      return true;
    }
    Status st = backend->set_position(label, (*pos)["x"].get<double>(), (*pos)["y"].get<double>());
    if (st) {
      inv.reply.resolve(nullptr);
    } else {
      inv.reply.reject_text(st.error().message());
    }
  } else {
    auto m = backend->current_monitor(label);
    // No known monitor is a valid answer, sent as null and not as an error.
    if (!m) {
      inv.reply.resolve(nullptr);
      return true;
    }
    ReplyValue out = ReplyValue::object();
    // An empty name means the monitor reported no model; the page gets null for it.
    out["name"] = m->name.empty() ? ReplyValue(nullptr) : ReplyValue(m->name);
    out["scaleFactor"] = m->scale_factor;
    out["position"] = {{"x", m->x}, {"y", m->y}};
    out["size"] = {{"width", m->width}, {"height", m->height}};
    ReplyValue work = ReplyValue::object();
    work["position"] = {{"x", m->work_x}, {"y", m->work_y}};
    work["size"] = {{"width", m->work_width}, {"height", m->work_height}};
    out["workArea"] = work;
    inv.reply.resolve(out);
  }
  return true;
}

bool WebviewPlugin::invoke(std::string_view command, Invocation&& inv, const PluginGrant&) {
  if (command != "create_webview_window") return false;
  auto backend = backend_.lock();
  if (!backend) {
    inv.reply.reject_text("the application is not running");
    return true;
  }
  const json& args = inv.body.is_raw() ? json::object() : inv.body.json();
  if (!args.contains("options") || !args["options"].is_object()) {
    inv.reply.reject_text("invalid args `options` for command create_webview_window: expected a window definition");
    return true;
  }
  // The parser takes text, so the options are written out as JSON again; what it finds wrong goes
  // to the page as its own message.
  auto config = context::parse_window_config(args["options"].dump());
  if (!config) {
    inv.reply.reject_text(config.error().message());
    return true;
  }
  // Copied into the callback because the window's result may arrive after this function has
  // returned and inv is gone.
  Reply reply = inv.reply;
  auto created = backend->create_window_from_config(std::move(*config), [reply](Status st) {
    if (st) {
      reply.resolve(nullptr);
    } else {
      reply.reject_text(st.error().message());
    }
  });
  // Covers a creation that is refused at once; the outcome of one that was accepted comes through
  // the callback.
  if (!created) reply.reject_text(created.error().message());
  return true;
}

}  // namespace vantrel::framework::gtk
