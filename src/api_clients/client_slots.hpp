#pragma once
// The replaceable client slots: each an asynchronous read/write lock around an optional shared
// client, registered empty in the state store when the application is built and filled (then
// replaced as a whole on every server change) by the client set-up. Readers hold the read lock
// only while copying the reference, never across a request.

#include <memory>
#include <string>
#include <string_view>

#include "api_clients/api_client.hpp"
#include "api_clients/billing_client.hpp"
#include "api_clients/server_proxy_client.hpp"
#include "auth/token_refresh.hpp"
#include "error/app_error.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace vantrel::api_clients {

inline constexpr std::string_view kClientNotInitialized =
    "API client not initialized. Please select a server region and log in.";
inline constexpr std::string_view kServerProxySlotNotManaged = "ServerProxyClient RwLock not managed in application state";
inline constexpr std::string_view kApiClientSlotNotManaged = "ApiClient RwLock not managed in application state";
inline constexpr std::string_view kConsentClientUnavailable = "Consent client not available";
inline constexpr std::string_view kServerProxyClientUnavailable = "Server proxy client not available";

template <typename T>
class ClientSlot {
 public:
  using Client = T;

  // A copy of the held reference (empty when the slot is empty).
  runtime::Task<std::shared_ptr<T>> get() const {
    auto guard = co_await lock_.read();
    co_return value_;
  }

  // The read lock and the reference, for the one caller that keeps the lock across a request.
  struct Reading {
    runtime::AsyncRwLock::ReadGuard guard;
    std::shared_ptr<T> client;
  };
  runtime::Task<Reading> read() const {
    auto guard = co_await lock_.read();
    co_return Reading{std::move(guard), value_};
  }

  // Replaces the content under the write lock; callers holding the old reference keep it.
  runtime::Task<void> replace(std::shared_ptr<T> client) {
    auto guard = co_await lock_.write();
    value_ = std::move(client);
  }

 private:
  mutable runtime::AsyncRwLock lock_;
  std::shared_ptr<T> value_;
};

using ServerProxyClientSlot = ClientSlot<ServerProxyClient>;
using BillingClientSlot = ClientSlot<BillingClient>;
using ConsentClientSlot = ClientSlot<ConsentClient>;
using ApiClientSlot = ClientSlot<ApiClient>;
using TranscriptionClientSlot = ClientSlot<TranscriptionClient>;

// The current server-proxy client. `slot` is the registered slot, or null when the state store
// has none: InternalError (slot not managed); an empty slot gives InitializationError.
runtime::Task<Result<std::shared_ptr<ServerProxyClient>>> get_server_proxy_client(const ServerProxyClientSlot* slot);
// The same for the ApiClient slot.
runtime::Task<Result<std::shared_ptr<ApiClient>>> get_api_client(const ApiClientSlot* slot);

// The five slots as the state store holds them.
struct ClientSlots {
  std::shared_ptr<ServerProxyClientSlot> server_proxy = std::make_shared<ServerProxyClientSlot>();
  std::shared_ptr<BillingClientSlot> billing = std::make_shared<BillingClientSlot>();
  std::shared_ptr<ConsentClientSlot> consent = std::make_shared<ConsentClientSlot>();
  std::shared_ptr<ApiClientSlot> api = std::make_shared<ApiClientSlot>();
  std::shared_ptr<TranscriptionClientSlot> transcription = std::make_shared<TranscriptionClientSlot>();
};

// What a server change puts into the slots: one ServerProxyClient (in the server-proxy and
// transcription slots, and behind a new RoutedApiClient in the ApiClient slot), and a billing and
// a consent client for the same URL.
struct ClientSet {
  std::shared_ptr<ServerProxyClient> server_proxy;
  std::shared_ptr<RoutedApiClient> api;
  std::shared_ptr<BillingClient> billing;
  std::shared_ptr<ConsentClient> consent;
};
ClientSet build_clients(const std::string& server_url, const auth::RefreshContext& auth);
// Replaces the content of every slot with the set.
runtime::Task<void> fill_client_slots(const ClientSlots& slots, const ClientSet& clients);

}  // namespace vantrel::api_clients
