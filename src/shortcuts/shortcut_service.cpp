/*
 * Chooses the shortcut service for an application and adapts the plug-in's interface to
 * ShortcutService. The lookup always returns an object: where no real service can be reached, the
 * caller gets one whose registrations fail with the reason, so callers handle a single kind of
 * failure and need no null check. The plug-in path is compiled only when VANTREL_SHORTCUTS_PLUGIN
 * is set.
 */
#include "shortcuts/shortcut_service.hpp"

#include <string_view>

#if VANTREL_SHORTCUTS_PLUGIN
#include "framework/app_core.hpp"
#include "plugins/global_shortcut.hpp"
#endif

namespace vantrel::shortcuts {
namespace {

// It keeps the inherited validate, which accepts any id, so the refusal and its reason appear only
// on registration.
class UnavailableShortcutService final : public ShortcutService {
 public:
  explicit UnavailableShortcutService(std::string why) : why_(std::move(why)) {}
  std::expected<void, std::string> register_shortcut(const std::string&, Handler) override {
    return std::unexpected("Global shortcuts are not available: " + why_);
  }
  std::expected<void, std::string> unregister_shortcut(const std::string& id) override {
    return std::unexpected("shortcut not registered: " + id);
  }

 private:
  std::string why_;
};

#if VANTREL_SHORTCUTS_PLUGIN
class PluginShortcutService final : public ShortcutService {
 public:
  explicit PluginShortcutService(std::shared_ptr<plugins::GlobalShortcutService> service)
      : service_(std::move(service)) {}
  std::expected<void, std::string> register_shortcut(const std::string& id, Handler handler) override {
    auto done =
        service_->register_shortcut(id, [handler = std::move(handler)](const plugins::ShortcutEvent& e) {
          // The plug-in's event is reduced to the two key states: whatever is not pressed is
          // passed on as released.
          handler(e.state == plugins::ShortcutState::pressed ? KeyState::pressed : KeyState::released);
        });
    if (!done) return std::unexpected(done.error().display());
    return {};
  }
  std::expected<void, std::string> unregister_shortcut(const std::string& id) override {
    auto done = service_->unregister_shortcut(id);
    if (!done) return std::unexpected(done.error().display());
    return {};
  }
  std::expected<void, std::string> validate(const std::string& id) override {
    // Only the text is parsed and the service is not asked, so validating grabs no key and changes
    // no registration.
    auto parsed = plugins::parse_accelerator(id);
    if (!parsed) return std::unexpected(parsed.error().display());
    return {};
  }

 private:
  std::shared_ptr<plugins::GlobalShortcutService> service_;
};
#endif

}  // namespace

std::shared_ptr<ShortcutService> shortcut_service_of(const framework::AppHandle& app) {
  // A service in the state store comes before the plug-in, which lets tests replace it even where
  // the plug-in is installed.
  if (auto registered = app.try_state<ShortcutService>()) return registered;
#if VANTREL_SHORTCUTS_PLUGIN
  if (app.core()) {
    auto plugin =
        std::dynamic_pointer_cast<plugins::GlobalShortcutPlugin>(app.core()->find_plugin("global-shortcut"));
    // The cast gives null both when no plug-in has that name and when the one found is of another
    // type.
    if (!plugin)
      return std::make_shared<UnavailableShortcutService>("the global-shortcut plug-in is not installed");
    // The wrapper is new on each call, but the plug-in's service behind it is shared, so an id
    // registered through one wrapper can be unregistered through another.
    if (auto service = plugin->service()) return std::make_shared<PluginShortcutService>(std::move(service));
    return std::make_shared<UnavailableShortcutService>("no X display");
  }
#endif
  return std::make_shared<UnavailableShortcutService>("this build has no global-shortcut service");
}

}  // namespace vantrel::shortcuts
