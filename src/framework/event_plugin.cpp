/*
 * Answers the four event commands that pages send. A command passes three checks in turn (its
 * name, a JSON body, a non-empty event name); emit and emit_to then become an Event, marked with
 * the calling window's label, for AppCore::emit. Listen only hands out a number and unlisten
 * changes nothing here. Each of the four gets one answer through the reply.
 */
#include "framework/event_plugin.hpp"

#include <nlohmann/json.hpp>

#include "framework/app_core.hpp"

namespace vantrel::framework {
namespace {

using nlohmann::json;

// The event name of a payload, or an error text.
std::expected<std::string, std::string> event_name(const json& args, std::string_view command) {
  // The contains test must come first: on a const json, operator[] with a missing key is undefined
  // behaviour.
  if (!args.is_object() || !args.contains("event") || !args["event"].is_string())
    return std::unexpected("command " + std::string(command) + " needs the event name as the string `event`");
  std::string name = args["event"].get<std::string>();
  if (name.empty()) return std::unexpected("command " + std::string(command) + " needs a non-empty event name");
  return name;
}

// A missing payload is sent as the text null. The replace handler writes invalid UTF-8 as U+FFFD,
// where the default one would throw.
std::string payload_of(const json& args) {
  auto it = args.find("payload");
  return it == args.end() ? std::string("null") : it->dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

bool EventPlugin::invoke(std::string_view command, Invocation&& inv, const PluginGrant&) {
  const std::string full = "plugin:event|" + std::string(command);
  // An unknown name returns false with the invocation still unanswered.
  if (command != "emit" && command != "emit_to" && command != "listen" && command != "unlisten") return false;
  if (inv.body.is_raw()) {
    inv.reply.reject_text("command " + full + " expects a JSON payload");
    return true;
  }
  const json& args = inv.body.json();
  auto name = event_name(args, full);
  if (!name) {
    inv.reply.reject_text(name.error());
    return true;
  }
  auto core = inv.app.core();
  if (command == "emit") {
    core->emit(Event{*name, payload_of(args), inv.window_label}, std::nullopt);
    inv.reply.resolve(nullptr);
  } else if (command == "emit_to") {
    std::string label;
    auto it = args.find("target");
    // Both "main" and {"label": "main"} give the label main.
    if (it != args.end() && it->is_string()) {
      label = it->get<std::string>();
    } else if (it != args.end() && it->is_object() && it->contains("label") && (*it)["label"].is_string()) {
      label = (*it)["label"].get<std::string>();
    } else {
      inv.reply.reject_text("command " + full + " needs the target window's label as `target`");
      return true;
    }
    core->emit(Event{*name, payload_of(args), inv.window_label}, std::move(label));
    inv.reply.resolve(nullptr);
  } else if (command == "listen") {
    inv.reply.resolve(next_id_.fetch_add(1));
  } else {
    inv.reply.resolve(nullptr);
  }
  return true;
}

}  // namespace vantrel::framework
