/*
 * Replaces the registered billing and consent clients independently; an empty slot leaves the
 * current registration in place.
 */
#include "billing/billing_registration.hpp"

namespace vantrel::billing {

void register_billing_clients(const framework::AppHandle& app, const api_clients::ClientSet& clients) {
  if (clients.billing) app.replace(clients.billing);
  if (clients.consent) app.replace(clients.consent);
}

}  // namespace vantrel::billing
