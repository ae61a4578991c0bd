#pragma once
// The pages' window commands on the GTK backend:
//   plugin:window|get_all_windows  {}                                  labels of the open windows
//   plugin:window|show / hide      {label}                             null; "window not found"
//   plugin:window|set_position     {label, value: {Logical: {x, y}}}   null (logical pixels)
//   plugin:window|current_monitor  {label}                             monitor (physical) or null
//   plugin:webview|create_webview_window {options}                     null once the window exists

#include <memory>

#include "framework/gtk/gtk_backend.hpp"
#include "framework/plugin.hpp"

namespace vantrel::framework::gtk {

class WindowPlugin final : public Plugin {
 public:
  explicit WindowPlugin(std::weak_ptr<GtkBackend> backend) : backend_(std::move(backend)) {}
  std::string_view name() const override { return "window"; }
  bool invoke(std::string_view command, Invocation&& invocation, const PluginGrant& grant) override;

 private:
  std::weak_ptr<GtkBackend> backend_;
};

class WebviewPlugin final : public Plugin {
 public:
  explicit WebviewPlugin(std::weak_ptr<GtkBackend> backend) : backend_(std::move(backend)) {}
  std::string_view name() const override { return "webview"; }
  bool invoke(std::string_view command, Invocation&& invocation, const PluginGrant& grant) override;

 private:
  std::weak_ptr<GtkBackend> backend_;
};

}  // namespace vantrel::framework::gtk
