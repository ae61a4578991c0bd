#pragma once
// Small plug-ins of the desktop program:
//   plugin:os|platform       {}         "linux"
//   plugin:shell|open        {path}     opens an http(s) URL in the user's browser
//   plugin:process|exit      {code?}    ends the program with the code
//   plugin:process|restart   {}         ends the program and starts it again
// and the opener they share with the web views (links that leave the application's origin).

#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "framework/plugin.hpp"

namespace vantrel::plugins {

// Opens `url` with the system's URL opener (xdg-open, an argument vector, no shell). Only http and
// https URLs are opened; anything else is refused with a ValidationError. The child is not waited for.
Status open_url(std::string_view url);

class OsPlugin final : public framework::Plugin {
 public:
  std::string_view name() const override { return "os"; }
  bool invoke(std::string_view command, framework::Invocation&& invocation, const framework::PluginGrant&) override;
};

class ShellPlugin final : public framework::Plugin {
 public:
  std::string_view name() const override { return "shell"; }
  bool invoke(std::string_view command, framework::Invocation&& invocation, const framework::PluginGrant&) override;
};

class ProcessPlugin final : public framework::Plugin {
 public:
  std::string_view name() const override { return "process"; }
  bool invoke(std::string_view command, framework::Invocation&& invocation, const framework::PluginGrant&) override;
};

// Start at login: registered so that its commands answer, never switched on by the program.
//   plugin:autostart|is_enabled {}  false (no login entry is ever written)
class AutostartPlugin final : public framework::Plugin {
 public:
  std::string_view name() const override { return "autostart"; }
  bool invoke(std::string_view command, framework::Invocation&& invocation, const framework::PluginGrant&) override;
};

// Desktop notifications through libnotify.
//   plugin:notification|notify {title, body?}
//   plugin:notification|is_permission_granted {}  true
class NotificationPlugin final : public framework::Plugin {
 public:
  std::string_view name() const override { return "notification"; }
  Status setup(const framework::AppHandle& app) override;
  bool invoke(std::string_view command, framework::Invocation&& invocation, const framework::PluginGrant&) override;
};

// Shows one notification (native callers such as the close handler).
Status show_notification(const std::string& title, const std::string& body);

}  // namespace vantrel::plugins
