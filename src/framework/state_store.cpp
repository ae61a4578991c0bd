/*
 * Keeps one type-erased object per type behind a reader-writer lock, and lets go of replaced or
 * cleared objects only after that lock is released.
 */
#include "framework/state_store.hpp"

#include <cstdlib>
#include <utility>

#include <cxxabi.h>

namespace vantrel::framework {

std::string demangled_type_name(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && name) ? std::string(name) : std::string(type.name());
  std::free(name);
  return out;
}

bool StateStore::manage_erased(std::type_index type, std::shared_ptr<void> object, bool replaceable) {
  if (!object) return false;
  std::shared_ptr<void> previous;  // released after the lock
  std::unique_lock lock(mutex_);
  auto it = entries_.find(type);
  if (it == entries_.end()) {
    entries_.emplace(type, Entry{std::move(object), replaceable});
    return true;
  }
  // Both the stored and the new registration must be replaceable, so manage neither overwrites an
  // entry nor is overwritten.
  if (!replaceable || !it->second.replaceable) return false;
  previous = std::exchange(it->second.object, std::move(object));
  return true;
}

std::shared_ptr<void> StateStore::get_erased(std::type_index type) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(type);
  return it == entries_.end() ? nullptr : it->second.object;
}

void StateStore::clear() {
  // Outlives the locked block, so the objects' destructors run unlocked and may call the store
  // without a deadlock.
  std::unordered_map<std::type_index, Entry> dropped;
  {
    std::unique_lock lock(mutex_);
    dropped.swap(entries_);
  }
}

}  // namespace vantrel::framework
