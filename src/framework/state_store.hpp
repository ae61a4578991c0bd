#pragma once
// The typed state store: one shared object per type, fetched by type from any thread.
//
// `manage` registers an object the first time its type is seen; later registrations of the same
// type leave the first object in place. `replace` installs a replaceable registration and swaps
// it on every later call (client objects that a server change renews); it never touches a type
// that `manage` registered. Readers get shared references, so an object that is swapped out lives
// on for as long as a reader still holds it. The store's lock is held only to copy a reference.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace vantrel::framework {

// The readable name of a state type, used in the text that refuses a command whose state is
// missing. Demangled type name, e.g. "vantrel::app_state::AppState".
std::string demangled_type_name(const std::type_info& type);

template <typename T>
std::string state_type_name() {
  return demangled_type_name(typeid(T));
}

class StateStore {
 public:
  // First registration wins; returns true when this call registered the object.
  template <typename T>
  bool manage(std::shared_ptr<T> object) {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(object)), false);
  }
  // Installs or swaps a replaceable registration; returns false (and changes nothing) when the
  // type was registered with `manage`.
  template <typename T>
  bool replace(std::shared_ptr<T> object) {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(object)), true);
  }
  // The registered object, or null when the type is not registered.
  template <typename T>
  std::shared_ptr<T> get() const {
    return std::static_pointer_cast<T>(get_erased(typeid(T)));
  }
  template <typename T>
  bool contains() const {
    return get_erased(typeid(T)) != nullptr;
  }

  bool manage_erased(std::type_index type, std::shared_ptr<void> object, bool replaceable);
  std::shared_ptr<void> get_erased(std::type_index type) const;
  // Drops every registration (the end of the application's run).
  void clear();

 private:
  struct Entry {
    std::shared_ptr<void> object;
    bool replaceable = false;
  };
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, Entry> entries_;
};

}  // namespace vantrel::framework
