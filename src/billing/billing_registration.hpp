#pragma once
// The registration of a client renewal's billing and consent clients in the state store.

#include "api_clients/client_slots.hpp"
#include "framework/app_handle.hpp"

namespace vantrel::billing {

// Registers `clients.billing` and `clients.consent` under their own types, in place of the
// clients of the previous renewal: the billing commands take the registered BillingClient (a
// command already running keeps the client it was given). The slots are filled by the renewal.
void register_billing_clients(const framework::AppHandle& app, const api_clients::ClientSet& clients);

}  // namespace vantrel::billing
