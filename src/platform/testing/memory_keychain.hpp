#pragma once
// An in-memory keychain for tests, with switches that make its operations fail or stall.
// It lives in its own library (vantrel_platform_testing) that only test executables link, so
// the program can never fall back to it.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/keychain.hpp"

namespace vantrel::platform::testing {

class MemoryKeychain final : public Keychain {
 public:
  KeychainResult<std::unique_ptr<KeychainEntry>> open(std::string_view service,
                                                      std::string_view account) override;

  // Direct access to the stored secrets.
  std::optional<std::string> secret(const std::string& service, const std::string& account) const;
  void put(const std::string& service, const std::string& account, std::string secret);
  std::size_t entry_count() const;

  // Faults: the next operations of a kind fail with this text (none: they work).
  void fail_open(std::optional<std::string> text);
  void fail_reads(std::optional<std::string> text);
  void fail_writes(std::optional<std::string> text);
  void fail_deletes(std::optional<std::string> text);
  // Operations block until `release()` (or for at most `limit` of real time).
  void stall(bool on, std::chrono::milliseconds limit = std::chrono::seconds(30));
  void release();
  // Waits until at least `n` operations are held by the stall at once; false when `limit` (a
  // guard against a hang) passes first.
  bool wait_for_stalled(int n, std::chrono::milliseconds limit = std::chrono::seconds(120));
  // Number of write and delete calls that reached the store (finished or not).
  int write_calls() const;
  int delete_calls() const;

 private:
  friend class MemoryEntry;
  void wait_if_stalled();

  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::map<std::pair<std::string, std::string>, std::string> secrets_;
  std::optional<std::string> open_error_, read_error_, write_error_, delete_error_;
  bool stalled_ = false;
  std::chrono::milliseconds stall_limit_{0};
  int held_ = 0;  // operations waiting in a stall now
  int write_calls_ = 0;
  int delete_calls_ = 0;
};

}  // namespace vantrel::platform::testing
