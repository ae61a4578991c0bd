#pragma once
// Dialogs on GTK's message dialogs and file chooser:
//   plugin:dialog|message {message, title?, kind?}            -> null
//   plugin:dialog|ask     {message, title?, kind?}            -> bool (Yes / No)
//   plugin:dialog|confirm {message, title?, kind?}            -> bool (OK / Cancel)
//   plugin:dialog|open    {options: {title?, defaultPath?, directory?, multiple?, filters?}}
//                                                              -> path, [paths] or null
//   plugin:dialog|save    {options: {title?, defaultPath?, filters?}} -> path or null
// The members may also come at the top level instead of under "options". Each dialog runs on
// the event loop and answers when the user closes it; the caller never waits for the loop.

#include <string>

#include "framework/plugin.hpp"

namespace vantrel::plugins {

// The "message" dialog for the program itself (an error that ends the start): kind "info",
// "warning" or "error"; returns when the user closes it. Call on the GTK thread.
void show_message_dialog(const std::string& title, const std::string& message, const std::string& kind);

// The same before the application runs (a start that ends before its event loop): sets GTK up
// on the calling thread first. False when there is no display to show it on.
bool show_message_dialog_before_start(const std::string& title, const std::string& message, const std::string& kind);

class DialogPlugin final : public framework::Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  bool invoke(std::string_view command, framework::Invocation&& invocation,
              const framework::PluginGrant&) override;
};

}  // namespace vantrel::plugins
