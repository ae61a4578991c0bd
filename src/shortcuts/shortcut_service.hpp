#pragma once
// The global-shortcut service as the shortcut handlers use it: register an id with a handler that
// hears presses and releases, unregister an id. The program's is the framework's global-shortcut
// plug-in (X11 key grabs); tests register a recording service in the state store.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "framework/app_handle.hpp"

namespace vantrel::shortcuts {

enum class KeyState { pressed, released };

class ShortcutService {
 public:
  using Handler = std::function<void(KeyState state)>;
  virtual ~ShortcutService() = default;
  // Err: the service's error text.
  virtual std::expected<void, std::string> register_shortcut(const std::string& id, Handler handler) = 0;
  virtual std::expected<void, std::string> unregister_shortcut(const std::string& id) = 0;
  // Whether the id is an accelerator that the service can grab at all (its text, not whether the
  // key is free); checked before anything registered is given up. Err: the service's error text.
  virtual std::expected<void, std::string> validate(const std::string& id) {
    (void)id;
    return {};
  }
};

// The service registered in the state store, else the global-shortcut plug-in's, else one that
// refuses every registration ("Global shortcuts are not available: ...").
std::shared_ptr<ShortcutService> shortcut_service_of(const framework::AppHandle& app);

}  // namespace vantrel::shortcuts
