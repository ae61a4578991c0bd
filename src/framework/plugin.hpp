#pragma once
// Plug-ins serve the command names that begin with "plugin:". A name "plugin:<plugin>|<command>"
// first passes the access check (which the application supplies from its capability sets), then
// goes to the plug-in named <plugin>. Application commands never reach a plug-in and plug-in
// commands never reach the application's command handler.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "framework/invocation.hpp"

namespace vantrel::framework {

// A plug-in command as the access check sees it.
struct PluginCall {
  std::string_view command;         // the full name as invoked, "plugin:window|hide"
  std::string_view plugin;          // "window"
  std::string_view plugin_command;  // "hide"
  std::string_view window_label;
  std::string_view webview_label;
  std::string_view origin;
  bool local = true;  // the caller is one of the application's own pages
};

// What the access check kept for an allowed call: the scope identifiers of the kept grant
// entries, in their order (a plug-in that takes a scope resolves them).
struct PluginGrant {
  std::vector<std::uint64_t> scope_ids;
};

// Answers the grant for an allowed call and nullopt for a refused one; a refused call is answered
// "Command {} not allowed by ACL". Without a check every plug-in call is refused.
using PluginAccessCheck = std::function<std::optional<PluginGrant>(const PluginCall& call)>;

// An access check that allows every plug-in call (tests, tools).
PluginAccessCheck allow_all_plugin_calls();

class Plugin {
 public:
  virtual ~Plugin() = default;

  // The name after "plugin:" ("http", "event").
  virtual std::string_view name() const = 0;
  // Called once when the application runs, before the setup hook; an error fails the run.
  virtual Status setup(const AppHandle& app) {
    (void)app;
    return {};
  }
  // Serves `command` (the part after "|"). Returns false for a command this plug-in does not
  // have (the framework answers "Command {} not found"); otherwise answers through the reply.
  virtual bool invoke(std::string_view command, Invocation&& invocation, const PluginGrant& grant) = 0;
};

}  // namespace vantrel::framework
