#pragma once
// The billing and consent side of a client renewal: called by every renewal of the client slots
// after the slots are filled and the server-proxy clients registered, with the renewal's clients.

#include "api_clients/client_slots.hpp"
#include "framework/app_handle.hpp"

namespace vantrel::app_setup {

// Registers the renewal's BillingClient and ConsentClient directly in the state store, each in
// place of the previous renewal's (the billing commands take the registered BillingClient).
void register_renewed_billing_clients(const framework::AppHandle& app, const api_clients::ClientSet& clients);

}  // namespace vantrel::app_setup
