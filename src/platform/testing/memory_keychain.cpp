/*
 * Keeps secrets in a map under one mutex and lets a test inject errors or hold operations midway.
 * Entries store nothing themselves: each works on its keychain's map, so the keychain must outlive
 * them. An operation first waits out a stall, then takes the lock again and looks at its fault
 * text before touching the map. Opening an entry can fail but does not stall.
 */
#include "platform/testing/memory_keychain.hpp"

namespace vantrel::platform::testing {

class MemoryEntry final : public KeychainEntry {
 public:
  MemoryEntry(MemoryKeychain& owner, std::string service, std::string account)
      : owner_(owner), key_(std::move(service), std::move(account)) {}

  KeychainResult<std::optional<std::string>> get_password() override {
    owner_.wait_if_stalled();
    // Locked only after the stall, because wait_if_stalled takes the same non-recursive mutex. A
    // fault set while the operation was held therefore still applies to it.
    std::lock_guard lock(owner_.mutex_);
    if (owner_.read_error_) return std::unexpected(KeychainError{*owner_.read_error_, "MemoryKeychain read fault"});
    auto it = owner_.secrets_.find(key_);
    if (it == owner_.secrets_.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }

  KeychainResult<void> set_password(std::string_view secret) override {
    {
      // Counted in a separate locked step before the stall, so a test sees the call in
      // `write_calls` while it is still held. Calls that go on to fail count as well.
      std::lock_guard lock(owner_.mutex_);
      ++owner_.write_calls_;
    }
    owner_.wait_if_stalled();
    std::lock_guard lock(owner_.mutex_);
    if (owner_.write_error_) return std::unexpected(KeychainError{*owner_.write_error_, "MemoryKeychain write fault"});
    owner_.secrets_[key_] = std::string(secret);
    return {};
  }

  KeychainResult<bool> delete_password() override {
    {
      std::lock_guard lock(owner_.mutex_);
      ++owner_.delete_calls_;
    }
    owner_.wait_if_stalled();
    std::lock_guard lock(owner_.mutex_);
    if (owner_.delete_error_) return std::unexpected(KeychainError{*owner_.delete_error_, "MemoryKeychain delete fault"});
    return owner_.secrets_.erase(key_) > 0;
  }

 private:
  MemoryKeychain& owner_;
  std::pair<std::string, std::string> key_;
};

KeychainResult<std::unique_ptr<KeychainEntry>> MemoryKeychain::open(std::string_view service,
                                                                    std::string_view account) {
  std::lock_guard lock(mutex_);
  if (open_error_) return std::unexpected(KeychainError{*open_error_, "MemoryKeychain open fault"});
  return std::unique_ptr<KeychainEntry>(new MemoryEntry(*this, std::string(service), std::string(account)));
}

std::optional<std::string> MemoryKeychain::secret(const std::string& service, const std::string& account) const {
  std::lock_guard lock(mutex_);
  auto it = secrets_.find({service, account});
  if (it == secrets_.end()) return std::nullopt;
  return it->second;
}

// Writes straight to the map, past stalls, faults and the write counter, so a test can prepare its
// contents without affecting them.
void MemoryKeychain::put(const std::string& service, const std::string& account, std::string secret) {
  std::lock_guard lock(mutex_);
  secrets_[{service, account}] = std::move(secret);
}

std::size_t MemoryKeychain::entry_count() const {
  std::lock_guard lock(mutex_);
  return secrets_.size();
}

void MemoryKeychain::fail_open(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  open_error_ = std::move(text);
}
void MemoryKeychain::fail_reads(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  read_error_ = std::move(text);
}
void MemoryKeychain::fail_writes(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  write_error_ = std::move(text);
}
void MemoryKeychain::fail_deletes(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  delete_error_ = std::move(text);
}

void MemoryKeychain::stall(bool on, std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  stalled_ = on;
  stall_limit_ = limit;
  // Held operations and wait_for_stalled share this condition variable, so waking just one waiter
  // could pick the wrong kind.
  if (!on) released_.notify_all();
}

void MemoryKeychain::release() { stall(false); }

int MemoryKeychain::write_calls() const {
  std::lock_guard lock(mutex_);
  return write_calls_;
}
int MemoryKeychain::delete_calls() const {
  std::lock_guard lock(mutex_);
  return delete_calls_;
}

// Must be called without the mutex held. It returns with the mutex released, whether the stall was
// lifted or its limit ran out; in both cases the operation then proceeds normally.
void MemoryKeychain::wait_if_stalled() {
  std::unique_lock lock(mutex_);
  if (!stalled_) return;
  ++held_;
  // Wakes a test blocked in wait_for_stalled, whose condition depends on the count just raised.
  released_.notify_all();
  released_.wait_for(lock, stall_limit_, [this] { return !stalled_; });
  --held_;
}

bool MemoryKeychain::wait_for_stalled(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Counts operations held at this moment, not those that have passed through: two that stalled
  // one after the other do not satisfy n = 2.
  return released_.wait_for(lock, limit, [&] { return held_ >= n; });
}

}  // namespace vantrel::platform::testing
