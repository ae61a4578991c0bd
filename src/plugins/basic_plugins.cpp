/*
 * Answers small plug-in commands: system facts, opening a URL, ending or restarting the program,
 * autostart and notifications. Each invoke compares the command by name and returns false, with no
 * reply sent, when it does not know it; true means that a reply was or will be given, a rejection
 * included. Replies are given on the calling thread, except for a shown notification, which
 * answers from a thread of its own.
 */
#include "plugins/basic_plugins.hpp"

#include <thread>

#include <libnotify/notify.h>
#include <nlohmann/json.hpp>

#include "platform/opener.hpp"
#include "runtime/log.hpp"


namespace vantrel::plugins {
namespace {

using nlohmann::json;

const log::Logger* logger() { return log::get("app::plugins::basic_plugins"); }

// The result refers into `inv` or to a shared empty object, so it must not outlive `inv`. A raw or
// non-object body reads as having no members, which lets callers test with contains() alone.
const json& args_of(const framework::Invocation& inv) {
  static const json empty = json::object();
  return inv.body.is_raw() || !inv.body.json().is_object() ? empty : inv.body.json();
}

}  // namespace

Status open_url(std::string_view url) { return platform::system_url_opener()->open_url(url); }

bool OsPlugin::invoke(std::string_view command, framework::Invocation&& inv, const framework::PluginGrant&) {
  if (command == "platform") {
    inv.reply.resolve("linux");
  } else if (command == "family") {
    inv.reply.resolve("unix");
  } else if (command == "arch") {
#if defined(__x86_64__)
    // Chosen when the program is built, so it names the build's architecture.
    inv.reply.resolve("x86_64");
#elif defined(__aarch64__)
    inv.reply.resolve("aarch64");
#else
    inv.reply.resolve("unknown");
#endif
  } else {
    return false;
  }
  return true;
}

bool ShellPlugin::invoke(std::string_view command, framework::Invocation&& inv, const framework::PluginGrant&) {
  if (command != "open") return false;
  const json& args = args_of(inv);
  // The check must come first: operator[] on a const json has no defined result for a missing key.
  if (!args.contains("path") || !args["path"].is_string()) {
    inv.reply.reject_text("invalid args `path` for command open: expected a URL");
    return true;
  }
  Status st = open_url(args["path"].get<std::string>());
  if (st) {
    inv.reply.resolve(nullptr);
  } else {
    inv.reply.reject_text(st.error().message());
  }
  return true;
}

bool ProcessPlugin::invoke(std::string_view command, framework::Invocation&& inv, const framework::PluginGrant&) {
  if (command == "exit") {
    const json& args = args_of(inv);
    // {"code": 3} ends with 3; a missing code or a non-integer such as "3" gives 0.
    int code = args.contains("code") && args["code"].is_number_integer() ? args["code"].get<int>() : 0;
    // The reply goes out before the exit begins, while there is still a program to send it.
    inv.reply.resolve(nullptr);
    inv.app.exit(code);
  } else if (command == "restart") {
    inv.reply.resolve(nullptr);
    inv.app.restart();
  } else {
    return false;
  }
  return true;
}

bool AutostartPlugin::invoke(std::string_view command, framework::Invocation&& inv, const framework::PluginGrant&) {
  if (command == "is_enabled") {
    inv.reply.resolve(false);
  } else if (command == "enable" || command == "disable") {
    inv.reply.reject_text("start at login is not switched by this program");
  } else {
    return false;
  }
  return true;
}

Status NotificationPlugin::setup(const framework::AppHandle&) {
  // A failure is only logged, so the plug-in still sets up; show_notification tries notify_init
  // again.
  if (!notify_is_initted() && !notify_init("Vantrel")) logger()->warn("Desktop notifications are not available");
  return {};
}

Status show_notification(const std::string& title, const std::string& body) {
  if (!notify_is_initted() && !notify_init("Vantrel"))
    return fail(AppError::FrameworkError("desktop notifications are not available"));
  NotifyNotification* n = notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
  GError* error = nullptr;
  bool ok = notify_notification_show(n, &error);
  // Copied out because g_error_free also frees the message.
  std::string message = error ? error->message : "";
  if (error) g_error_free(error);
  g_object_unref(n);
  if (!ok) return fail(AppError::FrameworkError("the notification could not be shown: " + message));
  return {};
}

bool NotificationPlugin::invoke(std::string_view command, framework::Invocation&& inv, const framework::PluginGrant&) {
  if (command == "is_permission_granted" || command == "request_permission") {
    // Both branches are wrapped in ReplyValue because the conditional needs one common type for a
    // bool and a string.
    inv.reply.resolve(command == "is_permission_granted" ? framework::ReplyValue(true) : framework::ReplyValue("granted"));
    return true;
  }
  if (command != "notify") return false;
  const json& args = args_of(inv);
  const json& options = args.contains("options") && args["options"].is_object() ? args["options"] : args;
  std::string title = options.value("title", "");
  std::string body = options.value("body", "");
  // The D-Bus call may take a while: it runs off the caller's thread.
  framework::Reply reply = inv.reply;
  // Captures copies: `options` refers into `inv`, which the detached thread may outlive.
  std::thread([reply, title, body] {
    Status st = show_notification(title, body);
    if (st) {
      reply.resolve(nullptr);
    } else {
      reply.reject_text(st.error().message());
    }
  }).detach();
  return true;
}

}  // namespace vantrel::plugins
