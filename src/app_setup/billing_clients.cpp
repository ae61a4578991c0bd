// The billing feature's registration of a renewal's billing and consent clients.

#include "app_setup/billing_clients.hpp"

#include "billing/billing_registration.hpp"

namespace vantrel::app_setup {

void register_renewed_billing_clients(const framework::AppHandle& app,
                                      const api_clients::ClientSet& clients) {
  billing::register_billing_clients(app, clients);
}

}  // namespace vantrel::app_setup
