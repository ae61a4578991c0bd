/*
 * Builds the clients for one server, puts them into the shared slots and hands out the current
 * ones. The two getters report an unregistered slot and an empty slot as different errors.
 */
#include "api_clients/client_slots.hpp"

namespace vantrel::api_clients {

// The slot is passed as a plain pointer and used while waiting for its lock, so it must outlive
// the task.
runtime::Task<Result<std::shared_ptr<ServerProxyClient>>> get_server_proxy_client(const ServerProxyClientSlot* slot) {
  if (!slot) co_return fail(AppError::InternalError(std::string(kServerProxySlotNotManaged)));
  auto client = co_await slot->get();
  if (!client) co_return fail(AppError::InitializationError(std::string(kClientNotInitialized)));
  co_return client;
}

runtime::Task<Result<std::shared_ptr<ApiClient>>> get_api_client(const ApiClientSlot* slot) {
  if (!slot) co_return fail(AppError::InternalError(std::string(kApiClientSlotNotManaged)));
  auto client = co_await slot->get();
  if (!client) co_return fail(AppError::InitializationError(std::string(kClientNotInitialized)));
  co_return client;
}

ClientSet build_clients(const std::string& server_url, const auth::RefreshContext& auth) {
  ClientSet set;
  set.server_proxy = std::make_shared<ServerProxyClient>(server_url, auth);
  set.api = std::make_shared<RoutedApiClient>(set.server_proxy);
  set.billing = std::make_shared<BillingClient>(server_url, auth);
  set.consent = std::make_shared<ConsentClient>(server_url, auth);
  return set;
}

// Each slot has its own lock and they are replaced in turn, so a reader in between can see the new
// server-proxy client beside the old billing client.
runtime::Task<void> fill_client_slots(const ClientSlots& slots, const ClientSet& clients) {
  co_await slots.server_proxy->replace(clients.server_proxy);
  co_await slots.api->replace(clients.api);
  co_await slots.transcription->replace(clients.server_proxy);
  co_await slots.billing->replace(clients.billing);
  co_await slots.consent->replace(clients.consent);
}

}  // namespace vantrel::api_clients
