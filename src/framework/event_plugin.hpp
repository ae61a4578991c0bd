#pragma once
// The built-in "event" plug-in: the pages' side of the event bus.
//   plugin:event|emit      {event, payload?}            to every window and the native listeners
//   plugin:event|emit_to   {target, event, payload?}    to one window; target is a label or {label}
//   plugin:event|listen    {event}                      answers a listener id for the page's bridge
//   plugin:event|unlisten  {event, eventId}
// The page's bridge delivers events to its own listeners; the native side pushes every event
// meant for a window to that window's page.

#include <atomic>

#include "framework/plugin.hpp"

namespace vantrel::framework {

class EventPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "event"; }
  bool invoke(std::string_view command, Invocation&& invocation, const PluginGrant& grant) override;

 private:
  std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace vantrel::framework
